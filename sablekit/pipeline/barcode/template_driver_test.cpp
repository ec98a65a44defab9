// The template driver on real pixels: symbols drawn by area coverage and scanned with damage,
// found by region search on the page or its transpose and accepted only when other row bands
// agree. Budgets run on a fake clock, so what is read never depends on machine load.
#include "sablekit/pipeline/barcode/template_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sablekit/pipeline/barcode/code128/code128_reader.h"
#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/pipeline/barcode/template/profile_measures.h"
#include "sablekit/pipeline/image/gray.h"
#include "testing/pages/pages.h"
#include "testing/symbols/fixtures.h"
#include "testing/symbols/library_symbols.h"
#include "testing/symbols/symbols.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;
namespace sym = qp_testing::symbols;
using std::chrono::milliseconds;

struct Found {
  std::string type;
  std::string text;
  double angle;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) { *os << f.type << " \"" << f.text << "\" at " << f.angle; }

std::vector<Found> found(const std::vector<Barcode>& list) {
  std::vector<Found> out;
  for (const Barcode& b : list) {
    EXPECT_TRUE(b.Stage.empty()) << b.String();
    out.push_back({b.Type, b.Text, b.Angle});
  }
  return out;
}

// A label printed with a little ink spread on a page, then scanned with damage.
Gray scannedLabel(const std::vector<double>& runs, double module, const sym::Damage& damage, int pageWidth = 500,
                  int pageHeight = 160, int x = 40, int y = 40) {
  sym::Print print;
  print.module = module;
  print.height = 40;
  print.offset = 0.3;
  print.inkSpread = 0.15;
  Gray page = pages::BlankGray(pageWidth, pageHeight);
  pages::Paste(page, sym::Draw(runs, print), x, y);
  return sym::Degrade(page, damage);
}

struct Driver {
  base::FakeClock clock;
  std::vector<std::pair<Barcode, base::MonoTime>> accepted;
  TemplateDriverEnv env;

  Driver() {
    env.clock = &clock;
    env.accepted = [this](const Barcode& b, base::MonoTime deadline) { accepted.push_back({b, deadline}); };
  }
  std::vector<Barcode> read(const Gray& g, const Formats& formats, const Rules* rules = nullptr) {
    return decodeTemplatesRules(env, Image(g), formats, milliseconds(500), milliseconds(150), rules);
  }
};

TEST(TemplateDriver, ReadsDamagedSymbolsTheLibraryMissesAtEveryAngle) {
  const Gray page = scannedLabel(sym::Code128Runs("QP-2026-0042"), 1.3, {0.8, 4, 75, 10});
  ASSERT_EQ(sym::LibraryRead(page, "Code128"), std::nullopt);
  struct Case {
    const char* name;
    Gray g;
    double angle;
  };
  for (const auto& c : std::vector<Case>{
           {"upright", page, 0},
           {"upside down", sym::Rotate180(page), 180},
           {"reading top to bottom", sym::Transpose(page), 270},
           {"reading bottom to top", sym::Transpose(sym::Rotate180(page)), 90},
       }) {
    Driver run;
    const auto got = found(run.read(c.g, {"QR", "Code128"}));
    ASSERT_FALSE(got.empty()) << c.name;
    for (const Found& f : got) EXPECT_EQ(f, (Found{"Code128", "QP-2026-0042", c.angle})) << c.name;
  }
}

TEST(TemplateDriver, Code39AndItsFullAsciiMapping) {
  struct Case {
    const char* printed;
    Formats formats;
    Found want;
  };
  for (const auto& c : std::vector<Case>{
           {"+H+E+L+L+O", {"Code39X"}, {"Code39Extended", "hello", 0}},
           {"+H+E+L+L+O", {"Code39"}, {"Code39Standard", "+H+E+L+L+O", 0}},
           {"A%X-42", {"Code39X"}, {"Code39Standard", "A%X-42", 0}},  // %X is not a full ASCII pair
       }) {
    const Gray page = scannedLabel(sym::Code39Runs(c.printed, 2.5), 1.6, {0.6, 3, 80, 3}, 600);
    Driver run;
    const auto got = found(run.read(page, c.formats));
    ASSERT_FALSE(got.empty()) << c.printed;
    for (const Found& f : got) EXPECT_EQ(f, c.want) << c.printed;
  }
}

