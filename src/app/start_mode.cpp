#include "src/app/start_mode.h"

namespace quillpost::app {

StartMode DetectStartMode(const char* renderVariable, std::span<const std::string> args) {
  if (renderVariable != nullptr && renderVariable[0] != '\0') return StartMode::RenderChild;
  if (args.empty()) return StartMode::Agent;
  const std::string& first = args[0];
  if (first.starts_with("--machine-update-setup=") || first == "--machine-update") return StartMode::MachineUpdate;
  // The apply mode needs exactly its package path and session list; anything else is a normal start.
  if (first == "--machine-update-apply" && args.size() == 3) return StartMode::MachineUpdate;
  return StartMode::Agent;
}

}  // namespace quillpost::app
