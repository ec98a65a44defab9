#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "testing/pages/pages.h"
#include "testing/symbols/library_symbols.h"

namespace sablekit::pipeline {
namespace {

using qp_testing::symbols::GrayImage;
using qp_testing::symbols::Symbol;
using qp_testing::symbols::SymbolPage;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ZXing::BarcodeFormat;
namespace pages = qp_testing::pages;

constexpr char kVIN[] = "1M8GDM9AXKP042788";

// Template stages that record how they were called and answer with a fixed list.
struct FakeStages {
  struct TemplateCall {
    Formats formats;
    milliseconds budget, upscale;
    const Rules* rules;
    int imageWidth;
    std::vector<Barcode> found;
  };
  std::vector<Barcode> templateAnswer;
  std::vector<TemplateCall> templateCalls;
  std::vector<std::string> entered;
  int verifyCalls = 0;

  TemplateStages stages() {
    return TemplateStages{
        .decodeTemplatesRules =
            [this](const Image& image, const Formats& formats, milliseconds budget, milliseconds upscale,
                   const std::shared_ptr<const Rules>& rules, const std::vector<Barcode>& found) {
              templateCalls.push_back({formats, budget, upscale, rules.get(), Bounds(image).Width(), found});
              return templateAnswer;
            },
        .verifyCode128 =
            [this](const Image&, std::vector<Barcode> list) {
              ++verifyCalls;
              return list;
            },
        .entered = [this](std::string_view stage) { entered.emplace_back(stage); },
    };
  }
};

Barcode record(std::string type, std::string text) { return Barcode{.Type = std::move(type), .Text = std::move(text)}; }

std::vector<std::string> strings(const std::vector<Barcode>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.String() + "@" + b.Stage);
  return out;
}

TEST(Cascade, EmptyFormatsReadNothing) {
  FakeStages fake;
  auto list = decodeBarcodesWith(fake.stages(), SymbolPage(Symbol(BarcodeFormat::QRCode, "X"), 6), {}, 0,
                                 Effort::Standard, nullptr);
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_THAT(fake.entered, IsEmpty());
}

TEST(Cascade, CleanSymbolStopsAtTheLibrary) {
  FakeStages fake;
  auto list = decodeBarcodesWith(fake.stages(), SymbolPage(Symbol(BarcodeFormat::QRCode, "QR-ONLY"), 6), {"QR"}, 0,
                                 Effort::Standard, nullptr);
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(strings(*list), ElementsAre("QR:QR-ONLY@zxing"));
  EXPECT_THAT(fake.entered, ElementsAre("zxing"));
  EXPECT_EQ(fake.verifyCalls, 1);
  EXPECT_THAT(fake.templateCalls, IsEmpty());
}

TEST(Cascade, NothingFoundRunsEveryStageWithTheEffortsBudgets) {
  struct Case {
    Effort effort;
    milliseconds budget, upscale;
  };
  const Case cases[] = {
      {Effort::Standard, milliseconds(500), milliseconds(150)},
      {Effort::Fast, milliseconds(250), milliseconds(0)},
      {Effort::Thorough, milliseconds(1000), milliseconds(300)},
      {static_cast<Effort>(7), milliseconds(500), milliseconds(150)},
  };
  auto rules = NewRules(std::vector<std::string>{"^INV"}, {});
  for (const auto& c : cases) {
    FakeStages fake;
    fake.templateAnswer = {record("Code39Standard", "FOUND")};
    const Formats formats = {"Code128", "Code39"};
    auto list = decodeBarcodesWith(fake.stages(), pages::GrayCanvas(400, 300), formats, 0, c.effort, rules);
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(strings(*list), ElementsAre("Code39Standard:FOUND@template"));
    EXPECT_THAT(fake.entered, ElementsAre("zxing", "retry", "template"));
    ASSERT_EQ(fake.templateCalls.size(), 1u);
    EXPECT_EQ(fake.templateCalls[0].formats, formats);
    EXPECT_EQ(fake.templateCalls[0].budget, c.budget) << EffortString(c.effort);
    EXPECT_EQ(fake.templateCalls[0].upscale, c.upscale) << EffortString(c.effort);
    EXPECT_EQ(fake.templateCalls[0].rules, rules.get());
  }
}

TEST(Cascade, RetryFindsWhatTheLibraryMissed) {
  // Hatching in grey 120 over the spaces hides the symbol from the library but not from the
  // retry's thresholds.
  const Gray symbol = Symbol(BarcodeFormat::Code128, "RETRY-77");
  Image page = pages::GrayCanvas(600, 300);
  pages::Paste(page, symbol, 60, 60, 2);
  Gray& g = std::get<Gray>(page);
  for (int y = 40; y < 120; ++y) {
    for (int x = 40; x < 80 + 2 * symbol.rect.Width(); ++x) {
      if ((x + y) % 4 == 0 && g.Row(y)[x] == 255) g.Row(y)[x] = 120;
    }
  }
  FakeStages fake;
  auto list = decodeBarcodesWith(fake.stages(), page, {"Code128"}, 0, Effort::Standard, nullptr);
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(strings(*list), ElementsAre("Code128:RETRY-77@retry"));
  EXPECT_THAT(fake.entered, ElementsAre("zxing", "retry"));
}

TEST(Cascade, ACallKeepsItsRulesWhenTheirOwnerReplacesThem) {
  // The agent's rule cache swaps its rules while pages run: a page that started with the old
  // rules must still be able to use them to the end.
  auto cache = NewRules(std::vector<std::string>{"^INV-\\d+$"}, {});
  ASSERT_TRUE(cache);
  bool matchedAfterSwap = false;
  TemplateStages stages{
      .decodeTemplatesRules =
          [&](const Image&, const Formats&, milliseconds, milliseconds, const std::shared_ptr<const Rules>& rules,
              const std::vector<Barcode>&) {
            cache = NewRules(std::vector<std::string>{"^OTHER$"}, {});  // the owner lets go of the old rules
            matchedAfterSwap = rules != nullptr && rules->Match("INV-42");
            return std::vector<Barcode>{};
          },
      .verifyCode128 = [](const Image&, std::vector<Barcode> list) { return list; },
      .entered = nullptr,
  };
  auto list = decodeBarcodesWith(stages, pages::GrayCanvas(300, 200), {"Code128"}, 0, Effort::Fast, cache);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(matchedAfterSwap);
}

TEST(Cascade, ExtraCode128Pass) {
  const Image vinPage = SymbolPage(Symbol(BarcodeFormat::Code128, kVIN), 3, 700);
  const Image qrPage = SymbolPage(Symbol(BarcodeFormat::QRCode, "QR-ONLY"), 6);
  const Image code39Page = SymbolPage(Symbol(BarcodeFormat::Code39, "C39-TEXT"), 3, 800);
  const Image invPage = SymbolPage(Symbol(BarcodeFormat::Code128, "INV-1234"), 3);
  auto invRules = NewRules(std::vector<std::string>{"^INV-\\d+$"}, {});

  struct Case {
    const char* name;
    const Image& page;
    Formats formats;
    std::shared_ptr<const Rules> rules;
    Effort effort;
    std::vector<Barcode> extraAnswer;
    bool extraRuns;
    milliseconds budget, upscale;
    std::vector<std::string> result;
  };
  const Case cases[] = {
      {"VIN only, Code 128 wanted",
       vinPage,
       {"Code128"},
       nullptr,
       Effort::Standard,
       {record("Code128", "OTHER-1"), record("Code128", kVIN), record("Code128", "OTHER-1")},
       true,
       milliseconds(250),
       milliseconds(150),
       {std::string("Code128:") + kVIN + "@zxing", "Code128:OTHER-1@template"}},
      {"QR only, Code 128 wanted too",
       qrPage,
       {"QR", "Code128"},
       nullptr,
       Effort::Fast,
       {record("Code128", "QR-ONLY")},
       true,
       milliseconds(125),
       milliseconds(0),
       {"QR:QR-ONLY@zxing", "Code128:QR-ONLY@template"}},  // same text, other type: kept
      {"QR only, Code 128 not wanted",
       qrPage,
       {"QR"},
       nullptr,
       Effort::Standard,
       {},
       false,
       {},
       {},
       {"QR:QR-ONLY@zxing"}},
      {"rules that nothing matches",
       code39Page,
       {"Code39"},
       invRules,
       Effort::Thorough,
       {record("Code128", "INV-77")},
       true,
       milliseconds(500),
       milliseconds(300),
       {"Code39Standard:C39-TEXT@zxing", "Code128:INV-77@template"}},
      {"rules that a read matches",
       invPage,
       {"Code128"},
       invRules,
       Effort::Standard,
       {},
       false,
       {},
       {},
       {"Code128:INV-1234@zxing"}},
      {"a real Code 128 read",
       invPage,
       {"Code128"},
       nullptr,
       Effort::Standard,
       {},
       false,
       {},
       {},
       {"Code128:INV-1234@zxing"}},
  };
  for (const auto& c : cases) {
    FakeStages fake;
    fake.templateAnswer = c.extraAnswer;
    auto list = decodeBarcodesWith(fake.stages(), c.page, c.formats, 0, c.effort, c.rules);
    ASSERT_TRUE(list.has_value()) << c.name;
    EXPECT_EQ(strings(*list), c.result) << c.name;
    if (!c.extraRuns) {
      EXPECT_THAT(fake.entered, ElementsAre("zxing")) << c.name;
      continue;
    }
    EXPECT_THAT(fake.entered, ElementsAre("zxing", "extra")) << c.name;
    ASSERT_EQ(fake.templateCalls.size(), 1u) << c.name;
    EXPECT_THAT(fake.templateCalls[0].formats, ElementsAre("Code128")) << c.name;
    EXPECT_EQ(fake.templateCalls[0].budget, c.budget) << c.name;
    EXPECT_EQ(fake.templateCalls[0].upscale, c.upscale) << c.name;
    EXPECT_EQ(fake.templateCalls[0].rules, c.rules.get()) << c.name;
  }
}

TEST(Cascade, ExtraPassIsToldWhereSymbolsWereRead) {
  // The library reads a VIN at 3 px per module: the extra pass must not claim its area.
  const Gray vin = Symbol(BarcodeFormat::Code128, kVIN);
  Image page = SymbolPage(vin, 3, 1200, 300, 60, 60);
  FakeStages fake;
  auto list = decodeBarcodesWith(fake.stages(), page, {"Code128"}, 0, Effort::Standard, nullptr);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(fake.templateCalls.size(), 1u);
  ASSERT_EQ(fake.templateCalls[0].found.size(), 1u);
  const Rect box = fake.templateCalls[0].found[0].box;
  EXPECT_GE(box.x0, 55);
  EXPECT_LE(box.x1, 60 + 3 * vin.rect.Width() + 5);

  // Read by the retry stage on a doubled grey copy: the area is given at the page's own scale.
  Image faint = pages::GrayCanvas(1000, 300);
  pages::Paste(faint, vin, 60, 60, 2);
  Gray& g = std::get<Gray>(faint);
  for (int y = 40; y < 120; ++y) {
    for (int x = 40; x < 80 + 2 * vin.rect.Width(); ++x) {
      if ((x + y) % 4 == 0 && g.Row(y)[x] == 255) g.Row(y)[x] = 120;
    }
  }
  FakeStages retried;
  list = decodeBarcodesWith(retried.stages(), faint, {"Code128"}, 0, Effort::Standard, nullptr);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(strings(*list), std::vector<std::string>{std::string("Code128:") + kVIN + "@retry"});
  ASSERT_EQ(retried.templateCalls.size(), 1u);
  const Rect half = retried.templateCalls[0].found.at(0).box;
  EXPECT_GE(half.x0, 55);
  EXPECT_LE(half.x1, 60 + 2 * vin.rect.Width() + 5);
}

TEST(Cascade, VerificationSeesTheLibrarysReads) {
  FakeStages fake;
  TemplateStages stages = fake.stages();
  std::vector<std::string> seen;
  stages.verifyCode128 = [&](const Image&, std::vector<Barcode> list) {
    for (const auto& b : list) seen.push_back(b.String());
    list[0].Text = "VERIFIED";
    return list;
  };
  auto list = decodeBarcodesWith(stages, SymbolPage(Symbol(BarcodeFormat::Code128, "THIN-1")), {"Code128"}, 0,
                                 Effort::Standard, nullptr);
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(seen, ElementsAre("Code128:THIN-1"));
  EXPECT_THAT(strings(*list), ElementsAre("Code128:VERIFIED@zxing"));
}

TEST(Cascade, MaxWidthNarrowsTheImageForEveryStage) {
  struct Case {
    int maxWidth;
    int seenWidth;
  };
  for (auto c : {Case{500, 500}, Case{0, 1000}, Case{-1, 1000}, Case{1000, 1000}, Case{2000, 1000}}) {
    FakeStages fake;
    auto list = decodeBarcodesWith(fake.stages(), pages::GrayCanvas(1000, 400), {"Code128"}, c.maxWidth,
                                   Effort::Standard, nullptr);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(fake.templateCalls.size(), 1u);
    EXPECT_EQ(fake.templateCalls[0].imageWidth, c.seenWidth) << c.maxWidth;
  }
}

TEST(Cascade, LibraryErrorEndsTheCall) {
  const Gray lying = GrayImage(100, 100, std::vector<std::uint8_t>(10, 255));  // claims more pixels than it holds
  FakeStages fake;
  auto list = decodeBarcodesWith(fake.stages(), lying, {"Code128"}, 0, Effort::Standard, nullptr);
  EXPECT_FALSE(list.has_value());
  EXPECT_THAT(fake.templateCalls, IsEmpty());
}

TEST(Cascade, TinyImages) {
  for (int w : {0, 1}) {
    auto list = DecodeBarcodesRules(GrayImage(w, w, std::vector<std::uint8_t>(w * w, 255)), {"Code128", "Code39", "QR"},
                                    0, Effort::Standard, nullptr);
    ASSERT_TRUE(list.has_value()) << w;
    EXPECT_THAT(*list, IsEmpty());
  }
}

TEST(Cascade, DefaultStagesReadAnA4Page) {
  Image page = pages::TextPage({.dpi = 200});
  pages::Paste(page, Symbol(BarcodeFormat::Code128, "INV-2024-0042"), 900, 200, 3);
  auto rules = NewRules(std::vector<std::string>{"^INV-"}, {});
  auto list = DecodeBarcodesRules(page, {"Code128", "QR", "Code39", "Code39X"}, 0, Effort::Standard, rules);
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(strings(*list), ElementsAre("Code128:INV-2024-0042@zxing"));
}

TEST(Effort, ParseAndString) {
  struct Case {
    std::string text;
    Effort effort;
  };
  const Case cases[] = {
      {" THOROUGH \t", Effort::Thorough}, {"FAST", Effort::Fast}, {"fast", Effort::Fast},
      {"fastest", Effort::Standard},      {"", Effort::Standard}, {"standard", Effort::Standard},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEffort(c.text), c.effort) << c.text;
  EXPECT_EQ(EffortString(Effort::Fast), "fast");
  EXPECT_EQ(EffortString(Effort::Thorough), "thorough");
  EXPECT_EQ(EffortString(Effort::Standard), "standard");
  EXPECT_EQ(EffortString(static_cast<Effort>(9)), "standard");
}

TEST(VIN, Table) {
  struct Case {
    std::string text;
    bool vin;
  };
  const Case cases[] = {
      {kVIN, true},
      {"11111111111111111", true},
      {"1M8GDM9A1KP042788", false},  // wrong check character
      {"1M8GDM9AXKP04278O", false},  // the letter O
      {"1M8GDM9AXKP04278I", false},  // the letter I
      {"1M8GDM9AXKP04278Q", false},
      {"1m8gdm9axkp042788", false},   // lower case
      {"1M8GDM9AXKP04278", false},    // 16 characters
      {"1M8GDM9AXKP0427888", false},  // 18
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVIN(c.text), c.vin) << c.text;
}

TEST(VIN, Code128Missing) {
  struct Case {
    std::vector<Barcode> list;
    Formats formats;
    bool missing;
  };
  const Case cases[] = {
      {{record("QR", "X")}, {"QR", "Code128"}, true},  // no Code 128 read at all
      {{record("Code128", kVIN)}, {"Code128"}, true},
      {{record("Code128", kVIN), record("Code128", "INV-1")}, {"Code128"}, false},
      {{}, {"Code128"}, false},              // nothing read
      {{record("QR", "X")}, {"QR"}, false},  // Code 128 not wanted
  };
  for (const auto& c : cases) EXPECT_EQ(code128Missing(c.list, c.formats), c.missing);
}

}  // namespace
}  // namespace sablekit::pipeline