TEST(TemplateDriver, OtherKindsAreNotLookedFor) {
  const Gray page = scannedLabel(sym::Code128Runs("QP-2026-0042"), 2, {0.5, 2, 0, 1});
  Driver run;
  EXPECT_TRUE(run.read(page, {"QR"}).empty());
  EXPECT_TRUE(run.read(page, {}).empty());
  EXPECT_TRUE(run.read(page, {"Code39"}).empty());  // a Code 128 symbol is not read as Code 39
}

TEST(TemplateDriver, AcceptedReadsBringTheDeadlineForward) {
  // Two labels, so that a search that went on after the first read would find the second.
  Gray page = pages::BlankGray(900, 320);
  sym::Print print;
  print.module = 1.4;
  print.height = 40;
  print.inkSpread = 0.15;
  pages::Paste(page, sym::Draw(sym::Code128Runs("INV-77813"), print), 40, 40);
  pages::Paste(page, sym::Draw(sym::Code128Runs("ORD-55501"), print), 420, 200);
  page = sym::Degrade(page, {0.7, 3, 80, 6});

  {
    Driver run;  // no rules: the search goes on for at most 100 ms after each read
    const auto list = run.read(page, {"Code128"});
    ASSERT_FALSE(run.accepted.empty());
    EXPECT_EQ(run.accepted.front().second, run.clock.Monotonic() + milliseconds(100));
    EXPECT_EQ(found(list), (std::vector<Found>{{"Code128", "INV-77813", 0}, {"Code128", "ORD-55501", 0}}));
  }
  {
    Driver run;  // the first read matches a rule: nothing after it
    auto rules = NewRules(std::vector<std::string>{"^(INV|ORD)-"}, {});
    ASSERT_NE(rules, nullptr);
    const auto list = run.read(page, {"Code128"}, rules.get());
    ASSERT_EQ(run.accepted.size(), 1u);
    EXPECT_EQ(run.accepted.front().second, run.clock.Monotonic());
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(rules->Match(list.front().Text));
  }
}

// Once a read is in, only regions scoring at least half the best one are still tried: a faint
// second label, read on its own, is passed over beside a strong one.
TEST(TemplateDriver, AfterAReadWeakRegionsAreSkipped) {
  // The region score counts pixels at strong left-right steps: fine bars have many, wide faint
  // bars few.
  sym::Print strong;
  strong.module = 1.4;
  strong.height = 60;
  sym::Print faint = strong;
  faint.module = 2.4;
  faint.height = 40;
  faint.ink = 195;
  Gray page = pages::BlankGray(1000, 320, 235);
  pages::Paste(page, sym::Draw(sym::Code128Runs("INV-77813"), strong), 40, 40);
  Gray alone = pages::BlankGray(1000, 320, 235);
  for (Gray* g : {&page, &alone}) pages::Paste(*g, sym::Draw(sym::Code128Runs("ORD-55501"), faint), 250, 200);
  // Faint: few of its pixels pass the page's gradient threshold, so its region scores low.
  page = sym::Degrade(page, {0.5, 2, 0, 3});
  alone = sym::Degrade(alone, {0.5, 2, 0, 3});

  // The faint label's region scores under half the strong one's.
  const std::vector<region> located = regions(page, 5);
  ASSERT_GE(located.size(), 2u);
  EXPECT_LT(2 * located[1].score, located[0].score);
  Driver single;
  EXPECT_EQ(found(single.read(alone, {"Code128"})), (std::vector<Found>{{"Code128", "ORD-55501", 0}}));
  Driver both;
  EXPECT_EQ(found(both.read(page, {"Code128"})), (std::vector<Found>{{"Code128", "INV-77813", 0}}));
}

