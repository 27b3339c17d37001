#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// The PAC script that points browsers at the HTTP proxy port, and the file URL the system
// proxy settings carry for it.
namespace larchmoor::pac {

// The script: loopback, plain host names and the 10.*, 192.168.* and 169.254.* ranges go
// direct, every other host to host:port, with no fallback to direct. host goes in as given.
std::string Generate(std::string_view host, int port);

// Writes the script to "proxy.pac" in dir (created with its parents, 0755), replacing any
// earlier file, with permission 0644. Returns the file's path, or the error of creating the
// directory or writing the file unchanged.
Result<std::string> WriteFile(const std::string& dir, std::string_view host, int port);

// "file://" plus the path with forward slashes, and one more slash before a drive letter
// ("D:/x" gives "file:///D:/x"). Nothing is percent-encoded.
std::string FileURL(std::string_view path);

}  // namespace larchmoor::pac
