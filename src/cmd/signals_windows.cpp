#include <windows.h>

#include <cstdio>

#include "cmd/signals.hpp"

namespace larchmoor::cmd {
namespace {

// Manual-reset: once set it stays set for every later event.
HANDLE g_arrived = nullptr;

// For the events after which the system ends the process as soon as their handler returns,
// with a status of its own: the handler never returns. Stop runs in main, which then ends the
// process with status 0 (ExitAfterStop) while the handler still waits here; a Stop that
// outlives the system's patience is ended by the system all the same.
[[noreturn]] void holdUntilExit() {
  for (;;) ::Sleep(INFINITE);
}

// Runs on a thread the system creates for each event. A process that loads user32, as this one
// does, gets no logoff or shutdown event here (the session window below gets those); they are
// held all the same should a system deliver them.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(g_arrived);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(g_arrived);
      holdUntilExit();
    default:
      return FALSE;
  }
}

// The end of the user's session, as the system tells a process with windows: asked first
// (WM_QUERYENDSESSION, which never objects), then told (WM_ENDSESSION). Once told that the
// session ends, the process may be ended as soon as this returns, so it does not return.
LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam == FALSE) return 0;  // the session goes on after all
      ::SetEvent(g_arrived);
      holdUntilExit();
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// The session messages go to top-level windows only (a message-only window gets none), on the
// thread that made the window, which must be pumping messages: so a thread of its own, with a
// window that is never shown.
DWORD WINAPI runSessionWindow(void*) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = onSessionMessage;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"larchmoor-core session";
  if (::RegisterClassW(&window_class) == 0) return 1;
  HWND window = ::CreateWindowExW(0, window_class.lpszClassName, L"larchmoor-core", WS_OVERLAPPED,
                                  0, 0, 0, 0, nullptr, nullptr, window_class.hInstance, nullptr);
  if (window == nullptr) return 1;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  return 0;
}

}  // namespace

void WaitForStopSignal() {
  g_arrived = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_arrived == nullptr) {
    // Without an event there is no way to wait; keep the default handling, which ends the
    // process on the first event, rather than stop at once.
    ::Sleep(INFINITE);
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Without the window a logoff or shutdown ends the process without Stop, as before it.
  if (HANDLE thread = ::CreateThread(nullptr, 0, runSessionWindow, nullptr, 0, nullptr)) {
    ::CloseHandle(thread);
  }
  ::WaitForSingleObject(g_arrived, INFINITE);
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; nothing to change.
void IgnoreBrokenPipes() {}

void ExitAfterStop() {
  std::fflush(nullptr);
  // Every thread ends here and now, the handlers held above among them: no DLL is told and no
  // destructor runs, so nothing can wait on a thread that is gone or still busy.
  ::TerminateProcess(::GetCurrentProcess(), 0);
  ::ExitProcess(0);  // not reached: TerminateProcess does not return to its own process
}

}  // namespace larchmoor::cmd