TEST(TemplateDriver, ConfirmationNeedsOtherBands) {
  // The symbol fills only the top third of the region; the rest is paper.
  sym::Print print;
  print.module = 2;
  print.height = 10;
  print.quiet = 0;
  const Gray label = sym::Draw(sym::Code128Runs("QP-7781"), print);
  Gray g = pages::BlankGray(label.rect.Width() + 40, 60, 235);
  pages::Paste(g, label, 20, 10);
  const region r{0, g.rect.Width(), 10, 40, 1};
  const std::vector<double> p = profile(g, r.x0, r.x1, 10, 20);
  templateCache cache;
  parse read = decodeCode128(cache, p, Deadline::Unlimited(), kModeStandard);
  ASSERT_TRUE(read.ok) << read.info;
  ASSERT_EQ(read.text, "QP-7781");

  struct Case {
    const char* name;
    double margin;
    std::vector<int> fixed;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"confident and uncorrected", 1.5, {}, true},
           {"margin too small", 1.3, {}, false},
           {"corrected", 1.5, {2}, false},
       }) {
    parse x = read;
    x.margin = c.margin;
    x.fixed = c.fixed;
    EXPECT_EQ(confirmed(cache, g, r, false, x), c.want) << c.name;
  }

  // The full-height symbol is confirmed by every band whatever its margin.
  Gray tall = pages::BlankGray(label.rect.Width() + 40, 60, 235);
  for (int y = 10; y < 40; y += 10) pages::Paste(tall, label, 20, y);
  parse weak = read;
  weak.margin = 1.0;
  EXPECT_TRUE(confirmed(cache, tall, r, false, weak));
  // A region under 8 rows is confirmed by as many rows just above and below it.
  const region thin{r.x0, r.x1, 22, 28, 1};
  EXPECT_TRUE(confirmed(cache, tall, thin, false, weak));
  // A label exactly 6 rows high has only paper above and below.
  print.height = 6;
  Gray low = pages::BlankGray(label.rect.Width() + 40, 60, 235);
  pages::Paste(low, sym::Draw(sym::Code128Runs("QP-7781"), print), 20, 20);
  parse strong = read;
  strong.margin = 3;
  EXPECT_FALSE(confirmed(cache, low, {r.x0, r.x1, 20, 26, 1}, false, strong));
  EXPECT_TRUE(confirmed(cache, low, {r.x0, r.x1, 17, 29, 1}, false, strong));  // 12 rows: thirds
}

// The cascade with the template stages on a fake clock, as the page pipeline runs it.
struct Cascade {
  base::FakeClock clock;
  std::vector<base::MonoTime> deadlines;
  TemplateStages stages;

  Cascade() {
    stages = templateStagesOn(clock);
    stages.decodeTemplatesRules = [this](const Image& image, const Formats& formats, milliseconds budget,
                                         milliseconds upscale, const std::shared_ptr<const Rules>& rules,
                                         const std::vector<Barcode>&) {
      TemplateDriverEnv env;
      env.clock = &clock;
      env.accepted = [this](const Barcode&, base::MonoTime deadline) { deadlines.push_back(deadline); };
      return decodeTemplatesRules(env, image, formats, budget, upscale, rules.get());
    };
  }
  std::vector<Barcode> read(const Gray& g, const Formats& formats, std::shared_ptr<const Rules> rules = nullptr) {
    auto list = decodeBarcodesWith(stages, Image(g), formats, 0, Effort::Standard, std::move(rules));
    EXPECT_TRUE(list.has_value());
    return list.value_or(std::vector<Barcode>{});
  }
};

TEST(TemplateDriver, TheCascadeEndsWithTheTemplateStage) {
  const Gray page = scannedLabel(sym::Code128Runs("QP-2026-0042"), 1.2, {0.6, 4, 75, 8}, 560, 200, 60, 60);
  Cascade cascade;
  const auto list = cascade.read(sym::Transpose(page), {"QR", "Code128", "Code39"});
  ASSERT_FALSE(list.empty());
  for (const Barcode& b : list) {
    EXPECT_EQ(b.String(), "Code128:QP-2026-0042");
    EXPECT_EQ(b.Stage, "template");
    EXPECT_EQ(b.Angle, 270);
  }
}

// A page where nothing looks like bars has nothing for the linear kinds' retry and template
// readers: only a QR Code is still looked for. A page with an unread label goes through them all.
TEST(TemplateDriver, APageWithoutBarsSkipsTheLinearStages) {
  const Gray text = grayOf(pages::TextPage({.dpi = 150}));
  const Gray label = scannedLabel(sym::Code128Runs("QP-2026-0042"), 1.3, {0.8, 4, 75, 10});
  ASSERT_FALSE(barsOnPage(Image(text)));
  ASSERT_TRUE(barsOnPage(Image(label)));
  struct Case {
    const char* name;
    const Gray& page;
    Formats formats;
    std::vector<std::string> stages;
  };
  for (const auto& c : std::vector<Case>{
           {"text, Code 128", text, {"Code128", "Code39"}, {"zxing"}},
           {"text, Code 128 and QR", text, {"Code128", "QR"}, {"zxing", "retry"}},
           {"text, QR only", text, {"QR"}, {"zxing", "retry", "template"}},
           {"label", label, {"Code128"}, {"zxing", "retry", "template"}},
       }) {
    Cascade cascade;
    std::vector<std::string> entered;
    cascade.stages.entered = [&](std::string_view stage) { entered.emplace_back(stage); };
    cascade.read(c.page, c.formats);
    EXPECT_EQ(entered, c.stages) << c.name;
  }
}

