#pragma once

#include <cstdint>
#include <string>

// What tests of files and of ports need to know about the platform they run on.
namespace larchmoor::test {

// The permission bits of path as the core's modes come out on this platform: the mode's
// 07777 on Unix. Windows has no bits, so it answers what the modes become there: 0600 for a
// file whose access list admits only the current user and SYSTEM, 0644 for any other file
// (0400 and 0444 when read-only), 0755 for a directory. -1 as unsigned when path cannot be
// queried.
unsigned FileMode(const std::string& path);

// The system's message for opening path when it is not there. On Windows it names a missing
// file or a missing directory, as the case is.
std::string MissingFileMessage(const std::string& path);

// Sets or removes a variable of this process's environment (setenv and unsetenv where they
// exist), as libraries that read it at their next use see it.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Keeps a socket of this process (its native handle) out of the processes it starts later:
// close-on-exec on Unix, not inheritable on Windows. A child that inherited it would hold the
// socket's port for as long as the child runs.
void KeepFromChildren(std::uintptr_t handle);

// How many sockets this process holds (from /proc/self/fd); -1 where that cannot be counted
// (Windows, a system without /proc).
int OpenSockets();

}  // namespace larchmoor::test
