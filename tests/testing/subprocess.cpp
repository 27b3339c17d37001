/*
 * Starts a child with posix_spawn, its standard output and error going into pipes, and gathers
 * both at the same time with poll, so that a child filling one pipe is not stuck while the other
 * is read. A descriptor of -1 means closed throughout, which is how Wait's loop knows what is left
 * to watch. Until waitpid has run the pid still belongs to the child; reaped_ marks the end of
 * that, after which no signal may be sent, since the system can reuse the number.
 */
#include "testing/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace larchmoor::test {
namespace {

// The posix_spawn family returns its error number instead of setting errno, so rc goes to strerror
// directly.
void check(int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + ": " + std::strerror(rc));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; closes fd at its end. Returns false when nothing was read.
bool readSome(int& fd, std::string& into) {
  char buf[65536];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    into.append(buf, static_cast<std::size_t>(got));
    return true;
  }
  // End of stream and real errors close fd, while EINTR and EAGAIN leave it open for a later try.
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) closeFd(fd);
  return false;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) throw std::runtime_error("Process: no program");
  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of other children, whose copy of a write end would hold
  // back the end of the stream. The copies that dup2 makes on 1 and 2 lack the flag and survive
  // exec.
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  out_ = out[0];
  err_ = err[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // File actions run in the child before exec, so a relative argv[0] is looked up from cwd.
  if (rc == 0 && !cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (rc == 0) rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The destructor does not run for a constructor that throws, so the read ends are closed by
  // hand.
  if (rc != 0) {
    closeFd(out_);
    closeFd(err_);
    check(rc, "posix_spawn " + argv[0]);
  }
}

Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int wstatus;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(out_);
  closeFd(err_);
}

void Process::Signal(int signo) {
  if (!reaped_) ::kill(pid_, signo);
}

ProcessResult Process::Wait(std::chrono::milliseconds bound) {
  ProcessResult result;
  if (reaped_) throw std::runtime_error("Process::Wait called twice");
  // A pidfd tells when the child has ended even if it handed its outputs on to a grandchild.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  const auto until = std::chrono::steady_clock::now() + bound;
  while (out_ >= 0 || err_ >= 0 || pidfd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and counts as timed out. The break skips the
    // final draining, so only output read so far is returned.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    // Open descriptors are packed to the front: with out_ closed, err_ gets index 0, pidfd index
    // 1, and n is 2.
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_ >= 0) fds[out_i = n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[err_i = n++] = {err_, POLLIN, 0};
    if (pidfd >= 0) fds[pid_i = n++] = {pidfd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
    }
    // Tests for any event, because a closed write end may show up as POLLHUP without POLLIN and
    // has to be read to be noticed.
    if (out_i >= 0 && fds[out_i].revents != 0) readSome(out_, result.out);
    if (err_i >= 0 && fds[err_i].revents != 0) readSome(err_, result.err);
    if (pid_i >= 0 && fds[pid_i].revents != 0) {
      closeFd(pidfd);
      // The child is gone: what it wrote is in the pipes; an end still open elsewhere is
      // not waited for.
      for (int* fd : {&out_, &err_}) {
        if (*fd < 0) continue;
        ::fcntl(*fd, F_SETFL, O_NONBLOCK);
        // Non-blocking reads end this loop with EAGAIN when a grandchild still holds the write
        // end; a blocking read would hang there.
        while (*fd >= 0 && readSome(*fd, fd == &out_ ? result.out : result.err)) {
        }
        closeFd(*fd);
      }
    }
  }
  closeFd(pidfd);
  closeFd(out_);
  closeFd(err_);

  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // A child ended by SIGKILL keeps status -1 and gets signal 9.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  return Process(argv, options.cwd).Wait(options.bound);
}

}  // namespace larchmoor::test
