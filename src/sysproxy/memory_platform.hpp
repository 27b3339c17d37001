#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sysproxy/platform.hpp"

namespace larchmoor::sysproxy {

// Stands in for the Windows facilities where they are missing: it keeps the LAN connection's
// per-connection options in memory, shows them as the Internet Settings key would, and
// records every call so that what would have reached Windows can be checked. Not
// thread-safe: Apply and Restore run in one task.
class MemoryPlatform : public Platform {
 public:
  struct Call {
    enum class Kind { kReadSettings, kSetOptions, kNotify, kNetsh };
    Kind kind;
    std::vector<Option> options;    // kSetOptions
    std::uint32_t code = 0;         // kNotify
    std::vector<std::string> args;  // kNetsh
  };

  Result<Backup> ReadInternetSettings() override;
  Result<> SetPerConnectionOptions(const std::vector<Option>& options) override;
  void Notify(std::uint32_t code) override;
  void RunNetsh(const std::vector<std::string>& args) override;

  // Replaces the settings as if the user had set them; records nothing.
  void Seed(const Backup& settings);
  // The settings as the Internet Settings key shows them now.
  Backup Settings() const;
  // The current flags word of the LAN connection.
  std::uint32_t Flags() const { return flags_; }

  // From now on, reading the key (or setting options) fails with error; the call is still
  // recorded.
  void FailReads(Error error) { read_error_ = std::move(error); }
  void FailSets(Error error) { set_error_ = std::move(error); }

  const std::vector<Call>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  std::uint32_t flags_ = kProxyTypeDirect;
  std::u16string server_;
  std::u16string bypass_;
  std::u16string url_;
  std::optional<Error> read_error_;
  std::optional<Error> set_error_;
  std::vector<Call> calls_;
};

}  // namespace larchmoor::sysproxy
