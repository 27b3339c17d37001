/*
 * Takes the arguments as the bytes the system passed, and flushes standard error after each write.
 */
#include <cstdio>

#include "cmd/console.hpp"

namespace larchmoor::cmd {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace larchmoor::cmd
