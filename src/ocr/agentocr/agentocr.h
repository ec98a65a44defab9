// The OCR engine behind the agent's interface for text recognition.
#pragma once

#include <memory>

#include "src/agent/agent.h"
#include "src/ocr/ocr.h"

namespace quillpost::ocr {

// The agent's view of `engine`: the same three operations, passed through.
std::unique_ptr<agent::OCREngine> ForAgent(std::unique_ptr<Engine> engine);

}  // namespace quillpost::ocr
