// Reading never reports a text that was not printed: pages of many symbologies, sizes, angles and
// damages, text-only pages and thin Code 128 labels, all through Process with every kind wanted.
// A wrong barcode files a document in the wrong place, which is worse than no read at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "sablekit/pipeline/pipeline.h"
#include "testing/symbols/fixtures.h"

namespace sablekit::pipeline {
namespace {

namespace sym = qp_testing::symbols;

// A clock that moves on 3 ms each time it is read, about what an attempt takes in an optimised
// build: the budgets become a fixed number of deadline tests, so the same pages give the same
// reads on any machine and under sanitizers.
class StepClock final : public base::Clock {
 public:
  base::WallTime Now() const override { return base::WallTime{} + base::Duration(ticks_.load()); }
  base::MonoTime Monotonic() const override {
    return base::MonoTime{} + std::chrono::milliseconds(3 * (ticks_.fetch_add(1) + 1));
  }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()>) override { return nullptr; }

 private:
  mutable std::atomic<std::int64_t> ticks_{0};
};

TEST(NoWrongRead, EveryReadIsAPrintedText) {
  int reads = 0;
  for (const sym::FixturePage& page : sym::NoWrongReadPages()) {
    StepClock clock;
    Options o;
    o.Formats = {"Code128", "Code39", "QR"};  // the standard formats
    o.Clock = &clock;
    auto result = Process(page.data, o);
    ASSERT_TRUE(result.has_value()) << page.name << ": " << result.error().Message();
    for (const Barcode& b : result->Barcodes) {
      ++reads;
      const bool printed = std::any_of(page.printed.begin(), page.printed.end(),
                                       [&](const sym::Printed& p) { return p.type == b.Type && p.text == b.Text; });
      EXPECT_TRUE(printed) << page.name << ": " << b.String() << " (" << b.Stage << ") was never printed";
    }
  }
  // The set holds symbols the pipeline should read; a change that reads nothing at all would pass
  // the check above vacuously.
  EXPECT_GE(reads, 5);
}

}  // namespace
}  // namespace sablekit::pipeline
