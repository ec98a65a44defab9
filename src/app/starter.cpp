// The program users start. It blocks the stop signals (SIGINT, SIGTERM, SIGHUP) at its first step
// and runs the agent program beside it in its place. The blocked mask and any signal pending
// survive the exec, so a stop signal that comes while the dynamic loader maps the agent's many
// libraries, before any code of the agent can run, waits for the agent's catcher and the agent
// stops in order. It is linked statically and uses no library beyond the C library, so its own
// start has nothing to load.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "src/app/exit_codes.h"
#include "src/platform/programs.h"

int main(int, char** argv) {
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
  if (n <= 0) {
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
