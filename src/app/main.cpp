#include "src/app/main.h"
#include "src/platform/signals.h"

namespace {

// Before any library's initialiser runs: libraries start threads from those, and a thread inherits
// the mask of the thread that starts it, so every one of them blocks the stop signals too; and a
// stop signal that comes this early is kept for the agent's stop in order.
void holdStopSignals(int, char**, char**) { quillpost::platform::HoldStopSignals(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const preInit)(int, char**, char**) = holdStopSignals;

}  // namespace

int main(int argc, char** argv) { return quillpost::app::Main(argc, argv); }
