#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "testing/pages/pages.h"
#include "testing/symbols/library_symbols.h"

// This program's own definition, which the probe libraries should call (see guard_probe/).
extern "C" int qp_guard_probe() { return 2; }
extern "C" int qp_guard_probe_plain();
extern "C" int qp_guard_probe_symbolic();

namespace sablekit::pipeline {
namespace {

using qp_testing::symbols::GrayImage;
using qp_testing::symbols::Symbol;
using qp_testing::symbols::SymbolPage;
using ZXing::BarcodeFormat;
namespace pages = qp_testing::pages;

const Formats kAll = {"Code128", "Code39", "Code39X", "QR"};

std::vector<Barcode> mustDecode(const Image& image, const Formats& formats) {
  auto list = decode(image, formats);
  EXPECT_TRUE(list.has_value()) << list.error().Message();
  return list.value_or(std::vector<Barcode>{});
}

TEST(ZXingStage, GuardIsTheEqualityInUse) {
  // Without it the pages below abort the whole test program.
  EXPECT_TRUE(resultEqualityGuardActive());
}

TEST(ZXingStage, GuardSeesALibraryThatCallsItsOwnCopy) {
  // Two libraries that define and call qp_guard_probe, as zxing does its Result equality; this
  // program defines its own. The dynamic linker finds ours either way, but only the plainly
  // linked library calls it: the one linked with -Bsymbolic-functions calls its own copy.
  void* ours = dlsym(RTLD_DEFAULT, "qp_guard_probe");
  ASSERT_EQ(ours, reinterpret_cast<void*>(&qp_guard_probe));
  EXPECT_EQ(qp_guard_probe_plain(), 2);
  EXPECT_EQ(qp_guard_probe_symbolic(), 1);
  EXPECT_TRUE(bindsThroughRelocation(reinterpret_cast<const void*>(&qp_guard_probe_plain), "qp_guard_probe", ours));
  EXPECT_FALSE(bindsThroughRelocation(reinterpret_cast<const void*>(&qp_guard_probe_symbolic), "qp_guard_probe", ours));
  // A slot that holds another definition than ours, and an address no library holds.
  EXPECT_FALSE(bindsThroughRelocation(reinterpret_cast<const void*>(&qp_guard_probe_plain), "qp_guard_probe",
                                      reinterpret_cast<const void*>(&qp_guard_probe_symbolic)));
  int local = 0;
  EXPECT_FALSE(bindsThroughRelocation(&local, "qp_guard_probe", ours));
}

// A symbol on a page turned clockwise by d degrees is read with the angle that turns it back.
TEST(ZXingStage, AnglesOfTurnedSymbols) {
  struct Case {
    BarcodeFormat format;
    const char* type;
    int scale;
  };
  const Case cases[] = {{BarcodeFormat::Code128, "Code128", 3}, {BarcodeFormat::QRCode, "QR", 6}};
  const std::pair<int, double> turns[] = {{0, 0}, {90, 270}, {180, 180}, {270, 90}};
  for (const auto& c : cases) {
    const Image page = SymbolPage(Symbol(c.format, "ANGLE-4711"), c.scale);
    for (auto [turn, angle] : turns) {
      auto list = mustDecode(pages::Turned(page, turn), kAll);
      ASSERT_EQ(list.size(), 1u) << c.type << " turned " << turn;
      EXPECT_EQ(list[0].Type, c.type);
      EXPECT_EQ(list[0].Text, "ANGLE-4711");
      EXPECT_EQ(list[0].Angle, angle) << c.type << " turned " << turn;
    }
  }
}

TEST(ZXingStage, BoxHoldsTheSymbol) {
  const Gray symbol = Symbol(BarcodeFormat::QRCode, "BOX");
  auto list = mustDecode(SymbolPage(symbol, 6, 400, 400, 100, 120), {"QR"});
  ASSERT_EQ(list.size(), 1u);
  const Rect& box = list[0].box;
  const Rect drawn{100, 120, 100 + 6 * symbol.rect.Width(), 120 + 6 * symbol.rect.Height()};
  EXPECT_NEAR(box.x0, drawn.x0, 6);
  EXPECT_NEAR(box.y0, drawn.y0, 6);
  EXPECT_NEAR(box.x1, drawn.x1, 6);
  EXPECT_NEAR(box.y1, drawn.y1, 6);
}

// The library used to abort the process on these pages: an A4 page (downscaled reads meet the
// symbol again) and a page with the same label printed twice.
TEST(ZXingStage, PagesThatAbortedTheLibraryGiveOneRecord) {
  const Gray label = Symbol(BarcodeFormat::Code128, "INV-2024-0042");
  for (int dpi : {200, 300}) {
    Image page = pages::TextPage({.dpi = dpi});
    pages::Paste(page, label, Bounds(page).Width() * 55 / 100, dpi, 3);  // top right, beside the heading
    auto list = mustDecode(page, kAll);
    ASSERT_EQ(list.size(), 1u) << dpi << " dpi";
    EXPECT_EQ(list[0].String(), "Code128:INV-2024-0042");
  }

  Image twins = pages::GrayCanvas(900, 700);
  pages::Paste(twins, label, 60, 60, 3);
  pages::Paste(twins, label, 60, 400, 3);
  auto list = mustDecode(twins, kAll);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].String(), "Code128:INV-2024-0042");

