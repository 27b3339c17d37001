#pragma once

namespace larchmoor::test {

// A port on 127.0.0.1 that belongs to this process alone and on which nothing listens, for a
// server that must be told its port before it starts (the core's configuration, squid,
// openssl s_server) or for a dial that must be refused. The port lies outside the system's
// range of automatic ports, so no listener on port 0 and no outgoing connection of any process
// is ever given it, and in a block of ports that this process holds for its whole life, so no
// other test process running at the same time hands it out; it is handed out once per process.
// A test that can listen on port 0 and read the port back should do that instead. Thread-safe;
// throws std::runtime_error when no block is left.
unsigned short FreePort();

// Whether a TCP connection to 127.0.0.1:port is accepted by the system (not whether anything
// serves it); connects and closes at once, on an io_context of its own.
bool Accepts(unsigned short port);

}  // namespace larchmoor::test
