#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

// Any bytes in the configuration file: an error or a normalised record, never a crash, and a
// second normalisation changes nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = larchmoor::config::Decode({reinterpret_cast<const char*>(data), size});
  if (!file) return 0;
  larchmoor::config::File again = *file;
  again.Normalize();
  if (!(again == *file)) std::abort();
  (void)file->Active();
  return 0;
}
