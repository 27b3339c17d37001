#include "sysproxy/memory_platform.hpp"

namespace larchmoor::sysproxy {

// There are no Windows Internet settings here; the stand-in keeps them for the process.
Platform& SystemPlatform() {
  static MemoryPlatform platform;
  return platform;
}

}  // namespace larchmoor::sysproxy
