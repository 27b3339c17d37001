#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace larchmoor::config {

// One upstream server. Every field starts empty, zero or false before its object is read.
struct Server {
  std::string ID;
  std::string Name;
  std::string Host;
  std::int32_t Port = 0;
  std::string Scheme;
  std::string Username;
  std::string Password;
  bool AllowInsecure = false;

  bool operator==(const Server&) const = default;
};

// The whole configuration document, fields in the order of the keys when written. A list
// that is absent (std::nullopt) is written back as null, an empty one as [].
//
// Owned by the application for the whole run and never changed after Start: other modules
// keep references into it (the force lists, the active server) and read them without locks.
struct File {
  std::int32_t Version = 0;
  std::string ActiveID;
  std::string RouteMode;
  std::string SysProxyMode;
  std::int32_t SocksPort = 0;
  std::int32_t HTTPPort = 0;
  bool UDPEnabled = false;
  bool LANEnabled = false;
  std::int32_t LANPort = 0;
  std::string LANUsername;
  std::string LANPassword;
  std::int32_t MuxPool = 0;
  bool AllowInsecure = false;
  bool StartOnBoot = false;
  bool EnableStats = false;
  bool ShowSpeed = false;
  bool HideAfterStart = false;
  bool MinimizeToTray = false;
  std::int32_t ControlPort = 0;
  std::optional<std::vector<std::string>> ForceProxy;
  std::optional<std::vector<std::string>> ForceDirect;
  std::string GFWListText;
  std::string Subscription;
  std::optional<std::vector<Server>> Servers;

  // Repairs out-of-range ports and unknown modes in place; a second pass changes nothing.
  void Normalize();

  // Normalizes, creates the file's directory (0755, with parents) and writes the record
  // indented by two spaces, permission 0600, no line feed after the closing brace.
  Result<> Save(const std::string& path);

  // The server whose ID equals ActiveID exactly, else the first one; nullptr when there is
  // none. The pointer refers into Servers.
  const Server* Active() const;

  bool operator==(const File&) const = default;
};

// A record holding the load defaults: ports 1080, 1081, 1088, 18790, "blacklist",
// "unchanged", mux pool 4, statistics and speed shown, minimise to tray, no servers ([]).
File Defaults();

// Reads, decodes over Defaults() and normalises the file. Returns the file system's error
// for an unreadable file and the JSON reader's error for a syntax or type error; never a
// partial record.
Result<File> Load(const std::string& path);

// Load's work on the file's bytes.
Result<File> Decode(std::string_view data);

}  // namespace larchmoor::config