TEST(TemplateDriver, DamagedStartRepairedTowardARule) {
  // Printed with start symbol A while the check symbol was computed for start B: no reader's
  // checksum holds until the start is repaired toward the rule's head "INV".
  std::vector<int> syms = sym::Code128ValuesB("INV-20260042");
  syms.front() = 103;
  std::vector<double> runs;
  for (int r : runs128(syms)) runs.push_back(r);
  const Gray page = scannedLabel(runs, 1.6, {0.5, 3, 85, 4}, 560, 200, 60, 60);
  ASSERT_EQ(sym::LibraryRead(page, "Code128"), std::nullopt);

  Cascade without;
  EXPECT_TRUE(without.read(page, {"Code128"}).empty());

  Cascade with;
  const auto list = with.read(page, {"Code128"}, NewRules(std::vector<std::string>{"^INV-\\d{8}$"}, {}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().String(), "Code128:INV-20260042");
  EXPECT_EQ(list.front().Stage, "template");
  // The rule match ended the search at once.
  EXPECT_EQ(with.deadlines, std::vector<base::MonoTime>{with.clock.Monotonic()});
}

TEST(TemplateDriver, BandVoteOutvotesOneWrongSymbol) {
  sym::Print print;
  print.module = 2;
  print.height = 45;
  print.quiet = 20;
  const Gray g = sym::Degrade(sym::Draw(sym::Code128Runs("QP-7781-2026"), print), {0.5, 2, 0, 3});
  const region r{0, g.rect.Width(), print.quiet, print.quiet + print.height, 1};
  templateCache cache;
  const parse good = decodeCode128(cache, profile(g, r.x0, r.x1, r.y0, r.y1), Deadline::Unlimited(), kModeStandard);
  ASSERT_TRUE(good.ok) << good.info;

  // The same read with one data symbol misread, as a smudge across the whole height would leave it.
  parse wrong = good;
  wrong.syms[4] = (wrong.syms[4] + 7) % 95;
  wrong.text = decodeText(wrong.syms).value_or("");
  wrong.ok = false;
  wrong.info = "checksum";
  ASSERT_FALSE(checksumOK(wrong.syms));

  const parse voted = vote(cache, g, r, false, wrong);
  EXPECT_TRUE(voted.ok);
  EXPECT_TRUE(voted.voted);
  EXPECT_EQ(voted.text, "QP-7781-2026");
  EXPECT_EQ(voted.syms, good.syms);
  EXPECT_EQ(voted.info, "VOTED 6 reads support 1.00 | checksum");  // every band read every symbol

  // Too few rows for six bands, or a reversed walk over an upright symbol: the read stays as it is.
  const region low{r.x0, r.x1, r.y0, r.y0 + 11, 1};
  EXPECT_FALSE(vote(cache, g, low, false, wrong).ok);
  EXPECT_FALSE(vote(cache, g, r, true, wrong).ok);
}

// A clock that moves on by one millisecond every time it is read, so a budget runs out after a
// known number of deadline tests.
class TickingClock final : public base::Clock {
 public:
  base::WallTime Now() const override { return base::WallTime{} + base::Duration(ticks_.load()); }
  base::MonoTime Monotonic() const override {
    return base::MonoTime{} + std::chrono::milliseconds(ticks_.fetch_add(1) + 1);
  }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()>) override { return nullptr; }

 private:
  mutable std::atomic<std::int64_t> ticks_{0};
};

TEST(TemplateDriver, NothingStartsOnceTheBudgetIsSpent) {
  const Gray page = scannedLabel(sym::Code128Runs("QP-2026-0042"), 2, {0.5, 2, 0, 1});
  TickingClock clock;
  TemplateDriverEnv env;
  env.clock = &clock;
  EXPECT_TRUE(decodeTemplatesRules(env, Image(page), {"Code128"}, milliseconds(0), milliseconds(0), nullptr).empty());
  EXPECT_FALSE(
      decodeTemplatesRules(env, Image(page), {"Code128"}, milliseconds(100000), milliseconds(0), nullptr).empty());
}