  Image turnedTwins = pages::Turned(twins, 90);
  list = mustDecode(turnedTwins, kAll);
  ASSERT_EQ(list.size(), 1u);
}

TEST(ZXingStage, Code39StandardOrFullAscii) {
  struct Case {
    std::string printed;
    Formats formats;
    std::string read;  // Type:Text, or "" for nothing
  };
  const Case cases[] = {
      {"+H+E+L+L+O", {"Code39"}, "Code39Standard:+H+E+L+L+O"},
      {"+H+E+L+L+O", {"Code39X"}, "Code39Extended:hello"},
      {"+H+E+L+L+O", {"Code39", "Code39X"}, "Code39Extended:hello"},
      {"A%X-12", {"Code39X"}, "Code39Standard:A%X-12"},  // %X is not full ASCII: kept as read
      {"AB-12", {"Code39X"}, "Code39Standard:AB-12"},
      {"AB-12", {"Code128", "QR"}, ""},
  };
  for (const auto& c : cases) {
    auto list = mustDecode(SymbolPage(Symbol(BarcodeFormat::Code39, c.printed), 3, 800), c.formats);
    if (c.read.empty()) {
      EXPECT_THAT(list, ::testing::IsEmpty()) << c.printed;
      continue;
    }
    ASSERT_EQ(list.size(), 1u) << c.printed;
    EXPECT_EQ(list[0].String(), c.read);
  }
}

TEST(ZXingStage, WantedKindsOnly) {
  Image page = pages::GrayCanvas(900, 400);
  pages::Paste(page, Symbol(BarcodeFormat::Code128, "C128"), 40, 40, 3);
  pages::Paste(page, Symbol(BarcodeFormat::QRCode, "QR-TEXT"), 500, 40, 6);
  EXPECT_THAT(mustDecode(page, {"QR"}), ::testing::SizeIs(1));
  EXPECT_THAT(mustDecode(page, {"Code128"}), ::testing::SizeIs(1));
  EXPECT_THAT(mustDecode(page, {"QR", "Code128"}), ::testing::SizeIs(2));
  EXPECT_THAT(mustDecode(page, {"qr", "EAN13"}), ::testing::IsEmpty());
  EXPECT_THAT(mustDecode(page, {}), ::testing::IsEmpty());
}

TEST(ZXingStage, EveryImageLayout) {
  const Image gray = SymbolPage(Symbol(BarcodeFormat::Code128, "LAYOUT-1"));
  const RGBA rgba = toRGBA(gray);

  YCbCr ycc;
  ycc.rect = rgba.rect;
  ycc.y_stride = rgba.rect.Width();
  ycc.c_stride = 1;
  ycc.y = std::get<Gray>(gray).pix;
  ycc.cb.assign(1, 128);
  ycc.cr.assign(1, 128);

  // A grey image whose rectangle does not start at (0,0), with row padding.
  const Gray& g = std::get<Gray>(gray);
  Gray shifted;
  shifted.rect = Rect{50, 70, 50 + g.rect.Width(), 70 + g.rect.Height()};
  shifted.stride = g.stride + 13;
  shifted.pix.assign(static_cast<std::size_t>(shifted.stride) * g.rect.Height(), 255);
  for (int y = 0; y < g.rect.Height(); ++y) std::copy_n(g.Row(y), g.rect.Width(), shifted.Row(70 + y));

  for (const Image& image : {gray, Image{rgba}, Image{ycc}, Image{shifted}}) {
    auto list = mustDecode(image, {"Code128"});
    ASSERT_EQ(list.size(), 1u) << image.index();
    EXPECT_EQ(list[0].Text, "LAYOUT-1");
  }
}

TEST(ZXingStage, TinyAndBrokenImages) {
  for (int w : {0, 1}) {
    EXPECT_THAT(mustDecode(GrayImage(w, w, std::vector<std::uint8_t>(w * w, 0)), kAll), ::testing::IsEmpty()) << w;
  }
  Gray lying = GrayImage(100, 100, std::vector<std::uint8_t>(10, 0));  // claims more pixels than it holds
  EXPECT_FALSE(decode(lying, kAll).has_value());
  lying.pix.assign(100 * 100, 0);
  lying.stride = 50;  // rows overlapping each other
  EXPECT_FALSE(decode(lying, kAll).has_value());
}

}  // namespace
}  // namespace sablekit::pipeline
