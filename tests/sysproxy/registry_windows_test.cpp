// The real reader of the Internet Settings key, pointed by RegOverridePredefKey at a key of the
// test's own under HKEY_CURRENT_USER, so that the user's settings are neither read nor touched.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sysproxy/platform.hpp"

namespace larchmoor::sysproxy {
namespace {

constexpr wchar_t kSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, root_name_.c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &root_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegCreateKeyExW(root_, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &settings_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, root_), ERROR_SUCCESS);
  }
  void TearDown() override {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (settings_ != nullptr) ::RegCloseKey(settings_);
    if (root_ != nullptr) ::RegCloseKey(root_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, root_name_.c_str());
  }

  void set(const wchar_t* name, DWORD type, const std::wstring& text) {
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    ASSERT_EQ(::RegSetValueExW(settings_, name, 0, type,
                               reinterpret_cast<const BYTE*>(text.c_str()), bytes),
              ERROR_SUCCESS);
  }
  void set(const wchar_t* name, DWORD value) {
    ASSERT_EQ(::RegSetValueExW(settings_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                               sizeof value),
              ERROR_SUCCESS);
  }

  const std::wstring root_name_ =
      L"Software\\larchmoor-test\\registry-" + std::to_wstring(::GetCurrentProcessId());
  HKEY root_ = nullptr;
  HKEY settings_ = nullptr;
};

// A PAC URL stored as REG_EXPAND_SZ (by a policy, a script or the user) is the user's PAC URL:
// read as empty, the restore at Stop would switch the proxy off instead of bringing it back.
TEST_F(RegistryTest, TextsStoredAsExpandableStringsAreReadAsStored) {
  set(L"ProxyEnable", 1);
  set(L"ProxyServer", REG_EXPAND_SZ, L"%COMPUTERNAME%:3128");
  set(L"AutoConfigURL", REG_EXPAND_SZ, L"file:///%USERPROFILE%/proxy.pac");
  set(L"ProxyOverride", REG_EXPAND_SZ, L"<local>;%USERDNSDOMAIN%");
  Result<Backup> read = SystemPlatform().ReadInternetSettings();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(EncodeBackup(*read),
            EncodeBackup({1, "%COMPUTERNAME%:3128", "file:///%USERPROFILE%/proxy.pac",
                          "<local>;%USERDNSDOMAIN%"}));

  set(L"ProxyServer", REG_SZ, L"10.0.0.1:3128");
  set(L"AutoConfigURL", REG_SZ, L"http://wpad.example/proxy.pac");
  set(L"ProxyOverride", REG_SZ, L"<local>");
  read = SystemPlatform().ReadInternetSettings();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(EncodeBackup(*read),
            EncodeBackup({1, "10.0.0.1:3128", "http://wpad.example/proxy.pac", "<local>"}));
}

TEST_F(RegistryTest, ValuesOfAnotherTypeOrMissingReadAsZeroOrEmpty) {
  set(L"ProxyEnable", REG_SZ, L"1");
  set(L"ProxyServer", REG_MULTI_SZ, L"10.0.0.1:3128");
  set(L"AutoConfigURL", REG_BINARY, L"http://wpad.example/proxy.pac");
  set(L"ProxyOverride", 7);
  Result<Backup> read = SystemPlatform().ReadInternetSettings();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(EncodeBackup(*read), EncodeBackup({}));

  for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"AutoConfigURL", L"ProxyOverride"})
    ::RegDeleteValueW(settings_, name);
  read = SystemPlatform().ReadInternetSettings();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(EncodeBackup(*read), EncodeBackup({}));
}

}  // namespace
}  // namespace larchmoor::sysproxy