TEST(TemplateDriver, ShrinkAndTranspose) {
  Gray g = NewGray(4, 2);
  const std::uint8_t px[] = {0, 100, 200, 40, 10, 110, 210, 50};
  std::copy(std::begin(px), std::end(px), g.pix.begin());

  const Gray half = shrinkGray(g, 2);
  ASSERT_EQ(half.rect, (Rect{0, 0, 2, 1}));
  EXPECT_EQ(half.At(0, 0), 55);   // (0 + 100 + 10 + 110) / 4
  EXPECT_EQ(half.At(1, 0), 125);  // (200 + 40 + 210 + 50) / 4

  const Gray same = shrinkGray(g, 4);
  EXPECT_EQ(same.rect, g.rect);
  EXPECT_TRUE(std::equal(same.pix.begin(), same.pix.end(), g.pix.begin()));

  // A non-integer scale keeps a flat grey flat (the weights add up to one).
  const Gray flat = shrinkGray(pages::BlankGray(2000, 2000, 173), 1700);
  ASSERT_EQ(flat.rect, (Rect{0, 0, 1700, 1700}));
  EXPECT_TRUE(std::all_of(flat.pix.begin(), flat.pix.end(), [](std::uint8_t v) { return v == 173; }));

  const Gray t = transposeGray(g);
  ASSERT_EQ(t.rect, (Rect{0, 0, 2, 4}));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(t.At(y, x), g.At(x, y));
  }
}

// Symbols of other symbologies, and Code 128 labels at 1 px per module, that the readers once
// walked to checksum-valid texts nobody printed. Each case is one that did, with the budget a
// page gets; none may give a read other than the printed text.
TEST(TemplateDriver, NoInventedReads) {
  using F = ZXing::BarcodeFormat;
  struct Case {
    F format;
    const char* text;
    double module, blur;
    unsigned seed;
  };
  for (const auto& c : std::vector<Case>{
           {F::ITF, "12345678", 1.0, 0.8, 2},          // was read as Code 128 "8537667860"
           {F::ITF, "0042004200", 1.0, 0.4, 1},        // "5971469396"
           {F::EAN13, "590123412345", 1.0, 0.4, 2},    // "Q=79852944"
           {F::EAN13, "590123412345", 2.0, 0.8, 1},    // "Q,@WOe"
           {F::Codabar, "A40156B", 1.5, 0.4, 1},       // "d#]2j,:k"
           {F::Codabar, "A40156B", 2.6, 0.4, 2},       // 22 digits
           {F::Code39, "AB12", 1.2, 0.4, 1},           // "9194559699"
           {F::EAN8, "9638507", 1.2, 0.4, 1},          // "644848"
           {F::Code128, "QP-2026-0042", 1.0, 1.2, 1},  // "b827720267782778813"
           {F::Code128, "ORD-55501", 1.0, 0.8, 2},     // "jb_C@[1jT"
       }) {
    sym::Print print;
    print.module = c.module;
    print.height = 40;
    print.offset = 0.3 * c.seed;
    print.inkSpread = 0.1 * c.seed;
    const Gray label = sym::Draw(sym::LinearRuns(c.format, c.text), print);
    Gray page = pages::BlankGray(label.rect.Width() + 80, 160);
    pages::Paste(page, label, 40, 40);
    page = sym::Degrade(page, {c.blur, 3.0 * c.seed, c.seed == 2 ? 70 : 0, c.seed});
    TickingClock clock;
    TemplateDriverEnv env;
    env.clock = &clock;
    for (const Barcode& b :
         decodeTemplatesRules(env, Image(page), {"Code128", "Code39"}, milliseconds(500), milliseconds(0), nullptr)) {
      const bool printed = b.Text == c.text && ((c.format == F::Code128 && b.Type == "Code128") ||
                                                (c.format == F::Code39 && b.Type == "Code39Standard"));
      EXPECT_TRUE(printed) << c.text << " at " << c.module << " px per module read as " << b.String();
    }
  }
}

