#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// windows.h, when it came first, names ReplaceFileW so; here the name is ours.
#undef ReplaceFile

namespace larchmoor {

// File-system helpers shared by every module that keeps a file beside the configuration.
// Errors read "<op> <path>: <system message>" and keep the system code.

// The whole file.
Result<std::string> ReadFile(const std::string& path);

// Whether a status query on path succeeds: a file, a directory or anything else is there.
bool PathExists(const std::string& path) noexcept;

// Creates dir and its missing parents with permission 0755 (where the platform has modes).
Result<> MakeDirs(const std::string& dir);

// Creates path with permission `mode`, or truncates it, and writes data in full. An existing
// file keeps its permission, as the system's open does.
Result<> WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Like WriteFile, but the data goes to a new file beside path that then takes path's place,
// so a failed write (a full disk, a crash) leaves the old content whole instead of a torn
// file. For files whose loss would hurt, such as the configuration.
Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// The platform's preferred separator, and whether c separates path elements here.
char PathSeparator() noexcept;
bool IsPathSeparator(char c) noexcept;

// Lexical clean-up: one separator between elements, no "." elements, ".." resolved where
// it can be; "." for an empty result.
std::string CleanPath(std::string_view path);

// The path without its last element, cleaned; "." when there is no directory part.
std::string DirOf(std::string_view path);

// dir and name joined by the platform's separator, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace larchmoor
