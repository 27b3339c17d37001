#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The current user's Windows proxy settings while the core runs: saved once to a backup
// file, pointed at the core, and written back from the backup at shutdown. Everything here
// blocks the calling task (netsh is waited for); there is no shared state and no lock.
namespace larchmoor::sysproxy {

class Platform;

// The settings as the user's Internet Settings key holds them, and as the backup file keeps
// them.
struct Backup {
  std::uint32_t ProxyEnable = 0;  // non-zero when a fixed proxy server is switched on
  std::string ProxyServer;
  std::string AutoConfigURL;
  std::string ProxyOverride;  // the hosts that bypass the proxy

  friend bool operator==(const Backup&, const Backup&) = default;
};

// The bypass list written with every fixed proxy server, restored ones included.
inline constexpr std::string_view kBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;"
    "192.168.*;<local>";

// Sets the system proxy for mode ("pac": the script at pac_url; "auto": the fixed server
// proxy_server with kBypassList; "clear": no proxy; the mode in any letter case) after saving
// the current settings to backup_path, unless that file already exists or the path is empty.
// Any other mode, "unchanged" included, does nothing and succeeds. Returns the error of saving
// the backup (then nothing is set) or of setting the options (then netsh is not run); netsh's
// own failures are ignored.
Result<> Apply(std::string_view mode, std::string_view proxy_server, std::string_view pac_url,
               const std::string& backup_path);
Result<> Apply(Platform& platform, std::string_view mode, std::string_view proxy_server,
               std::string_view pac_url, const std::string& backup_path);

// Writes the settings of the backup back: its PAC URL if it has one, else its proxy server if
// that was switched on, else no proxy. A backup that is missing or unreadable, or that does
// not decode, switches the proxy off without running netsh. The file is left as it is.
Result<> Restore(const std::string& backup_path);
Result<> Restore(Platform& platform, const std::string& backup_path);

// The backup file's text: an object indented by two spaces, the members "proxy_enable",
// "proxy_server", "auto_config_url" and "proxy_override" in that order, HTML-safe escaping,
// no line feed after the closing brace.
std::string EncodeBackup(const Backup& backup);

// The backup in text. Fails on text that is not JSON, a root that is not an object, or a
// member of the wrong type; members that are missing or null keep their zero values, and
// other members are ignored.
Result<Backup> DecodeBackup(std::string_view text);

// DecodeBackup of the file at path, or the error of reading it.
Result<Backup> ReadBackup(const std::string& path);

}  // namespace larchmoor::sysproxy
