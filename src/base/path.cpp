#include <algorithm>
#include <vector>

#include "base/file.hpp"

namespace larchmoor {
namespace {

// The length of a leading "\\server\share" (either separator), or 0 when path does not start
// with one: both names must be there.
std::size_t uncVolumeLength(std::string_view path) {
  if (path.size() < 5 || !IsPathSeparator(path[0]) || !IsPathSeparator(path[1]) ||
      IsPathSeparator(path[2])) {
    return 0;
  }
  std::size_t end = 3;
  while (end < path.size() && !IsPathSeparator(path[end])) ++end;  // the server
  if (end + 1 >= path.size() || IsPathSeparator(path[end + 1])) return 0;
  ++end;
  while (end < path.size() && !IsPathSeparator(path[end])) ++end;  // the share
  return end;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const char sep = PathSeparator();
  // A Windows volume ("C:", or "\\server\share" of a network path) stays in front and is not
  // an element of its own.
  std::string volume;
  bool unc = false;
  if (sep == '\\' && path.size() >= 2 && path[1] == ':') {
    volume = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  } else if (std::size_t end = uncVolumeLength(path); sep == '\\' && end > 0) {
    volume = std::string(path.substr(0, end));
    std::replace(volume.begin(), volume.end(), '/', sep);
    path.remove_prefix(end);
    unc = true;
  }
  const bool rooted = !path.empty() && IsPathSeparator(path.front());
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  if (out == volume) out += unc ? sep : '.';  // a share's root is always rooted
  return out;
}

std::string DirOf(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && !IsPathSeparator(path[end - 1])) --end;
  std::string_view dir = path.substr(0, end);
  if (PathSeparator() == '\\' && end == 0 && path.size() >= 2 && path[1] == ':') {
    dir = path.substr(0, 2);
  }
  return CleanPath(dir);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += PathSeparator();
  joined.append(name);
  return CleanPath(joined);
}

}  // namespace larchmoor
