/*
 * Switches the current user's system proxy through a Platform and can undo that from a JSON
 * backup. Apply saves the present settings first, then sends one option list and lets netsh carry
 * the outcome over to WinHTTP. Restore reads the backup and goes through the same setters, so both
 * directions write options and notify in the same way. The backup file is the only state kept
 * between the two, and an Apply that finds one leaves it alone.
 */
#include "sysproxy/sysproxy.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <vector>

#include "base/file.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "sysproxy/platform.hpp"

namespace larchmoor::sysproxy {
namespace {

// An existing backup is kept as it is: after a run that ended without Restore it still holds
// the user's settings from before the core first touched them, not the core's own.
Result<> saveBackup(Platform& platform, const std::string& path) {
  if (path.empty() || PathExists(path)) return {};
  // Read before anything is created: a failed read leaves no file behind, so the next Apply does
  // not mistake it for a backup and tries again.
  Result<Backup> settings = platform.ReadInternetSettings();
  if (!settings) return std::unexpected(settings.error());
  const std::string text = EncodeBackup(*settings);
  if (auto made = MakeDirs(DirOf(path)); !made) return made;
  return WriteFile(path, text, 0600);
}

// Flags without kProxyTypeAutoDetect, so that every write also switches automatic detection
// off. The bypass list goes with the proxy server; a PAC URL only with its flag.
Result<> setOptions(Platform& platform, std::uint32_t flags, std::string_view server,
                    std::string_view third) {
  // The third text is the bypass list or the PAC URL, depending on the flags. setProxy passes 1|2
  // = 3 and gets flags, server and bypass; setPAC passes 1|4 = 5 and gets flags and URL; setDirect
  // passes 1 and sends the flags alone.
  std::vector<Option> options;
  options.push_back({.option = kPerConnFlags, .flags = flags});
  if (!server.empty() && (flags & kProxyTypeProxy) != 0) {
    options.push_back({.option = kPerConnProxyServer, .text = ToUTF16(server)});
    options.push_back({.option = kPerConnProxyBypass, .text = ToUTF16(third)});
  }
  if (!third.empty() && (flags & kProxyTypeAutoProxyURL) != 0) {
    options.push_back({.option = kPerConnAutoConfigURL, .text = ToUTF16(third)});
  }
  // The notifications announce a finished change, so a rejected list returns before them.
  if (auto set = platform.SetPerConnectionOptions(options); !set) return set;
  platform.Notify(kOptionSettingsChanged);
  platform.Notify(kOptionRefresh);
  return {};
}

Result<> setPAC(Platform& platform, std::string_view url) {
  return setOptions(platform, kProxyTypeDirect | kProxyTypeAutoProxyURL, "", url);
}

Result<> setProxy(Platform& platform, std::string_view server, std::string_view bypass) {
  return setOptions(platform, kProxyTypeDirect | kProxyTypeProxy, server, bypass);
}

Result<> setDirect(Platform& platform) { return setOptions(platform, kProxyTypeDirect, "", ""); }

// Copies the user's settings into WinHTTP's own, so it has to run after the options are set, or it
// would import the previous ones.
void syncWinHTTPImportIE(Platform& platform) {
  platform.RunNetsh({"winhttp", "import", "proxy", "source=ie"});
}

void syncWinHTTPReset(Platform& platform) { platform.RunNetsh({"winhttp", "reset", "proxy"}); }

Error decodeError(std::string_view what) { return Error("backup: " + std::string(what)); }

}  // namespace

Result<> Apply(std::string_view mode, std::string_view proxy_server, std::string_view pac_url,
               const std::string& backup_path) {
  return Apply(SystemPlatform(), mode, proxy_server, pac_url, backup_path);
}

Result<> Apply(Platform& platform, std::string_view mode, std::string_view proxy_server,
               std::string_view pac_url, const std::string& backup_path) {
  const std::string lower = AsciiLower(mode);
  // Tested before the backup is taken, so that an unknown mode neither creates a file nor reaches
  // the platform.
  if (lower != "pac" && lower != "auto" && lower != "clear") return {};
  if (auto saved = saveBackup(platform, backup_path); !saved) return saved;
  if (lower == "pac") {
    if (auto set = setPAC(platform, pac_url); !set) return set;
    syncWinHTTPImportIE(platform);
  } else if (lower == "auto") {
    if (auto set = setProxy(platform, proxy_server, kBypassList); !set) return set;
    syncWinHTTPImportIE(platform);
  } else {
    if (auto set = setDirect(platform); !set) return set;
    syncWinHTTPReset(platform);
  }
  return {};
}

Result<> Restore(const std::string& backup_path) { return Restore(SystemPlatform(), backup_path); }

// The user's own bypass list is not brought back: a restored fixed proxy gets the same list
// as the core's own.
Result<> Restore(Platform& platform, const std::string& backup_path) {
  Result<Backup> backup = ReadBackup(backup_path);
  if (!backup) return setDirect(platform);
  Result<> set;
  // The PAC URL wins over a fixed proxy: a backup with both a URL and ProxyEnable 1 is written
  // with flags 5, without the proxy bit.
  if (!backup->AutoConfigURL.empty()) {
    set = setPAC(platform, backup->AutoConfigURL);
  } else if (backup->ProxyEnable != 0 && !backup->ProxyServer.empty()) {
    set = setProxy(platform, backup->ProxyServer, kBypassList);
  } else {
    set = setDirect(platform);
  }
  if (!set) return set;
  syncWinHTTPImportIE(platform);
  return {};
}

std::string EncodeBackup(const Backup& backup) {
  // DecodeBackup looks these keys up by name and takes a missing one as zero or empty, so a key
  // renamed only here would lose its value without an error.
  JsonWriter json(JsonWriter::Style::kIndent);
  json.BeginObject()
      .Key("proxy_enable")
      .Int(backup.ProxyEnable)
      .Key("proxy_server")
      .String(backup.ProxyServer)
      .Key("auto_config_url")
      .String(backup.AutoConfigURL)
      .Key("proxy_override")
      .String(backup.ProxyOverride)
      .EndObject();
  return json.Take();
}

Result<Backup> DecodeBackup(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD on the way to the system
  const boost::json::value root = boost::json::parse(text, ec, {}, options);
  if (ec) return std::unexpected(decodeError(ec.message()));
  Backup backup;
  // The text "null" gives a default Backup, which Restore turns into a direct connection.
  if (root.is_null()) return backup;
  const boost::json::object* object = root.if_object();
  if (object == nullptr) return std::unexpected(decodeError("not an object"));

  if (const boost::json::value* v = object->if_contains("proxy_enable"); v && !v->is_null()) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // 4294967295 is the largest value accepted; -1, 4294967296 and 1.0, which parses as a double,
    // end in the error below.
    if (const std::int64_t* n = v->if_int64();
        n && *n >= 0 && static_cast<std::uint64_t>(*n) <= kMax) {
      backup.ProxyEnable = static_cast<std::uint32_t>(*n);
    } else if (const std::uint64_t* u = v->if_uint64(); u && *u <= kMax) {
      backup.ProxyEnable = static_cast<std::uint32_t>(*u);
    } else {
      return std::unexpected(decodeError("proxy_enable is not an unsigned 32-bit integer"));
    }
  }
  struct TextMember {
    const char* key;
    std::string* into;
  } const texts[] = {
      {"proxy_server", &backup.ProxyServer},
      {"auto_config_url", &backup.AutoConfigURL},
      {"proxy_override", &backup.ProxyOverride},
  };
  // One member of the wrong type fails the whole decode, so Restore never applies half a backup.
  for (const TextMember& m : texts) {
    const boost::json::value* v = object->if_contains(m.key);
    if (v == nullptr || v->is_null()) continue;
    const boost::json::string* s = v->if_string();
    if (s == nullptr) return std::unexpected(decodeError(std::string(m.key) + " is not a string"));
    // Copied by size, so a zero character inside the string does not cut it short.
    m.into->assign(s->data(), s->size());
  }
  return backup;
}

Result<Backup> ReadBackup(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return DecodeBackup(*text);
}

}  // namespace larchmoor::sysproxy
