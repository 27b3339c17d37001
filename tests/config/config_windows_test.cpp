// Save on Windows keeps what a user may have set on the file: its attributes and its access
// list. Under wine an access list is kept as Unix mode bits only, so there the list read back
// is wine's rendering of those bits; the test holds on both (see docs/windows.md).
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/windows.hpp"
#include "config/config.hpp"
#include "testing/platform.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::config {
namespace {

// A text the system allocated, as a string; the system's copy is freed.
std::wstring Take(wchar_t* text) {
  std::wstring taken(text, std::wcslen(text));
  LocalFree(text);
  return taken;
}

// The access list of path in SDDL, "" when it cannot be read.
std::wstring AccessList(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t* text = nullptr;
  std::wstring sddl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = Take(text);
  }
  LocalFree(descriptor);
  return sddl;
}

// The current user's SID as text.
std::wstring CurrentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  std::wstring sid;
  wchar_t* text = nullptr;
  if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    sid = Take(text);
  }
  CloseHandle(token);
  return sid;
}

TEST(ConfigWindowsTest, SaveKeepsTheHiddenAttributeAndTheAccessList) {
  test::TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(WriteFile(path, "{}", 0644));
  // A list unlike the one Save gives a new file: protected, and everyone may read.
  const std::wstring user = CurrentUser();
  ASSERT_FALSE(user.empty());
  const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + user + L")(A;;FR;;;WD)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  const BOOL set = SetFileSecurityW(Wide(path).c_str(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  ASSERT_TRUE(set) << GetLastError();
  ASSERT_TRUE(SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN));
  const std::wstring before = AccessList(path);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(test::FileMode(path), 0644u) << "others may read, unlike a new file";

  File f = Defaults();
  for (int save = 1; save <= 2; ++save) {  // every time, not only the first
    SCOPED_TRACE(save);
    Result<> saved = f.Save(path);
    ASSERT_TRUE(saved) << saved.error().text();
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << std::hex << attributes;
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_READONLY) << std::hex << attributes;
    EXPECT_EQ(AccessList(path), before);
    EXPECT_EQ(test::FileMode(path), 0644u);
  }
  EXPECT_TRUE(Load(path));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"config.json"}) << "no temporary left";
}

}  // namespace
}  // namespace larchmoor::config
