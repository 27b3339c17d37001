#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/file.hpp"

namespace larchmoor {
namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error::Wrap(std::string(op) + " " + path + ": ",
                     Error::FromCode({err, boost::system::system_category()}));
}

// Writes all of data to fd; errors name path.
Result<> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file that path names once the symbolic links of its last element are followed; it
// need not exist (a dangling link names the file that writing through it creates). A relative
// link is read from the link's own directory, without lexical clean-up, which would be wrong
// where a directory on the way is itself a link.
Result<std::string> followLinks(std::string path) {
  constexpr int kMaxLinks = 40;  // Linux's own limit before ELOOP
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (links == kMaxLinks) return std::unexpected(pathError("open", path, ELOOP));
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n;
    // A link's size can change between lstat and readlink: read until the text fits.
    while ((n = ::readlink(path.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(n) == target.size()) {
      target.resize(target.size() * 2);
    }
    if (n < 0) return std::unexpected(pathError("readlink", path, errno));
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target.insert(0, path, 0, slash + 1);
    }
    path = std::move(target);
  }
}

}  // namespace

char PathSeparator() noexcept { return '/'; }
bool IsPathSeparator(char c) noexcept { return c == '/'; }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(pathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

bool PathExists(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<> MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(pathError("mkdir", dir, errno));
  }
  return {};
}

Result<> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  if (auto written = writeAll(fd, path, data); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return std::unexpected(pathError("close", path, errno));
  return {};
}

Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                     ReplaceOptions options) {
  Result<std::string> target = followLinks(path);
  if (!target) return std::unexpected(target.error());
  struct stat old;
  const bool existed = ::stat(target->c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return WriteFile(*target, data, mode);

  const std::string temp = *target + ".new";
  ::unlink(temp.c_str());  // a leftover of an attempt cut short
  // Owner only until it has the old file's protection: the content may be secret.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : mode);
  if (fd < 0) return std::unexpected(pathError("open", temp, errno));
  auto fail = [&](Error error) -> Result<> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (existed) {
    // The owner and group first: changing them may clear the set-user-ID and set-group-ID
    // bits that the mode then restores. Root may set both; anyone else at most a group of
    // their own, and failing that the file stays this process's.
    struct stat now;
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    // fchmod, unlike open, is not narrowed by the umask: the mode comes over exactly.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(pathError("chmod", temp, errno));
  }
  if (auto written = writeAll(fd, temp, data); !written) return fail(written.error());
  if (options.durable && ::fsync(fd) != 0) return fail(pathError("sync", temp, errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(pathError("close", temp, errno));
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    Result<> failed = fail(pathError("rename", *target, err));
    // EBUSY: a file bind-mounted over (a container's), which only its content can change.
    if (err == EBUSY && options.in_place_if_busy) return WriteFile(*target, data, mode);
    return failed;
  }
  return {};
}

}  // namespace larchmoor
