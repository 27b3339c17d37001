#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sysproxy/sysproxy.hpp"

// The Windows facilities behind the system proxy settings, reduced to their raw calls: what
// is written, in which order and with which flags is decided by the portable code above them.
namespace larchmoor::sysproxy {

// Per-connection option numbers, flag bits and option codes, as WinINet defines them.
inline constexpr std::uint32_t kPerConnFlags = 1;
inline constexpr std::uint32_t kPerConnProxyServer = 2;
inline constexpr std::uint32_t kPerConnProxyBypass = 3;
inline constexpr std::uint32_t kPerConnAutoConfigURL = 4;

inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;
inline constexpr std::uint32_t kProxyTypeAutoProxyURL = 4;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 8;  // never written

inline constexpr std::uint32_t kOptionPerConnection = 75;
inline constexpr std::uint32_t kOptionSettingsChanged = 39;
inline constexpr std::uint32_t kOptionRefresh = 37;

// One entry of a per-connection option list. kPerConnFlags carries `flags`; every other
// option carries `text`, which is absent where the system gets a null pointer.
struct Option {
  std::uint32_t option = 0;
  std::uint32_t flags = 0;
  std::optional<std::u16string> text;  // without the closing zero character

  friend bool operator==(const Option&, const Option&) = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The four values of the current user's Internet Settings key, opened with query access
  // only: ProxyEnable a REG_DWORD, the three texts REG_SZ or REG_EXPAND_SZ (as stored, not
  // expanded); a value that is missing or of another type reads as 0 or empty. Fails when the
  // key cannot be opened.
  virtual Result<Backup> ReadInternetSettings() = 0;

  // Sets options as the LAN connection's per-connection options (code kOptionPerConnection)
  // in one call. Fails with the system's message when the system rejects the list.
  virtual Result<> SetPerConnectionOptions(const std::vector<Option>& options) = 0;

  // Sends a notification without a buffer (kOptionSettingsChanged, kOptionRefresh); its
  // result is of no use to anyone.
  virtual void Notify(std::uint32_t code) = 0;

  // Runs the system's netsh with args and waits for it to end; its output is discarded and
  // every failure is ignored.
  virtual void RunNetsh(const std::vector<std::string>& args) = 0;
};

// The process's platform: WinINet, the registry and netsh on Windows; the in-memory stand-in
// (MemoryPlatform) elsewhere. It lives until the process ends.
Platform& SystemPlatform();

// UTF-8 to UTF-16 with a byte that starts no valid sequence as U+FFFD; absent when the text
// holds a zero character, which no zero-terminated text can carry.
std::optional<std::u16string> ToUTF16(std::string_view utf8);

// UTF-16 to UTF-8 with an unpaired surrogate as U+FFFD.
std::string FromUTF16(std::u16string_view utf16);

}  // namespace larchmoor::sysproxy
