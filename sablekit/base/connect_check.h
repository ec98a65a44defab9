// The check every TCP connection the process opens passes before anything is sent on it. Every
// user of a computer can listen on a loopback port, so a server there may have changed hands
// since it was last trusted; the check the program installs at start asks who owns the socket at
// the other end. The HTTP client runs it on each new connection, the events socket after it
// connects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sablekit/base/error.h"

namespace sablekit::base {

// Both ends of a connection just made.
struct ConnectedEnds {
  std::string host;  // the host of the address called, as written there, without brackets
  std::string local_ip;
  std::uint16_t local_port = 0;
  std::string remote_ip;  // the address connected to (a proxy's, when one is used)
  std::uint16_t remote_port = 0;
};

// An error refuses the connection: nothing is sent on it, and the caller's error is this one.
using ConnectCheck = std::function<Result<void>(const ConnectedEnds&)>;

// Installs the process's check, replacing any earlier one; an empty check removes it. Safe to
// call while connections are being made.
void SetConnectCheck(ConnectCheck check);

// Runs the installed check; success when none is installed.
Result<void> CheckConnected(const ConnectedEnds& ends);

}  // namespace sablekit::base
