#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"

// The download of the published rule list, apart from the rules themselves (gfwlist): it
// connects as the upstream dial does (Happy Eyeballs over the lookup service) and verifies its
// servers with the upstream connections' TLS settings.
namespace larchmoor::rulefetch {

// The published list's download addresses, in the order they are tried: three of a content
// delivery network's mirror of the list's repository, then the repository's raw-file address.
extern const std::vector<std::string> kDefaultSources;

struct FetchOptions {
  std::vector<std::string> sources = kDefaultSources;  // http:// or https:// addresses
  // Per source: resolving, connecting, the TLS handshake, every redirect and the whole body.
  std::chrono::milliseconds per_request = std::chrono::seconds(15);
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

// Downloads the list from the first source that answers 200 with a body that decodes
// (gfwlist::Decode) to more than 50 bytes, following redirects (at most 10) and reading the
// body whole, however long. Returns the decoded text, or gfwlist::kFallbackText and an error
// ("gfwlist download failed: " and why the last source failed) when every source failed.
//
// An https server's certificate is verified against the system's trust
// (outbound::VerifyingTlsSettings) and must name the source's host
// (conn::SetServerIdentity), an address literal's zone left out. Blocks the calling thread for
// up to per_request per source: it runs its own io_context, so it must not be called from an I/O
// thread that other work depends on.
FetchResult Fetch(const FetchOptions& options = {});

}  // namespace larchmoor::rulefetch