// A label at 1.5 px per module that the correlation model walks with one symbol too few: every
// row band reads the same checksum-valid text, and a vote over the bands arrives at it too.
// Neither the bands' agreement nor the vote is evidence of what was printed; the edges the
// wrong walk leaves unexplained are, and the read is refused however it was reached.
TEST(TemplateDriver, BandsAgreeingOnAWrongTextAreRefused) {
  const auto image = sym::SweepImageNamed("Code128 \"QP-2026-0042\" at 1.5 px/module, blur 0.8, light noise");
  ASSERT_TRUE(image.has_value());
  const Gray& g = image->page;
  templateCache cache;
  struct Wrong {
    region r;
    bool rev;
    std::vector<double> p;
    parse read;
  };
  std::optional<Wrong> wrong;
  for (const region& found : regions(g, 5)) {
    const region grown = extendRows(g, found);
    const std::vector<double> fwd = profile(g, grown.x0, grown.x1, grown.y0, grown.y1);
    for (bool rev : {false, true}) {
      const std::vector<double> p = rev ? reversed(fwd) : fwd;
      for (int mode : {kModeStandard, kModeExtended}) {
        parse read = decodeCode128(cache, p, Deadline::Unlimited(), mode);
        if (!read.ok) continue;
        if (read.text == "QP-2026-0042") {
          EXPECT_TRUE(plausible(read, p)) << read.info;
        } else if (!wrong) {
          wrong = Wrong{grown, rev, p, read};
        }
      }
    }
  }
  ASSERT_TRUE(wrong.has_value()) << "the reader no longer reaches the wrong text";
  const auto& [r, rev, p, read] = *wrong;
  EXPECT_TRUE(rev);  // the label walked backwards
  EXPECT_EQ(read.text, "CjC1(.x&1(#");
  EXPECT_TRUE(confirmed(cache, g, r, rev, read));  // the bands agree
  EXPECT_GE(strayEdges(p, read), 4);
  EXPECT_FALSE(plausible(read, p));

  // The same walk with one symbol misread fails its checksum; the bands outvote the misread symbol
  // and agree, symbol by symbol, on the wrong text.
  parse broken = read;
  broken.syms[3] = (broken.syms[3] + 5) % 95;
  broken.ok = false;
  ASSERT_FALSE(checksumOK(broken.syms));
  const parse voted = vote(cache, g, r, rev, broken);
  ASSERT_TRUE(voted.voted) << voted.info;
  EXPECT_EQ(voted.text, "CjC1(.x&1(#");
  EXPECT_TRUE(confirmed(cache, g, r, rev, voted));
  EXPECT_FALSE(plausible(voted, p));

  // Through the driver, with no deadline to stop it early: nothing but the printed text.
  TickingClock clock;
  TemplateDriverEnv env;
  env.clock = &clock;
  for (const Barcode& b :
       decodeTemplatesRules(env, Image(g), {"Code128"}, milliseconds(1'000'000), milliseconds(0), nullptr)) {
    EXPECT_EQ(b.Text, "QP-2026-0042");
  }
}

TEST(TemplateDriver, LargePagesAreSearchedShrunkAndReadAtFullResolution) {
  // 1.6 px per module on a 2400 × 2000 page: the shrunk copy (1700 wide) has 1.13 px per module,
  // where symbols that differ in one module look alike; the read is made on the page itself.
  sym::Print print;
  print.module = 1.6;
  print.height = 40;
  print.offset = 0.3;
  print.inkSpread = 0.15;
  const Gray label = sym::Draw(sym::Code128Runs("QP-7781-2026"), print);
  Gray page = pages::BlankGray(2400, 2000);
  pages::Paste(page, label, 900, 1300);
  page = sym::Degrade(page, {0.6, 3, 0, 4});
  for (bool turned : {false, true}) {
    const Gray g = turned ? sym::Transpose(page) : page;
    Driver run;
    std::vector<Rect> asked;
    run.env.taken = [&](const Rect& area) {
      asked.push_back(area);
      return AreaHolds::nothing;
    };
    const auto got = found(run.read(g, {"Code128"}));
    ASSERT_FALSE(got.empty()) << turned;
    for (const Found& f : got) EXPECT_EQ(f, (Found{"Code128", "QP-7781-2026", turned ? 270.0 : 0.0}));
    // The area asked about is the label's, in the page's own coordinates.
    ASSERT_FALSE(asked.empty());
    const int cx = 900 + label.rect.Width() / 2, cy = 1300 + label.rect.Height() / 2;
    const Rect& a = asked.front();
    EXPECT_TRUE(turned ? (cy >= a.x0 && cy < a.x1 && cx >= a.y0 && cx < a.y1)
                       : (cx >= a.x0 && cx < a.x1 && cy >= a.y0 && cy < a.y1))
        << a.x0 << "," << a.y0 << " " << a.x1 << "," << a.y1;
  }
}

