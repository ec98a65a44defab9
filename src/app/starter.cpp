// The program users start. It blocks the stop signals (SIGINT, SIGTERM, SIGHUP) at its first step
// and runs the agent program beside it in its place. The blocked mask and any signal pending
// survive the exec, so a stop signal that comes while the dynamic loader maps the agent's many
// libraries, before any code of the agent can run, waits for the agent's catcher and the agent
// stops in order. It is linked statically and uses no library beyond the C library, so its own
// start has nothing to load.
//
// The arguments (pairing links carry codes) go to the agent in its environment, which only this
// user can read, and not in its command line, which every user can.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "src/app/exit_codes.h"
#include "src/platform/programs.h"

namespace {

// Puts argv[1...] after the arguments already handed over (by an agent that starts this program)
// in the variable the agent reads them from; each is its length in decimal, ':' and its bytes.
// Then wipes them from this process's own command line. False when memory runs out.
bool handArguments(int argc, char** argv) {
  if (argc <= 1) return true;
  const char* before = ::getenv(quillpost::platform::kHandedArgumentsVariable);
  const std::size_t beforeSize = before != nullptr ? ::strlen(before) : 0;
  // The sizes together are bounded by what exec takes, far from any overflow.
  std::size_t size = beforeSize + 1;
  for (int i = 1; i < argc; ++i) size += 21 + ::strlen(argv[i]);
  char* value = static_cast<char*>(::malloc(size));
  if (value == nullptr) return false;
  std::size_t at = 0;
  if (before != nullptr) {
    ::memcpy(value, before, beforeSize);
    at = beforeSize;
  }
  for (int i = 1; i < argc; ++i) {
    const std::size_t length = ::strlen(argv[i]);
    const int digits = std::snprintf(value + at, size - at, "%zu:", length);
    if (digits < 0) return false;
    at += static_cast<std::size_t>(digits);
    ::memcpy(value + at, argv[i], length);
    at += length;
  }
  value[at] = '\0';
  const bool set = ::setenv(quillpost::platform::kHandedArgumentsVariable, value, 1) == 0;
  ::free(value);
  if (!set) return false;
  for (int i = 1; i < argc; ++i) ::memset(argv[i], 0, ::strlen(argv[i]));
  argv[1] = nullptr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM}) sigaddset(&stop, sig);
  // A SIGHUP ignored at start (nohup) stays ignored by the agent; blocked, it would wait instead.
  struct sigaction hup {};
  if (::sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaddset(&stop, SIGHUP);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &stop, &before);

  // Which of them this program blocked: the agent gives those back to the programs it starts.
  unsigned long held = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&stop, sig) == 1 && sigismember(&before, sig) == 0) held |= 1UL << sig;
  }
  std::array<char, 32> heldText{};
  std::snprintf(heldText.data(), heldText.size(), "%lu", held);
  ::setenv(quillpost::platform::kStarterHeldVariable, heldText.data(), 1);

  // The agent program beside this one's file (not beside a link to it: /proc names the file).
  std::array<char, 4096> path{};
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  const char* why = nullptr;
  if (!handArguments(argc, argv)) {
    why = "out of memory";
  } else if (n <= 0) {
    why = "cannot find its own file";
  } else {
    std::string_view self(path.data(), static_cast<std::size_t>(n));
    const std::size_t slash = self.rfind('/');
    const std::string_view name = quillpost::platform::kAgentBinary;
    if (slash == std::string_view::npos || slash + 1 + name.size() >= path.size()) {
      why = "cannot find its own folder";
    } else {
      name.copy(path.data() + slash + 1, name.size());
      path[slash + 1 + name.size()] = '\0';
      ::execv(path.data(), argv);
      why = ::strerror(errno);
    }
  }
  std::fprintf(stderr, "quillpost: cannot start the agent program %s: %s\n", path.data(), why);
  return quillpost::app::kExitFailure;
}
