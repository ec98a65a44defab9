// The process entry of the one executable.
#pragma once

namespace quillpost::app {

// Decides the start mode and runs it; returns the process's exit code.
int Main(int argc, char** argv);

}  // namespace quillpost::app
