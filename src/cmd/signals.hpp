#pragma once

namespace larchmoor::cmd {

// Makes a write to a socket or pipe whose reader has gone fail with an error instead of ending
// the process (SIGPIPE elsewhere; Windows has no such signal). Called first thing in main: a
// relay's splice and standard output have no per-call way to refuse the signal, and a peer
// that resets a connection, or a front end that stops reading, must end only that stream.
void IgnoreBrokenPipes();

// Subscribes to the interrupt and the termination signal (on Windows the console's control
// events) and blocks until the first one arrives. Called once, after the work to be stopped
// has started: until then the system's default handling ends the process. The subscription
// lasts for the rest of the process, so a later signal is absorbed and changes nothing.
void WaitForStopSignal();

// Reports that stopping has finished. On Windows a closing console, a logoff or a shutdown
// holds the process open until this is called; elsewhere it does nothing.
void StopFinished();

}  // namespace larchmoor::cmd
