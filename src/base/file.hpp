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
// file keeps its permission, as the system's open does. A reader may see the file empty or
// part written: for files that are appended to or read only once they are whole.
Result<> WriteFile(const std::string& path, std::string_view data, unsigned mode);

// How ReplaceFile puts the new content in place.
struct ReplaceOptions {
  // The new content reaches the disk before it takes the old one's place (fsync, or
  // FlushFileBuffers and a write-through rename), so that a crash leaves the old content or
  // the new one, never an empty file. For files whose loss would hurt, such as the
  // configuration; a file rewritten every second can do without the disk flush.
  bool durable = true;
  // When the platform refuses to put a new file in place of one that is in use, the data is
  // written into that file instead, as WriteFile does (a reader may then see part of it), and
  // the next call tries the replace again. Refusals: on Windows a reader that opened the file
  // without FILE_SHARE_DELETE (every handle, under wine); on Linux a file bind-mounted over
  // (EBUSY). For a file rewritten so often that an update lost costs more than a torn read.
  bool in_place_if_busy = false;
};

// Writes data to a new file beside path and puts it in path's place in one step: a reader
// sees the old content or the new one, never a part, and a failed write leaves the old file
// whole. The new file is named after the one it replaces plus ".new", one fixed name, so that
// an attempt cut short leaves at most one such file, which the next attempt removes; a failed
// attempt removes it. One writer per file at a time: two would share that name.
//
// The new file is what the old one was, with new content:
// - a path that is a symbolic link is followed to the file it names, which is replaced beside
//   itself; the link stays a link (on Windows a link to a missing file is an error). Something
//   other than a regular file (POSIX: a device such as /dev/null, a FIFO) is written in place,
//   as the system's open would;
// - an existing file's protection carries over. POSIX: its permission bits, and its owner and
//   group where the process may set them (root; an owner its own groups), else this
//   process's. Windows: its access list as it was (inherited entries and protection
//   included), its owner where the process may set it, and its hidden, system, archive and
//   not-indexed attributes. A read-only file cannot be replaced on Windows (access denied).
//   Only a file that did not exist is created with `mode` (Windows: as WriteFile makes it);
// - a hard link to the old file keeps the old content.
Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                     ReplaceOptions options = {});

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
