#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cmd/signals.hpp"

namespace larchmoor::cmd {
namespace {

sem_t g_arrived;

void onSignal(int) {
  const int saved = errno;
  sem_post(&g_arrived);  // async-signal-safe, unlike anything that locks
  errno = saved;
}

}  // namespace

void WaitForStopSignal() {
  sem_init(&g_arrived, 0, 0);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // The signal lands on whichever thread runs: restarting keeps the I/O threads' blocking
  // calls from failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // The handler stays installed after this returns: a signal during Stop only counts up.
  while (sem_wait(&g_arrived) != 0 && errno == EINTR) {
  }
}

void ExitAfterStop() {
  std::fflush(nullptr);
  _exit(0);
}

// Ignored rather than caught, so no handler ever runs on a thread in the middle of its work.
// A program started later would inherit the ignored signal across exec; the core starts none
// on these systems.
void IgnoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace larchmoor::cmd
