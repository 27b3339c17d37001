#include <windows.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/windows.hpp"
#include "testing/platform.hpp"
#include "testing/subprocess.hpp"

namespace larchmoor::test {
namespace {

constexpr int kKill = 9;  // SIGKILL, which the Windows C library does not name

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": Windows error " + std::to_string(GetLastError()));
}

// The tests run under wine on Linux and name programs by their Unix path: our own .exe, and
// the peers they start (openssl, zbarimg), which are Linux programs that wine runs natively
// when given their DOS path. A Linux program's arguments that are DOS paths (our temporary
// files) are turned back into Unix paths, which is all it can open. Outside wine nothing is
// translated.
FARPROC wineExport(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel ? GetProcAddress(kernel, name) : nullptr;
}

bool underWine(const std::string& path) {
  return !path.empty() && path.front() == '/' && wineExport("wine_get_dos_file_name") != nullptr &&
         wineExport("wine_get_unix_file_name") != nullptr;
}

// Whether the file starts as a Linux executable does.
bool isElf(const std::wstring& path) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char magic[4] = {};
  DWORD got = 0;
  // Qualified: larchmoor::ReadFile hides the system's in this namespace.
  const bool read = ::ReadFile(h, magic, sizeof magic, &got, nullptr) && got == sizeof magic;
  ::CloseHandle(h);
  return read && std::string_view(magic, 4) ==
                     "\x7f"
                     "ELF";
}

std::wstring dosPath(const std::string& unix_path) {
  using ToDos = WCHAR*(CDECL*)(const char*);
  auto to_dos =
      reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(wineExport("wine_get_dos_file_name")));
  WCHAR* dos = to_dos(unix_path.c_str());
  if (dos == nullptr) return Wide(unix_path);
  std::wstring out(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

std::string unixPath(const std::string& arg) {
  const bool dos = arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) &&
                   arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
  if (!dos) return arg;
  using ToUnix = char*(CDECL*)(const WCHAR*);
  auto to_unix =
      reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(wineExport("wine_get_unix_file_name")));
  if (to_unix == nullptr) return arg;
  char* unix_path = to_unix(Wide(arg).c_str());
  if (unix_path == nullptr) return arg;
  std::string out(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Reads what the pipe holds without blocking; closes it at its end.
void readAvailable(HANDLE& pipe, std::string& into) {
  while (pipe != nullptr) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      closeHandle(pipe);  // broken: the writer is gone and nothing is left
      return;
    }
    if (available == 0) return;
    char buf[65536];
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) ||
        got == 0) {
      closeHandle(pipe);
      return;
    }
    into.append(buf, got);
  }
}

struct Native {
  HANDLE process = nullptr;
  HANDLE out = nullptr;  // our ends of the child's standard output and error
  HANDLE err = nullptr;
};

Native& native(void* p) { return *static_cast<Native*>(p); }

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) throw std::runtime_error("Process: no program");
  auto state = std::make_unique<Native>();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_write = nullptr, err_write = nullptr;
  if (!CreatePipe(&state->out, &out_write, &inheritable, 0)) fail("CreatePipe");
  if (!CreatePipe(&state->err, &err_write, &inheritable, 0)) {
    closeHandle(state->out);
    closeHandle(out_write);
    fail("CreatePipe");
  }
  // Only the child's ends are inherited.
  SetHandleInformation(state->out, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(state->err, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr);

  const bool wine = underWine(argv[0]);
  const std::wstring program = wine ? dosPath(argv[0]) : Wide(argv[0]);
  const bool linux_program = wine && isElf(program);
  // The command line keeps argv[0] as given: a program that prints its own name (the core's
  // usage list) shows what the test named.
  std::wstring command = QuoteArg(Wide(argv[0]));
  for (std::size_t i = 1; i < argv.size(); ++i) {
    command += L' ' + QuoteArg(Wide(linux_program ? unixPath(argv[i]) : argv[i]));
  }
  const std::wstring dir = Wide(cwd);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                     nullptr, dir.empty() ? nullptr : dir.c_str(), &startup, &info);
  const DWORD error = GetLastError();
  closeHandle(out_write);
  closeHandle(err_write);
  closeHandle(nul);
  if (!started) {
    closeHandle(state->out);
    closeHandle(state->err);
    SetLastError(error);
    fail("CreateProcess " + argv[0]);
  }
  CloseHandle(info.hThread);
  state->process = info.hProcess;
  pid_ = static_cast<pid_t>(info.dwProcessId);
  native_ = state.release();
}

Process::~Process() {
  if (native_ == nullptr) return;
  Native& n = native(native_);
  if (!reaped_) {
    TerminateProcess(n.process, 1);
    WaitForSingleObject(n.process, INFINITE);
  }
  closeHandle(n.process);
  closeHandle(n.out);
  closeHandle(n.err);
  delete &n;
}

// Windows has no signals. Killing is TerminateProcess; the console control events that stand
// for the others reach only processes sharing a console, which tests do not have.
void Process::Signal(int signo) {
  if (reaped_) return;
  if (signo != kKill) {
    throw std::logic_error("Process::Signal: only the kill signal (9) has a Windows counterpart");
  }
  TerminateProcess(native(native_).process, 1);
}

ProcessResult Process::Wait(std::chrono::milliseconds bound) {
  ProcessResult result;
  if (reaped_) throw std::runtime_error("Process::Wait called twice");
  Native& n = native(native_);
  const auto until = std::chrono::steady_clock::now() + bound;
  // Anonymous pipes cannot be waited on together with the process: poll them, briefly.
  for (;;) {
    readAvailable(n.out, result.out);
    readAvailable(n.err, result.err);
    if (WaitForSingleObject(n.process, 0) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() >= until) {
      result.timed_out = true;
      TerminateProcess(n.process, 1);
      WaitForSingleObject(n.process, INFINITE);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The child is gone: what it wrote is in the pipes; an end still open in a grandchild is
  // not waited for.
  readAvailable(n.out, result.out);
  readAvailable(n.err, result.err);
  closeHandle(n.out);
  closeHandle(n.err);
  DWORD code = 0;
  GetExitCodeProcess(n.process, &code);
  result.status = static_cast<int>(code);
  reaped_ = true;
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  return Process(argv, options.cwd).Wait(options.bound);
}

}  // namespace larchmoor::test
