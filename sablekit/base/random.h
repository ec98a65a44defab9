// Bytes from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace sablekit::base {

// n random bytes. Aborts only if the system source is broken, which no caller could recover from.
std::string RandomBytes(std::size_t n);
// n random bytes as 2n lower-case hexadecimal characters.
std::string RandomHex(std::size_t n);

}  // namespace sablekit::base
