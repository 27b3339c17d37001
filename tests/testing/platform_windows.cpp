// aclapi.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <boost/system/error_code.hpp>
#include <cstdlib>
#include <vector>

#include "base/file.hpp"
#include "base/windows.hpp"
#include "testing/platform.hpp"

namespace larchmoor::test {

namespace {

std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

// Whether every entry that grants access names the current user or the system itself.
bool ownerOnly(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::vector<unsigned char> user = currentUser();
  bool only = dacl != nullptr && !user.empty();  // a null list admits everyone
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) {
      only = false;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    only =
        EqualSid(&allowed->SidStart, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) ||
        IsWellKnownSid(&allowed->SidStart, WinLocalSystemSid);
  }
  LocalFree(descriptor);
  return only;
}

}  // namespace

unsigned FileMode(const std::string& path) {
  const std::wstring native = Wide(path);
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<unsigned>(-1);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 0755;
  const unsigned mode = ownerOnly(native) ? 0600 : 0644;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & 0444) : mode;
}

std::string MissingFileMessage(const std::string& path) {
  const DWORD code = PathExists(DirOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  return boost::system::system_category().message(static_cast<int>(code));
}

// _putenv_s sets the C library's copy and the process's own, which is what OpenSSL reads;
// an empty value removes the variable.
void SetEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

// A socket is a handle: the process's children would get it through CreateProcess.
void KeepFromChildren(std::uintptr_t handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

int OpenSockets() { return -1; }

}  // namespace larchmoor::test
