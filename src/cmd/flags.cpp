/*
 * Parses a command line against a set of declared names in one pass, which either fills a map of
 * values or stops early with an exit status and a text. The declared names seed that map with
 * empty values, so one lookup both tests that a name is known and finds where its value goes.
 * Complaints pass through one helper that adds the usage list and sets status 2, while a request
 * for help gives the list alone with status 0.
 */
#include "cmd/flags.hpp"

#include <cassert>

namespace larchmoor::cmd {
namespace {

// Get returns a reference, so its fallback must be an object that outlives the call.
const std::string kEmpty;

}  // namespace

const std::string& ParseResult::Get(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? kEmpty : it->second;
}

void FlagSet::String(std::string name, std::string help) {
  [[maybe_unused]] bool added = help_.emplace(std::move(name), std::move(help)).second;
  assert(added && "flag declared twice");
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, help] : help_) {
    out += "  -" + name + " string\n    \t";
    // A help text of several lines keeps every line under the flag.
    for (char c : help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    out += '\n';
  }
  return out;
}

ParseResult FlagSet::fail(std::string complaint) const {
  ParseResult r;
  r.exit_status = 2;
  r.err_text = std::move(complaint) + "\n" + Usage();
  return r;
}

ParseResult FlagSet::Parse(std::span<const std::string> args) const {
  ParseResult r;
  for (const auto& [name, help] : help_) r.values.emplace(name, "");
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is not an argument itself
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    // Unset differs from empty: "-config=" stores "" and leaves the next argument alone, while
    // "-config" takes that argument as its value.
    std::optional<std::string_view> value;
    // The equals sign is searched from the second character: the first one was refused above.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto declared = r.values.find(name);
    if (declared == r.values.end()) {
      // Tested only after the lookup fails, so a set that declares "h" or "help" gets an ordinary
      // flag instead.
      if (name == "help" || name == "h") {
        ParseResult help;
        help.exit_status = 0;
        help.err_text = Usage();
        return help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];  // whatever it looks like, even "-x"
    }
    // A flag given twice keeps its last value.
    declared->second = std::string(*value);
  }
  return r;
}

FlagSet EntryFlags(std::string program) {
  FlagSet flags(std::move(program));
  flags.String("config", "config.json path");
  flags.String("qr-encode", "encode URI to PNG");
  flags.String("qr-out", "PNG output path");
  return flags;
}

}  // namespace larchmoor::cmd
