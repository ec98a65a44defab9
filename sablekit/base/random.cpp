#include "sablekit/base/random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace sablekit::base {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

std::string RandomHex(std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string bytes = RandomBytes(n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace sablekit::base
