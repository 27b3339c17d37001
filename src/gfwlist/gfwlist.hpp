#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larchmoor::gfwlist {

// The rule text used when a list is blank and when the download fails: a comment line and 34
// domain rules of widely used foreign services, every line ended by LF.
extern const std::string_view kFallbackText;

// Whether a rule matched and whether that rule was an exception rule: {false, false} for no
// match (or no list), {true, true} when an exception rule matched, {true, false} when a blocking
// rule matched and no exception rule did.
struct MatchResult {
  bool matched = false;
  bool exception = false;
  friend bool operator==(const MatchResult&, const MatchResult&) = default;
};

// How Parse prepares a list for Match. The defaults are what the system uses; the others exist
// to compare against and to exercise the fallbacks.
struct IndexOptions {
  // Without the index every Match tries the rules one by one.
  bool enabled = true;
  // Memory for each of the two combined matchers (program and lazily built automaton). When it
  // runs out, the affected calls fall back to trying the rules one by one.
  std::int64_t max_mem = std::int64_t{64} << 20;
};

// A compiled rule list: the expressions of the exception rules (White) and of the blocking rules
// (Black), each in the order of the text. Complete when Parse returns it and never changed
// afterwards, so any number of threads may Match against it at once without locks.
class List {
 public:
  using Exprs = std::vector<std::unique_ptr<const re2::RE2>>;

  List();
  ~List();
  List(List&&) noexcept;
  List& operator=(List&&) noexcept;

  const Exprs& White() const noexcept { return white_.exprs; }
  const Exprs& Black() const noexcept { return black_.exprs; }

  // Whether the exception rules (first) and the blocking rules (second) got their combined
  // matcher; a part without one is tried rule by rule.
  std::pair<bool, bool> Indexed() const noexcept {
    return {white_.index != nullptr, black_.index != nullptr};
  }

 private:
  friend List Parse(std::string_view text, const IndexOptions& index);
  friend MatchResult Match(const List*, std::string_view, std::string_view);

  // One of the two lists with, when it could be built, one combined matcher over its
  // expressions, and those the matcher refused.
  struct Part {
    Exprs exprs;
    std::unique_ptr<re2::RE2::Set> index;
    std::vector<const re2::RE2*> outside;
    bool matchesAny(std::string_view text) const;
    bool scanAny(std::string_view text) const;
  };

  Part white_, black_;
};

// The plain rule text of a list published as Base64 (broken into lines or not) or already
// plain. Blank text gives kFallbackText. Never fails: text that is not Base64, or whose decoded
// form shows none of "[AutoProxy", "||" and "!", is taken as plain text (trimmed).
std::string Decode(std::string_view text);

// Compiles a plain rule text. Lines are trimmed; empty lines, comments ("!") and section
// headers ("[") are skipped; "@@" marks an exception rule. Rules that translate to nothing or
// that the expression engine refuses are dropped silently. Never fails.
List Parse(std::string_view text, const IndexOptions& index = {});

// Whether the list names url or host: any exception rule wins over every blocking rule; each
// rule is searched for anywhere in url, then in host. Answers as ScanMatch does, through the
// combined matchers where they serve. A null list matches nothing.
MatchResult Match(const List* list, std::string_view url, std::string_view host);

// The same answer, found by trying the exception rules and then the blocking rules one by one
// in text order: the reference Match is measured and tested against.
MatchResult ScanMatch(const List* list, std::string_view url, std::string_view host);

}  // namespace larchmoor::gfwlist
