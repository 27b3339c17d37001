#pragma once

#include <string>
#include <vector>

#include "base/file.hpp"

namespace larchmoor::test {

// A fresh directory for one test, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // name inside the directory, joined with the platform's separator ("/" in name too).
  std::string File(const std::string& name) const { return JoinPath(path_, name); }
  // The names in the directory, or in its subdirectory sub, sorted: what a test left there.
  std::vector<std::string> Names(const std::string& sub = "") const;

 private:
  std::string path_;
};

// The whole content of a file, or "<missing>" when it cannot be read.
std::string Slurp(const std::string& path);

// The lines of text without their line feeds. Text after the last line feed is a line of its
// own, so that a comparison or a count shows a line left unfinished.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace larchmoor::test
