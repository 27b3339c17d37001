#pragma once

#include <chrono>

#include "base/asio.hpp"

// What differs between the platforms in opening upstream connections; one *_posix.cpp and one
// *_windows.cpp implement it.
namespace larchmoor::outbound {

// Turns TCP keep-alive on with the given period: the first probe after that much idle time,
// then one probe per period. Errors are ignored: keep-alive only helps find dead peers sooner.
void setKeepAlive(tcp::socket& socket, std::chrono::seconds period);

}  // namespace larchmoor::outbound
