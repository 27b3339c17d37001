// wininet.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <wininet.h>
// clang-format on

#include <iterator>
#include <string>
#include <vector>

#include "base/windows.hpp"
#include "sysproxy/platform.hpp"

namespace larchmoor::sysproxy {
namespace {

static_assert(kPerConnFlags == INTERNET_PER_CONN_FLAGS);
static_assert(kPerConnProxyServer == INTERNET_PER_CONN_PROXY_SERVER);
static_assert(kPerConnProxyBypass == INTERNET_PER_CONN_PROXY_BYPASS);
static_assert(kPerConnAutoConfigURL == INTERNET_PER_CONN_AUTOCONFIG_URL);
static_assert(kProxyTypeDirect == PROXY_TYPE_DIRECT);
static_assert(kProxyTypeProxy == PROXY_TYPE_PROXY);
static_assert(kProxyTypeAutoProxyURL == PROXY_TYPE_AUTO_PROXY_URL);
static_assert(kProxyTypeAutoDetect == PROXY_TYPE_AUTO_DETECT);
static_assert(kOptionPerConnection == INTERNET_OPTION_PER_CONNECTION_OPTION);
static_assert(kOptionSettingsChanged == INTERNET_OPTION_SETTINGS_CHANGED);
static_assert(kOptionRefresh == INTERNET_OPTION_REFRESH);

constexpr wchar_t kSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::wstring wide(std::string_view utf8) {
  const std::u16string text = ToUTF16(utf8).value_or(u"");
  return std::wstring(text.begin(), text.end());
}

std::string narrow(const wchar_t* text, std::size_t size) {
  return FromUTF16(std::u16string(text, text + size));
}

// The system's text for code; WinINet's own codes are found in its module's message table.
std::string systemMessage(DWORD code, HMODULE module = nullptr) {
  wchar_t text[1024];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD size =
      ::FormatMessageW(flags, module, code, 0, text, static_cast<DWORD>(std::size(text)), nullptr);
  while (size > 0 && (text[size - 1] == L'\r' || text[size - 1] == L'\n')) --size;
  if (size == 0) return "Windows error " + std::to_string(code);
  return narrow(text, size);
}

using SetOptionFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);

struct WinINet {
  HMODULE module = nullptr;
  SetOptionFn set_option = nullptr;
  std::string error;  // why set_option is missing
};

// Loaded once from the system directory only, so that a wininet.dll planted beside the
// program or in the current directory is never picked up; it stays loaded.
const WinINet& winINet() {
  static const WinINet loaded = [] {
    WinINet w;
    w.module = ::LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (w.module == nullptr) {
      w.error = "load wininet.dll: " + systemMessage(::GetLastError());
      return w;
    }
    FARPROC proc = ::GetProcAddress(w.module, "InternetSetOptionW");
    if (proc == nullptr) {
      w.error = "wininet.dll: InternetSetOptionW: " + systemMessage(::GetLastError());
      return w;
    }
    // Through void(*)(), the one function pointer type a cast to any other is expected from.
    w.set_option = reinterpret_cast<SetOptionFn>(reinterpret_cast<void (*)()>(proc));
    return w;
  }();
  return loaded;
}

DWORD readDword(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  LSTATUS rc =
      ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 0;
  return value;
}

// Windows writes these values as REG_SZ, but the user, a policy or another program may store
// them as REG_EXPAND_SZ, which is text all the same: read as stored, never expanded, since
// that is what the settings hold and what a restore must put back.
bool isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

std::string readString(HKEY key, const wchar_t* name) {
  // The value can grow between asking for its size and reading it; a few tries are plenty.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        !isText(type)) {
      return "";
    }
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    LSTATUS rc =
        ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS || !isText(type)) return "";
    // Stored strings need not end with a zero, and may hold one early.
    const std::size_t count = got / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < count && data[length] != L'\0') ++length;
    return narrow(data.data(), length);
  }
  return "";
}

class WindowsPlatform : public Platform {
 public:
  Result<Backup> ReadInternetSettings() override {
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      return std::unexpected(Error(systemMessage(static_cast<DWORD>(rc))));
    }
    Backup settings;
    settings.ProxyEnable = readDword(key, L"ProxyEnable");
    settings.ProxyServer = readString(key, L"ProxyServer");
    settings.AutoConfigURL = readString(key, L"AutoConfigURL");
    settings.ProxyOverride = readString(key, L"ProxyOverride");
    ::RegCloseKey(key);
    return settings;
  }

  Result<> SetPerConnectionOptions(const std::vector<Option>& options) override {
    const WinINet& wininet = winINet();
    if (wininet.set_option == nullptr) return std::unexpected(Error(wininet.error));
    // Reserved up front: the entries point into these strings.
    std::vector<std::wstring> texts;
    texts.reserve(options.size());
    std::vector<INTERNET_PER_CONN_OPTIONW> entries(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
      const Option& o = options[i];
      entries[i].dwOption = o.option;
      if (o.option == kPerConnFlags) {
        entries[i].Value.dwValue = o.flags;
      } else if (o.text) {
        texts.emplace_back(o.text->begin(), o.text->end());
        entries[i].Value.pszValue = texts.back().data();
      } else {
        entries[i].Value.pszValue = nullptr;
      }
    }
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;
    list.dwOptionCount = static_cast<DWORD>(entries.size());
    list.dwOptionError = 0;
    list.pOptions = entries.data();
    if (!wininet.set_option(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
      const DWORD code = ::GetLastError();
      return std::unexpected(Error(systemMessage(code, wininet.module)));
    }
    return {};
  }

  void Notify(std::uint32_t code) override {
    if (SetOptionFn set_option = winINet().set_option) set_option(nullptr, code, nullptr, 0);
  }

  // Started by full path from the system directory, never through the search path, so that a
  // netsh.exe planted in the current directory or on PATH does not run.
  void RunNetsh(const std::vector<std::string>& args) override {
    wchar_t dir[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const std::wstring program = std::wstring(dir, length) + L"\\netsh.exe";
    std::wstring command = QuoteArg(program);
    for (const std::string& arg : args) command += L' ' + QuoteArg(wide(arg));

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE nul =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return;
    // Sockets are inheritable by default on Windows: pass netsh the NUL handle alone, so it
    // never holds a listener or a client connection of ours open.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool listed =
        ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul,
                                    sizeof nul, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul;
    startup.StartupInfo.hStdOutput = nul;
    startup.StartupInfo.hStdError = nul;
    startup.lpAttributeList = listed ? attributes : nullptr;
    PROCESS_INFORMATION process{};
    const BOOL started =
        listed && ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                   &startup.StartupInfo, &process);
    if (listed) ::DeleteProcThreadAttributeList(attributes);
    ::CloseHandle(nul);
    if (!started) return;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
};

}  // namespace

Platform& SystemPlatform() {
  static WindowsPlatform platform;
  return platform;
}

}  // namespace larchmoor::sysproxy
