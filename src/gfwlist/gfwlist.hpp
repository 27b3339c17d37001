#pragma once

#include <re2/re2.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace boost::asio::ssl {
class context;
}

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

// The published list's download addresses, in the order they are tried: three of a content
// delivery network's mirror of the list's repository, then the repository's raw-file address.
extern const std::vector<std::string> kDefaultSources;

struct FetchOptions {
  std::vector<std::string> sources = kDefaultSources;  // http:// or https:// addresses
  // Per source: resolving, connecting, the TLS handshake, every redirect and the whole body.
  std::chrono::milliseconds per_request = std::chrono::seconds(15);
  // The TLS client settings to verify servers with (used, never changed); null: the system's
  // trust (conn::UseSystemTrust). Either way the certificate must match the source's host
  // (conn::SetServerIdentity), an address literal's zone left out.
  boost::asio::ssl::context* tls = nullptr;
  // How names are looked up; null: the system's resolver, through LookupService::System(). A
  // function given runs on a LookupService of its own for this download. Either way a request
  // that reaches its limit leaves its lookup behind (it ends on its thread when the lookup
  // does). Address literals are never looked up.
  ResolveFn resolve;
};

// A usable rule text always; error set when no source gave one.
struct FetchResult {
  std::string text;
  std::optional<Error> error;
};

// Downloads the list from the first source that answers 200 with a body that decodes to more
// than 50 bytes, following redirects (at most 10) and reading the body whole, however long.
// Returns the decoded text, or kFallbackText and an error when every source failed. Blocks the
// calling thread for up to per_request per source: it runs its own io_context, so it must not be
// called from an I/O thread that other work depends on.
FetchResult Fetch(const FetchOptions& options = {});

}  // namespace larchmoor::gfwlist