// The page is searched shrunk to 1700 px only when both its sides are over 1700 px; a long
// receipt or a wide label sheet is searched at full size. (Reads are made at full resolution
// either way, so what shows is the working image, which the upscale retry is handed transposed.)
TEST(TemplateDriver, OnlyPagesLargeBothWaysAreShrunk) {
  sym::Print print;
  print.module = 2;
  print.height = 50;
  // A symbol of a kind nobody asked for: a bar-like region that gives no read, so the retry runs.
  const Gray itf = sym::Draw(sym::LinearRuns(ZXing::BarcodeFormat::ITF, "12345678"), print);
  struct Case {
    int width, height;
    Rect searched;  // the transposed working image
  };
  for (const auto& c : std::vector<Case>{
           {2000, 1500, Rect{0, 0, 1500, 2000}},
           {1500, 2000, Rect{0, 0, 2000, 1500}},
           {2600, 1700, Rect{0, 0, 1700, 2600}},
           {2000, 2000, Rect{0, 0, 1700, 1700}},
           {2550, 3300, Rect{0, 0, 2200, 1700}},
       }) {
    Gray page = pages::BlankGray(c.width, c.height);
    pages::Paste(page, itf, 300, 300);
    Driver run;
    std::optional<Rect> searched;
    run.env.upscaleRetry = [&](const Gray&, const Gray& transposed, std::span<const templateCand>, milliseconds) {
      searched = transposed.rect;
      return std::vector<Barcode>{};
    };
    EXPECT_TRUE(run.read(page, {"Code128"}).empty());
    ASSERT_TRUE(searched.has_value()) << c.width << " x " << c.height;
    EXPECT_EQ(*searched, c.searched) << c.width << " x " << c.height;
  }
}

// Another row band agrees with a read when a trial print model reads the same symbols: one symbol
// may differ in a read of 8 or more symbols none of which was corrected, none otherwise; the
// read's own model is tried first, then every blur with every ink spread of the table.
TEST(TemplateDriver, AgreementToleranceAndTrials) {
  sym::Print print;
  print.module = 2;
  print.height = 30;
  print.quiet = 20;
  print.inkSpread = 0.3;
  auto readOf = [&](const char* text) {
    const Gray g = sym::Degrade(sym::Draw(sym::Code128Runs(text), print), {0.5, 2, 0, 3});
    const std::vector<double> p = profile(g, 0, g.rect.Width(), print.quiet, print.quiet + print.height);
    templateCache cache;
    parse read = decodeCode128(cache, p, Deadline::Unlimited(), kModeStandard);
    EXPECT_TRUE(read.ok) << text << ": " << read.info;
    return std::pair{p, read};
  };
  const auto [longP, longRead] = readOf("QP-7781-2026");  // 13 symbols with start and check
  const auto [shortP, shortRead] = readOf("QP-7");        // 6
  ASSERT_GE(longRead.syms.size(), 8u);
  ASSERT_LT(shortRead.syms.size(), 8u);
  auto changed = [](parse r, std::vector<int> at) {
    for (int i : at) r.syms[i] = (r.syms[i] + 7) % 95;
    return r;
  };
  auto withModel = [](parse r, double blur, double spread) {
    r.sig = blur;
    r.dil = spread;
    return r;
  };
  auto fixedAt = [](parse r, std::vector<int> at) {
    r.fixed = std::move(at);
    return r;
  };
  struct Case {
    const char* name;
    std::span<const double> p;
    parse read;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"the same symbols", longP, longRead, true},
           {"one symbol differs in 13", longP, changed(longRead, {4}), true},
           {"two symbols differ", longP, changed(longRead, {4, 7}), false},
           {"one differs in a read with a corrected symbol", longP, fixedAt(changed(longRead, {4}), {1}), false},
           {"the corrected symbol itself differs", longP, fixedAt(changed(longRead, {4}), {4}), true},
           {"one differs in 6", shortP, changed(shortRead, {2}), false},
           {"short and the same", shortP, shortRead, true},
           {"the read's own model is far off: a trial model reads it", longP, withModel(longRead, 1.6, -1.2), true},
       }) {
    templateCache cache;
    EXPECT_EQ(agrees(cache, c.p, c.read), c.want) << c.name;
  }
}

