// How the owners of sockets are read from the kernel's answers, for their tests and fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sablekit/base/error.h"
#include "src/platform/socket_owner.h"

namespace quillpost::platform {

// One datagram of the kernel's answer to socket-diagnostics request number `seq`: its sockets are
// added to `rows`. True once the answer is complete (the end of a dump; the one socket of an exact
// lookup, `dump` false); false when more datagrams follow. A refusal is an error carrying the
// kernel's errno; messages of other requests and malformed ones are skipped.
sablekit::base::Result<bool> ReadDiagAnswer(std::span<const std::byte> datagram, std::uint32_t seq, bool dump,
                                            std::vector<TCPRow>& rows);

}  // namespace quillpost::platform
