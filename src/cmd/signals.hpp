#pragma once

namespace larchmoor::cmd {

// Makes a write to a socket or pipe whose reader has gone fail with an error instead of ending
// the process (SIGPIPE elsewhere; Windows has no such signal). Called first thing in main: a
// relay's splice and standard output have no per-call way to refuse the signal, and a peer
// that resets a connection, or a front end that stops reading, must end only that stream.
void IgnoreBrokenPipes();

// Subscribes to the interrupt and the termination signal (on Windows the console's control
// events, and the end of the user's session: a hidden top-level window of its own thread
// answers WM_QUERYENDSESSION, since a process that loads user32 gets no logoff or shutdown
// console event) and blocks until the first one arrives. Called once, after the work to be
// stopped has started: until then the system's default handling ends the process. The
// subscription lasts for the rest of the process, so a later signal is absorbed and changes
// nothing. A closing console or an ending session is held until ExitAfterStop ends the
// process: the system would end it, with a status of its own, as soon as it is let go.
void WaitForStopSignal();

// Ends the process at once with status 0, once stopping has finished: C streams are flushed,
// and then no destructor runs and no thread is joined, so work still in flight (a name lookup
// that the resolver holds) is abandoned rather than waited for. On Windows a console handler or
// the session window still holding the process ends with it, so none of them returns first.
[[noreturn]] void ExitAfterStop();

}  // namespace larchmoor::cmd
