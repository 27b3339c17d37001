#pragma once

#include "base/asio.hpp"

namespace larchmoor {

// Sets the options that every listening socket of the core takes between open and bind. On
// Unix that is SO_REUSEADDR, so that a restarted core binds at once although connections of
// its last run wait in TIME_WAIT. On Windows it is SO_EXCLUSIVEADDRUSE instead: SO_REUSEADDR
// there lets a second socket bind a port that is already listening, so a taken port would not
// fail the bind, and without exclusive use another program could take over one of ours.
void SetListenerOptions(tcp::acceptor& acceptor, error_code& ec);

}  // namespace larchmoor
