// The render child for tests and benchmarks: without arguments it is what the agent is in its
// render mode; with one argument it misbehaves as named, so the parent's handling of each broken
// answer is tested against a real process.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/pdf/pdf.h"

// Fontconfig keeps its parsed configuration until the process ends; in sanitizer builds the
// child would report it as a leak on every exit that the parent does not pre-empt.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

void put(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) std::_Exit(1);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void length(std::uint32_t n) {
  const char b[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
  put(std::string_view(b, 4));
}

void item(std::string_view s) {
  length(static_cast<std::uint32_t>(s.size()));
  put(s);
}

void drainInput() {
  char buf[65536];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

std::string limit(int resource) {
  struct rlimit r {};
  ::getrlimit(resource, &r);
  return r.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(r.rlim_cur);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    auto code = quillpost::pdf::HelperMain();
    return code ? *code : 3;
  }
  std::string_view how = argv[1];
  if (how == "exit2") return 2;
  drainInput();
  if (how == "crash") {
    length(100);
    put("the first bytes of a page");
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  } else if (how == "spin") {
    volatile std::uint64_t spins = 0;
    for (;;) spins = spins + 1;
  } else if (how == "hang") {
    ::pause();
  } else if (how == "message4097") {
    length(0);
    item(std::string(4097, 'x'));
  } else if (how == "badlength") {
    length(0xFFFFFFFFu);
  } else if (how == "notpng") {
    item("this is not a PNG");
    length(0);
    length(0);
  } else if (how == "short") {
    length(100);
    put("ten bytes.");
  } else if (how == "longitem" || how == "longpage") {
    // One item that claims 512 MiB and carries it, in pieces; with a second argument, the number of
    // bytes written so far is kept in that file, which the parent's refusal stops. "longitem" is
    // all 'B's (a barcode text); "longpage" claims a byte less and starts as the PNG of a grey page
    // 100 rows high of the width asked for (its checksum left 0: the parent reads only the sizes).
    const std::uint32_t claim = how == "longitem" ? 512u << 20 : (512u << 20) - 1;
    length(claim);
    const std::string piece(64 * 1024, 'B');
    std::string head;
    if (how == "longpage") {
      const char* mode = std::getenv(quillpost::pdf::kHelperVariable);
      const char* comma = mode != nullptr ? std::strchr(mode, ',') : nullptr;
      const auto width = static_cast<std::uint32_t>(comma != nullptr ? std::atoi(comma + 1) : 0);
      head.assign("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
      for (std::uint32_t v : {width, 100u}) {
        for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>(v >> shift);
      }
      head += std::string("\x08\0\0\0\0\0\0\0\0", 9);  // 8-bit grey, the usual methods; the checksum
    }
    put(head);
    const int counter = argc > 2 ? ::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    std::uint64_t written = 4 + head.size();
    for (std::uint32_t left = claim - static_cast<std::uint32_t>(head.size()); left > 0;) {
      const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(piece.size()));
      put(std::string_view(piece).substr(0, n));
      left -= n;
      written += n;
      if (counter >= 0) {
        // Always the same width in place: a reader never sees it half written or empty.
        char count[21];
        std::snprintf(count, sizeof count, "%020llu", static_cast<unsigned long long>(written));
        (void)!::pwrite(counter, count, 20, 0);
      }
    }
    length(0);
    length(0);
  } else if (how == "manytexts") {
    for (int i = 0; i < 1025; ++i) item(std::string(1, 'B').append(std::to_string(i)));
    length(0);
    length(0);
  } else if (how == "twotexts") {
    item("one");
    item("two");
    length(0);
    length(0);
  } else if (how == "report") {
    // Limits, the mode variable and the descriptors it was given, as the outcome message.
    std::string fds;
    for (int fd = 0; fd < 64; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }
    const char* mode = std::getenv(quillpost::pdf::kHelperVariable);
    length(0);
    item("as=" + limit(RLIMIT_AS) + " cpu=" + limit(RLIMIT_CPU) + " nofile=" + limit(RLIMIT_NOFILE) +
         " mode=" + (mode ? mode : "") + " fds=" + fds);
  }
  return 0;
}
