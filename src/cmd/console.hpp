#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larchmoor::cmd {

// The command line as UTF-8 texts, the program's own name first. Windows hands main the
// arguments in the ANSI code page, so there they are read again from the wide command line.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Writes UTF-8 text to standard error unchanged: no line-end translation, and on a Windows
// console as the characters it means rather than code-page bytes. Errors are ignored.
void WriteStderr(std::string_view text);

}  // namespace larchmoor::cmd
