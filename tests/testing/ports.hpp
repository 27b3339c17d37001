#pragma once

namespace larchmoor::test {

// A port on 127.0.0.1 on which nothing listens: the system gave it to a listener a moment
// ago, which is closed again. For a dial that must be refused, or a server to be started there.
unsigned short FreePort();

// Whether a TCP connection to 127.0.0.1:port is accepted by the system (not whether anything
// serves it); connects and closes at once, on an io_context of its own.
bool Accepts(unsigned short port);

}  // namespace larchmoor::test
