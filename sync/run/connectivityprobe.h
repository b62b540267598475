// Whether the network is there at all: a TCP connection to a known host, tried while a request
// keeps failing, so that the player can be told the connection is gone.
#pragma once

#include <QString>

#include <functional>

namespace ConnectivityProbe {

// hostPort is "host", "host:port", "[v6]:port" or a bare IPv6 address (port 80 by default).
// Waits at most 3 s, in short slices so that stopped() ends the wait early.
bool reachable(const QString &hostPort, const std::function<bool()> &stopped);

} // namespace ConnectivityProbe
