// sddl.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/windows.hpp"

namespace larchmoor {
namespace {

Error pathError(std::string_view op, const std::string& path, DWORD code) {
  return Error::Wrap(std::string(op) + " " + path + ": ",
                     Error::FromCode({static_cast<int>(code), boost::system::system_category()}));
}

// Paths are UTF-8 inside the core; Windows takes them as UTF-16.
std::wstring native(std::string_view path) { return Wide(path); }

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using File = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// What Windows has of a Unix mode for a new file. Without any bit for group and others
// ("owner only", such as 0600) the file gets a protected access list that admits the current
// user and the system itself (its services: backup, indexing) instead of inheriting its
// directory's, which commonly lets every user of the machine read; without the owner's write
// bit it is read-only. Anything else is the directory's default, as 0644 is on Unix.
class Protection {
 public:
  explicit Protection(unsigned mode) {
    if ((mode & 0200) == 0) attributes_ = FILE_ATTRIBUTE_READONLY;
    if ((mode & 0077) != 0) return;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool got =
        size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
    CloseHandle(token);
    if (!got) return;
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      return;
    }
    // D:P = a protected list (nothing inherited): full access for SYSTEM and the user.
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return;
    }
    descriptor_.reset(descriptor);
    attributes_sa_ = {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  }

  // For CreateFileW: null keeps the inherited defaults.
  SECURITY_ATTRIBUTES* security() { return descriptor_ ? &attributes_sa_ : nullptr; }
  DWORD attributes() const { return attributes_; }

 private:
  DWORD attributes_ = FILE_ATTRIBUTE_NORMAL;
  std::unique_ptr<void, LocalFreer> descriptor_;
  SECURITY_ATTRIBUTES attributes_sa_{};
};

// Creates path (mode as above) or opens it for writing without touching its protection, as
// the system's open with create and truncate does on Unix; OPEN_ALWAYS rather than
// CREATE_ALWAYS, which fails on hidden files.
Result<File> openForWrite(const std::string& path, unsigned mode, DWORD disposition) {
  Protection protection(mode);
  HANDLE h = CreateFileW(native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                         protection.security(), disposition, protection.attributes(), nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, GetLastError()));
  File file(h);
  if (disposition == OPEN_ALWAYS && !SetEndOfFile(h)) {
    return std::unexpected(pathError("truncate", path, GetLastError()));
  }
  return file;
}

Result<> writeAll(const File& file, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
      return std::unexpected(pathError("write", path, GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}

bool isRoot(std::string_view dir) {
  // "\", "C:", "C:\" and the like: nothing above them to create.
  return dir.empty() || (dir.size() == 1 && IsPathSeparator(dir[0])) ||
         (dir.size() == 2 && dir[1] == ':') ||
         (dir.size() == 3 && dir[1] == ':' && IsPathSeparator(dir[2]));
}

}  // namespace

char PathSeparator() noexcept { return '\\'; }
bool IsPathSeparator(char c) noexcept { return c == '\\' || c == '/'; }

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(native(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, GetLastError()));
  File file(h);
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      return std::unexpected(pathError("read", path, GetLastError()));
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  return data;
}

bool PathExists(const std::string& path) noexcept {
  try {
    return GetFileAttributesW(native(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  } catch (...) {
    return false;
  }
}

// Directories take their directory's protection: on Windows that is what 0755 amounts to.
Result<> MakeDirs(const std::string& dir) {
  const std::wstring wide = native(dir);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(pathError("mkdir", dir, ERROR_DIRECTORY));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && !isRoot(parent)) {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(pathError("mkdir", dir, GetLastError()));
  }
  return {};
}

Result<> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  Result<File> file = openForWrite(path, mode, OPEN_ALWAYS);
  if (!file) return std::unexpected(file.error());
  if (auto written = writeAll(*file, path, data); !written) return written;
  if (!CloseHandle(file->release())) {
    return std::unexpected(pathError("close", path, GetLastError()));
  }
  return {};
}

Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string temp = path + ".new";
  const std::wstring native_temp = native(temp);
  DeleteFileW(native_temp.c_str());  // a leftover of an earlier failed attempt
  Result<File> file = openForWrite(temp, mode, CREATE_NEW);
  if (!file) return std::unexpected(file.error());
  // Closes the file if still open and removes it. The error (and with it the system's code) is
  // made before this runs.
  auto fail = [&](Error error) -> Result<> {
    file->reset();
    DeleteFileW(native_temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = writeAll(*file, temp, data); !written) return fail(written.error());
  if (!FlushFileBuffers(file->get())) return fail(pathError("sync", temp, GetLastError()));
  if (!CloseHandle(file->release())) return fail(pathError("close", temp, GetLastError()));
  if (!MoveFileExW(native_temp.c_str(), native(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(pathError("rename", path, GetLastError()));
  }
  return {};
}

}  // namespace larchmoor
