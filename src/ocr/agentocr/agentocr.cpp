/*
 * Adapts an ocr Engine to the agent's OCREngine interface. An anonymous class owns the engine and
 * forwards Available, Orientation and Recognize to it, returning each result unchanged; ForAgent
 * builds it.
 */
#include "src/ocr/agentocr/agentocr.h"

#include <string>
#include <utility>

namespace quillpost::ocr {

namespace {

class AgentOCR final : public agent::OCREngine {
 public:
  explicit AgentOCR(std::unique_ptr<Engine> e) : engine_(std::move(e)) {}

  base::Result<void> Available(const base::Context& ctx) override { return engine_->Available(ctx); }
  base::Result<int> Orientation(const pipeline::Image& page) override { return engine_->Orientation(page); }
  base::Result<std::string> Recognize(const pipeline::Image& page) override { return engine_->Recognize(page); }

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace

std::unique_ptr<agent::OCREngine> ForAgent(std::unique_ptr<Engine> engine) {
  return std::make_unique<AgentOCR>(std::move(engine));
}

}  // namespace quillpost::ocr
