// The process entry of the one executable.
#pragma once

namespace quillpost::app {

// Decides the start mode and runs it; returns the process's exit code. `handed`: the arguments
// handed over outside the command line (see kHandedArgumentsVariable), nullptr for none; they come
// before argv's, and their text is wiped once read.
int Main(int argc, char** argv, char* handed);

}  // namespace quillpost::app
