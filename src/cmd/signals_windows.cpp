#include <windows.h>

#include "cmd/signals.hpp"

namespace larchmoor::cmd {
namespace {

// Both manual-reset: once set they stay set for every later event.
HANDLE g_arrived = nullptr;
HANDLE g_finished = nullptr;

// Runs on a thread the system creates for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(g_arrived);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(g_arrived);
      // The system ends the process as soon as this handler returns, so it returns only
      // once the system proxy has been restored and the log closed.
      WaitForSingleObject(g_finished, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void WaitForStopSignal() {
  g_arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_arrived == nullptr || g_finished == nullptr) {
    // Without events there is no way to wait; keep the default handling, which ends the
    // process on the first event, rather than stop at once.
    Sleep(INFINITE);
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  WaitForSingleObject(g_arrived, INFINITE);
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; nothing to change.
void IgnoreBrokenPipes() {}

void StopFinished() {
  if (g_finished != nullptr) SetEvent(g_finished);
}

}  // namespace larchmoor::cmd
