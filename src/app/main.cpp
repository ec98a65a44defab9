#include <stdlib.h>

#include <string_view>

#include "src/app/main.h"
#include "src/platform/programs.h"
#include "src/platform/signals.h"

namespace {

// The arguments the starter handed over in the environment ("" is none); set before main.
constinit char* handed = nullptr;

// Before any library's initialiser runs: libraries start threads from those, and a thread inherits
// the mask of the thread that starts it, so every one of them blocks the stop signals too; and a
// stop signal that comes this early is kept for the agent's stop in order. The handed arguments
// leave the environment here too, so that nothing the agent or a library starts inherits them.
void preInitialise(int, char**, char** envp) {
  quillpost::platform::HoldStopSignals();
  const std::string_view name = quillpost::platform::kHandedArgumentsVariable;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      handed = *e + name.size() + 1;
      break;
    }
  }
  ::unsetenv(quillpost::platform::kHandedArgumentsVariable);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const preInit)(int, char**, char**) = preInitialise;

}  // namespace

int main(int argc, char** argv) { return quillpost::app::Main(argc, argv, handed); }