// The vote replaces a read by the symbol-wise majority of six row bands only when that majority
// has at least 60 % support. Here the read's start symbol was misread, and the label's bottom
// rows are those of another symbol of the same width: where two thirds of the rows agree the
// vote restores the label's text, but where the bands split half and half no text is pieced
// together from them, although the bands that read the label whole still win every tie.
TEST(TemplateDriver, VoteNeedsSixtyPercentSupport) {
  sym::Print print;
  print.module = 2;
  print.quiet = 20;
  const int height = 48;
  auto stacked = [&](const char* other, int otherRows) {
    print.height = height;
    Gray g = sym::Draw(sym::Code128Runs("QP-7781-2026"), print);
    sym::Print bottom = print;
    bottom.height = otherRows;
    bottom.quiet = 0;
    pages::Paste(g, sym::Draw(sym::Code128Runs(other), bottom), print.quiet, print.quiet + height - otherRows);
    return sym::Degrade(g, {0.5, 2, 0, 3});
  };
  struct Case {
    const char* name;
    Gray g;
    const char* want;  // the vote's diagnostic, or none
  };
  for (const auto& c : std::vector<Case>{
           {"one digit smudged in the bottom third", stacked("QP-7781-2029", height / 3), "VOTED 6 reads support 0.95"},
           {"another label in the bottom third", stacked("ABCDEFGHIJK", height / 3), "VOTED 6 reads support 0.69"},
           {"another label in the bottom half", stacked("ABCDEFGHIJK", height / 2), nullptr},
       }) {
    const region r{0, c.g.rect.Width(), print.quiet, print.quiet + height, 1};
    templateCache cache;
    parse read =
        decodeCode128(cache, profile(c.g, r.x0, r.x1, r.y0, r.y0 + height / 3), Deadline::Unlimited(), kModeStandard);
    ASSERT_EQ(read.text, "QP-7781-2026") << c.name << ": " << read.info;
    read.syms[0] = kCode128StartA;  // printed with start B
    read.ok = false;
    ASSERT_FALSE(checksumOK(read.syms));
    const parse voted = vote(cache, c.g, r, false, read);
    EXPECT_EQ(voted.voted, c.want != nullptr) << c.name << ": " << voted.info;
    if (c.want == nullptr) continue;
    EXPECT_EQ(voted.text, "QP-7781-2026") << c.name;
    EXPECT_EQ(voted.info.substr(0, voted.info.find(" |")), c.want) << c.name;
  }
}

TEST(TemplateDriver, NoReadWhereAnotherSymbolWasRead) {
  const Gray page = scannedLabel(sym::Code128Runs("QP-2026-0042"), 1.3, {0.8, 4, 75, 10});
  for (AreaHolds holds : {AreaHolds::otherSymbol, AreaHolds::earlierRead}) {
    Driver run;
    int asked = 0;
    run.env.taken = [&](const Rect&) {
      ++asked;
      return holds;
    };
    int retried = 0;
    run.env.upscaleRetry = [&](const Gray&, const Gray&, std::span<const templateCand>, milliseconds) {
      ++retried;
      return std::vector<Barcode>{};
    };
    EXPECT_TRUE(run.read(page, {"Code128"}).empty());
    EXPECT_GT(asked, 0);
    if (holds == AreaHolds::otherSymbol) {
      // Another symbology misread: no read, so the search and the upscale retry go on.
      EXPECT_TRUE(run.accepted.empty());
      EXPECT_EQ(retried, 1);
    } else {
      // A repeat of an earlier stage's read is a read: the search ends 100 ms later and the
      // page is not searched again enlarged.
      ASSERT_EQ(run.accepted.size(), 1u);
      EXPECT_EQ(run.accepted.front().first.Text, "QP-2026-0042");
      EXPECT_EQ(run.accepted.front().second, run.clock.Monotonic() + milliseconds(100));
      EXPECT_EQ(retried, 0);
    }
  }
}

TEST(TemplateDriver, OtherSymbologiesAreLocated) {
  Gray page = pages::BlankGray(700, 300);
  sym::Print print;
  print.module = 2;
  print.height = 50;
  const Gray itf = sym::Draw(sym::LinearRuns(ZXing::BarcodeFormat::ITF, "12345678"), print);
  pages::Paste(page, itf, 100, 100);
  const Gray code128 = sym::Draw(sym::Code128Runs("QP-42"), print);
  pages::Paste(page, code128, 450, 100);
  auto boxes = otherSymbolBoxes(Image(page), {"Code128", "QR"});
  ASSERT_TRUE(boxes.has_value());
  ASSERT_EQ(boxes->size(), 1u);  // the ITF symbol; Code 128 is a wanted kind
  const Rect& b = boxes->front();
  EXPECT_GE(b.x0, 100);
  EXPECT_LE(b.x1, 100 + itf.rect.Width() + 1);
  // Everything the wanted kinds cover is left out.
  EXPECT_TRUE(otherSymbolBoxes(Image(pages::BlankGray(300, 200)), {"Code128"})->empty());
}

}  // namespace
}  // namespace sablekit::pipeline
