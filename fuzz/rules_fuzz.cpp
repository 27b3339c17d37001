#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gfwlist/gfwlist.hpp"

// A downloaded or stored rule list is outside input: decoding and compiling it must never
// crash, and the combined matcher must answer as the rule-by-rule scan does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gfw = larchmoor::gfwlist;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const gfw::List list = gfw::Parse(gfw::Decode(text));
  for (std::string_view host : {"example.com", "www.google.com", "a.b.c.d.test", "127.0.0.1"}) {
    const std::string url = "https://" + std::string(host);
    if (gfw::Match(&list, url, host) != gfw::ScanMatch(&list, url, host)) std::abort();
  }
  return 0;
}
