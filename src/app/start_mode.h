// Which of the program's start modes a process is in, decided before anything else happens.
#pragma once

#include <span>
#include <string>

namespace quillpost::app {

enum class StartMode {
  RenderChild,    // the PDF render child of a running agent
  MachineUpdate,  // one of the machine-wide updater's modes
  Agent,          // the tray agent (which may still hand over to a machine-wide copy)
};

// `renderVariable` is the render child variable's value (nullptr when unset); `args` are the
// arguments after the program name. The render child is recognised first, then the updater's
// modes by their first argument.
StartMode DetectStartMode(const char* renderVariable, std::span<const std::string> args);

}  // namespace quillpost::app
