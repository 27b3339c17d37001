// sddl.h and aclapi.h need the types of windows.h.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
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
Result<File> openForWrite(const std::string& path, unsigned mode) {
  Protection protection(mode);
  HANDLE h = CreateFileW(native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                         protection.security(), OPEN_ALWAYS, protection.attributes(), nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, GetLastError()));
  File file(h);
  if (!SetEndOfFile(h)) return std::unexpected(pathError("truncate", path, GetLastError()));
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

// The file that path names once a symbolic link in its last element is followed, as the
// system names it (\\?\C:\...); path itself when it is no link. Other reparse points (a cloud
// file's placeholder, say) name themselves. A link whose target is missing is an error: only
// a handle tells where it points.
Result<std::string> followLinks(const std::string& path) {
  const std::wstring wide = native(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return path;
  }
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, GetLastError()));
  File file(h);
  std::wstring target(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, target.data(), static_cast<DWORD>(target.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(pathError("open", path, GetLastError()));
    const bool fits = n < target.size();  // else n is the size needed, the null included
    target.resize(n);
    if (fits) return Narrow(target);
  }
}

// What a replacement keeps of the file it replaces.
struct Existing {
  DWORD attributes = 0;
  std::unique_ptr<void, LocalFreer> security;  // access list and owner, one allocation
  PSID owner = nullptr;                        // inside security
};

// The attributes that a user sets and a replacement keeps. Not read-only: such a file cannot
// be replaced, and a new file of ours stays writable for the next time.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The file at target now, or none.
Result<std::optional<Existing>> existingFile(const std::string& target) {
  const std::wstring wide = native(target);
  Existing old;
  old.attributes = GetFileAttributesW(wide.c_str());
  if (old.attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(pathError("open", target, error));
  }
  PSECURITY_DESCRIPTOR security = nullptr;
  const DWORD got = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &old.owner, nullptr, nullptr, nullptr, &security);
  if (got != ERROR_SUCCESS) return std::unexpected(pathError("read security of", target, got));
  old.security.reset(security);
  return old;
}

// Gives file (named name, shown as shown) the access list of old exactly, inherited entries
// and protection flag included: the low-level call, which adds no inheritance of its own, and
// the file lies in old's directory, so what old inherited is what it would inherit. Then old's
// owner where the process may set it (another user's takes the restore privilege); else the
// file stays this process's.
Result<> keepSecurity(const Existing& old, HANDLE file, const std::wstring& name,
                      const std::string& shown) {
  if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, old.security.get())) {
    return std::unexpected(pathError("set security of", shown, GetLastError()));
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR now = nullptr;
  if (old.owner != nullptr &&
      GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &now) == ERROR_SUCCESS) {
    if (!EqualSid(owner, old.owner)) {
      (void)SetFileSecurityW(name.c_str(), OWNER_SECURITY_INFORMATION, old.security.get());
    }
    LocalFree(now);
  }
  return {};
}

// Renames temp over target with the POSIX semantics of Windows 10 1607 and later, which
// MoveFileExW lacks: readers that hold target open and share delete keep reading the old file,
// instead of making the rename fail. ERROR_INVALID_PARAMETER or ERROR_NOT_SUPPORTED where the
// system or the file system does not have it (older Windows, FAT, some shares, wine).
DWORD renameKeepingReaders(const std::wstring& temp, const std::wstring& target) {
  // FileRenameInfoEx: mingw-w64 declares it only for a _WIN32_WINNT written NTDDI-style.
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  std::wstring full(MAX_PATH, L'\0');  // SetFileInformationByHandle wants a full path
  for (;;) {
    const DWORD n =
        GetFullPathNameW(target.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return GetLastError();
    const bool fits = n < full.size();
    full.resize(n);
    if (fits) break;
  }
  HANDLE h = CreateFileW(temp.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  File file(h);
  const std::size_t name_bytes = full.size() * sizeof(wchar_t);
  // operator new's alignment serves the structure; FileName[1] leaves room for the null.
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, full.c_str(), name_bytes + sizeof(wchar_t));
  if (!SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

// Puts temp in target's place; the system's error, or ERROR_SUCCESS. MoveFileExW refuses
// while any handle holds target open, even one that shares delete; the rename that keeps
// readers then serves those that share delete. Where that rename is missing, MoveFileExW's
// refusal is the answer.
DWORD moveOver(const std::wstring& temp, const std::wstring& target, bool durable) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (MoveFileExW(temp.c_str(), target.c_str(), flags)) return ERROR_SUCCESS;
  const DWORD refused = GetLastError();
  if (refused != ERROR_ACCESS_DENIED && refused != ERROR_SHARING_VIOLATION) return refused;
  // No write-through flag here; a durable file's content is on the disk already, and NTFS
  // logs the rename.
  const DWORD again = renameKeepingReaders(temp, target);
  if (again == ERROR_INVALID_PARAMETER || again == ERROR_NOT_SUPPORTED ||
      again == ERROR_INVALID_FUNCTION) {
    return refused;
  }
  return again;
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
  Result<File> file = openForWrite(path, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = writeAll(*file, path, data); !written) return written;
  if (!CloseHandle(file->release())) {
    return std::unexpected(pathError("close", path, GetLastError()));
  }
  return {};
}

Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                     ReplaceOptions options) {
  Result<std::string> target = followLinks(path);
  if (!target) return std::unexpected(target.error());
  Result<std::optional<Existing>> existing = existingFile(*target);
  if (!existing) return std::unexpected(existing.error());
  const std::optional<Existing>& old = *existing;

  const std::string temp = *target + ".new";
  const std::wstring native_temp = native(temp);
  DeleteFileW(native_temp.c_str());  // a leftover of an attempt cut short
  // Owner only until it has the old file's protection: the content may be secret.
  Protection protection(old ? 0600 : mode);
  DWORD attributes = old ? old->attributes & kKeptAttributes : protection.attributes();
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  // The owner of a file may always read and change its access list.
  const DWORD access = GENERIC_WRITE | (old ? READ_CONTROL | WRITE_DAC : 0);
  HANDLE h = CreateFileW(native_temp.c_str(), access, FILE_SHARE_READ, protection.security(),
                         CREATE_NEW, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", temp, GetLastError()));
  File file(h);
  // Closes the file if still open and removes it. The error (and with it the system's code) is
  // made before this runs.
  auto fail = [&](Error error) -> Result<> {
    file.reset();
    DeleteFileW(native_temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = writeAll(file, temp, data); !written) return fail(written.error());
  if (options.durable && !FlushFileBuffers(h)) {
    return fail(pathError("sync", temp, GetLastError()));
  }
  if (old) {
    if (auto kept = keepSecurity(*old, h, native_temp, temp); !kept) return fail(kept.error());
  }
  if (!CloseHandle(file.release())) return fail(pathError("close", temp, GetLastError()));
  const DWORD moved = moveOver(native_temp, native(*target), options.durable);
  if (moved != ERROR_SUCCESS) {
    Result<> failed = fail(pathError("rename", *target, moved));
    // A reader that did not share delete: the content can still go into the file itself.
    if (options.in_place_if_busy && old &&
        (moved == ERROR_ACCESS_DENIED || moved == ERROR_SHARING_VIOLATION)) {
      return WriteFile(*target, data, mode);
    }
    return failed;
  }
  return {};
}

}  // namespace larchmoor
