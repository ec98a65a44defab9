// The events connection as the socket a reply stream publishes on.
#pragma once

#include <memory>

#include "sablekit/events/conn.h"
#include "sablekit/sse/replier.h"

namespace sablekit::sse {

// A Socket that publishes through conn (JSON text sent as it is). It shares ownership of the
// connection, so a reply stream may outlive the link that made it.
std::shared_ptr<Socket> EventsSocket(std::shared_ptr<events::Conn> conn);

}  // namespace sablekit::sse
