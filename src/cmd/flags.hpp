#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larchmoor::cmd {

// What a parse decided. When exit_status is set the process ends with it after writing
// err_text to standard error (a complaint and the usage list, or the usage list for help);
// otherwise values holds every declared flag, "" for those not given.
struct ParseResult {
  std::optional<int> exit_status;
  std::string err_text;
  std::map<std::string, std::string, std::less<>> values;

  // The value of a declared flag; "" for a name that was never declared.
  const std::string& Get(std::string_view name) const;
};

// Single-dash command-line flags that each take one text value: "-name value" or
// "-name=value", two dashes working like one. Parsing stops at the first argument that is not
// a flag ("-" counts as not a flag) or after a lone "--"; the rest is left alone. The given
// values are all the parser keeps, so one set parses any number of command lines.
class FlagSet {
 public:
  // program names the command in the usage list, as the system started it.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a flag whose default is "". A name is declared once.
  void String(std::string name, std::string help);

  // Parses the arguments that follow the program's own name. Never exits and writes nothing.
  ParseResult Parse(std::span<const std::string> args) const;

  // "Usage of <program>:" and every flag in name order, each as "  -name string" and
  // "    \t" + help.
  std::string Usage() const;

 private:
  ParseResult fail(std::string complaint) const;

  std::string program_;
  std::map<std::string, std::string, std::less<>> help_;  // by name: name order for Usage
};

// The entry's flags: config, qr-encode and qr-out.
FlagSet EntryFlags(std::string program);

}  // namespace larchmoor::cmd
