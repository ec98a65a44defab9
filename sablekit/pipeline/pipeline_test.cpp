#include "sablekit/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/pipeline/blank.h"
#include "sablekit/pipeline/codec/decode_image.h"
#include "testing/pages/pages.h"
#include "testing/symbols/library_symbols.h"

namespace sablekit::pipeline {
namespace {

namespace pages = qp_testing::pages;

// Records the callbacks' calls; answers with what the case asks for.
struct Callbacks {
  base::Result<int> angle = 0;
  base::Result<std::string> text = std::string();
  int orientCalls = 0, ocrCalls = 0;
  Rect ocrSaw;

  void install(Options& o) {
    o.Orient = [this](const Image&) {
      orientCalls++;
      return angle;
    };
    o.OCR = [this](const Image& img) {
      ocrCalls++;
      ocrSaw = Bounds(img);
      return text;
    };
  }
};

Image lowContentPage() {
  // The worked page measuring 18: white with a black 60 × 20 block.
  Image img = pages::GrayCanvas(850, 1100);
  pages::FillRect(img, {200, 300, 260, 320}, pages::kBlack);
  return img;
}

Image textPage() { return pages::TextPage({.dpi = 100}); }  // 827 × 1169, well above 50

TEST(Options, MinStdDev) {
  struct Case {
    int in, want;
  } cases[] = {{-1, 0}, {-50, 0}, {0, 50}, {10, 10}, {200, 200}};
  for (const auto& c : cases) EXPECT_EQ(Options{.MinStdDev = c.in}.minStdDev(), c.want) << c.in;
}

TEST(ProcessImage, OptionsDecideWhichStepsRun) {
  ASSERT_EQ(StdDev(lowContentPage()), 18);
  struct Case {
    const char* name;
    Image page;
    Options opts;
    bool callbacks;  // orientation and OCR called
    bool barcodes;   // BarcodeTried
  };
  const std::vector<std::string> formats = {"Code128", "QR"};
  Case cases[] = {
      {"zero options", textPage(), {}, false, false},
      {"text page, formats", textPage(), {.Formats = formats}, true, true},
      {"skip barcodes", textPage(), {.Formats = formats, .SkipBarcodes = true}, true, false},
      {"low content by default", lowContentPage(), {.Formats = formats}, false, false},
      {"threshold equal is not low", lowContentPage(), {.Formats = formats, .MinStdDev = 18}, true, true},
      {"threshold above", lowContentPage(), {.Formats = formats, .MinStdDev = 19}, false, false},
      {"never low", pages::GrayCanvas(300, 300), {.Formats = formats, .MinStdDev = -1}, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Callbacks cb;
    if (c.name != std::string("zero options")) cb.install(c.opts);
    const Rect size = Bounds(c.page);
    auto r = ProcessImage(std::move(c.page), c.opts);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_FALSE(r->Blank);
    EXPECT_EQ(cb.orientCalls, c.callbacks ? 1 : 0);
    EXPECT_EQ(cb.ocrCalls, c.callbacks ? 1 : 0);
    EXPECT_EQ(r->BarcodeTried, c.barcodes);
    EXPECT_TRUE(r->Barcodes.empty());
    EXPECT_EQ(r->Rotation, 0);
    EXPECT_EQ(r->Width, size.Width());
    EXPECT_EQ(r->Height, size.Height());
    auto jpeg = DecodeImage(r->JPEG);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(Bounds(*jpeg), (Rect{0, 0, size.Width(), size.Height()}));
    if (!c.barcodes) {
      EXPECT_EQ(r->BarcodeTime.count(), 0);
    }
    if (!c.callbacks) {
      EXPECT_EQ(r->OCRTime.count(), 0);
    }
  }
}

TEST(ProcessImage, AutoCrop) {
  // All white with auto-crop: blank, nothing else.
  Callbacks cb;
  Options crop{.Formats = {"QR"}, .AutoCrop = true};
  cb.install(crop);
  auto blank = ProcessImage(pages::BlankPage({.dpi = 100}), crop);
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->Blank);
  EXPECT_EQ(blank->StdDev, 0);
  EXPECT_TRUE(blank->JPEG.empty());
  EXPECT_EQ(blank->Width, 0);
  EXPECT_EQ(blank->Height, 0);
  EXPECT_EQ(blank->BlankTime.count(), 0);
  EXPECT_FALSE(blank->BarcodeTried);
  EXPECT_EQ(cb.orientCalls + cb.ocrCalls, 0);

  // The same page without auto-crop is measured and encoded.
  auto plain = ProcessImage(pages::BlankPage({.dpi = 100}), {.MinStdDev = -1});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Blank);
  EXPECT_EQ(plain->StdDev, 0);
  EXPECT_FALSE(plain->JPEG.empty());

  // One black pixel is a 1 × 1 page; a scanned A4 page is narrowed to 1275.
  Image dot = pages::GrayCanvas(100, 100);
  pages::FillRect(dot, {10, 20, 11, 21}, pages::kBlack);
  auto one = ProcessImage(std::move(dot), {.AutoCrop = true});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Width, 1);
  EXPECT_EQ(one->Height, 1);
  EXPECT_EQ(one->StdDev, 27);  // one black pixel measures like a black page

  auto scanned = ProcessImage(pages::ScannedPage({.dpi = 300, .color = true}), {.AutoCrop = true});
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->Width, 1275);
  EXPECT_EQ(scanned->Height, 1803);
}

TEST(ProcessImage, OrientationTurnsThePage) {
  struct Case {
    const char* name;
    base::Result<int> angle;
    int rotation;
  } cases[] = {
      {"90", 90, 90},
      {"180", 180, 180},
      {"-90", -90, 270},
      {"450", 450, 90},
      {"360", 360, 0},
      {"error", base::Fail("no script"), 0},
      {"not a right angle", 45, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Callbacks cb;
    cb.angle = c.angle;
    cb.text = std::string("Invoice number 42 for the ACME Corp");
    Options o;
    cb.install(o);
    Image page = textPage();
    const Rect before = Bounds(page);
    auto r = ProcessImage(std::move(page), o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Rotation, c.rotation);
    const bool quarter = c.rotation == 90 || c.rotation == 270;
    EXPECT_EQ(r->Width, quarter ? before.Height() : before.Width());
    EXPECT_EQ(r->Height, quarter ? before.Width() : before.Height());
    EXPECT_EQ(cb.ocrSaw, (Rect{0, 0, r->Width, r->Height}));  // OCR reads the turned page
    EXPECT_EQ(r->Text, "invoice acme corp");                  // "number", "for" and "the" are stop words
  }
}

// A white page with one Code 128 label, turned clockwise by `degrees`.
Image labelPage(const std::string& text, int degrees) {
  return pages::Turned(
      qp_testing::symbols::SymbolPage(qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, text), 3, 700, 300),
      degrees);
}

// The angle at which the library reads the first label of an encoded page, or -1.
double angleOnPage(const std::string& jpeg) {
  auto img = DecodeImage(jpeg);
  if (!img) return -1;
  auto list = decode(*img, {"Code128"});
  return list && !list->empty() ? list->front().Angle : -1;
}

TEST(ProcessImage, TheFirstBarcodeTurnsThePageUpright) {
  struct Case {
    const char* name;
    int labelTurn;    // how the label lies on the page, clockwise
    int orientation;  // what the orientation callback answers (0: no callback)
    int rotation;     // the page's total turn
  } cases[] = {
      {"upright", 0, 0, 0},
      {"label turned 90", 90, 0, 270},
      {"label upside down", 180, 0, 180},
      {"label turned 270", 270, 0, 90},
      // The page is first turned 90 by orientation; the label then lies at 90 and needs 270 more.
      {"orientation 90, label then at 270", 0, 90, 0},
      {"orientation 180, label then upright", 180, 180, 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o{.Formats = {"Code128"}, .MinStdDev = -1};
    if (c.orientation != 0) o.Orient = [&](const Image&) -> base::Result<int> { return c.orientation; };
    Image page = labelPage("TURN-0042", c.labelTurn);
    const Rect before = Bounds(page);
    auto r = ProcessImage(std::move(page), o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->BarcodeStrings(), std::vector<std::string>{"Code128:TURN-0042"});
    EXPECT_EQ(r->Rotation, c.rotation);
    const bool quarter = c.rotation == 90 || c.rotation == 270;
    EXPECT_EQ(r->Width, quarter ? before.Height() : before.Width());
    EXPECT_EQ(angleOnPage(r->JPEG), 0);  // the page comes back with the label reading left to right
  }
}

TEST(ProcessImage, FailedOCRLeavesTextEmpty) {
  Callbacks cb;
  cb.text = base::Fail("engine missing");
  Options o;
  cb.install(o);
  auto r = ProcessImage(textPage(), o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text, "");
  EXPECT_EQ(cb.ocrCalls, 1);
}

TEST(Process, DecodesEveryFormat) {
  Image page = pages::TextPage({.dpi = 50, .color = true});
  for (const auto& c : pages::InEveryFormat(page)) {
    auto r = Process(c.data, {});
    ASSERT_TRUE(r.has_value()) << c.format;
    EXPECT_EQ(r->Width, Bounds(page).Width()) << c.format;
    EXPECT_GT(r->StdDev, 50) << c.format;
  }
}

TEST(Process, GreyJpegPageStaysGrey) {
  auto r = Process(pages::ToJPEG(textPage()), {});
  ASSERT_TRUE(r.has_value());
  auto back = DecodeImage(r->JPEG);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::holds_alternative<Gray>(*back));
}

TEST(Process, UndecodableBytes) {
  auto r = Process("%PDF-1.7 not an image", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "decode page: image: unknown format");
  auto truncated = Process(pages::ToPNG(textPage()).substr(0, 500), {});
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().Message().rfind("decode page: png: ", 0), 0u) << truncated.error().Message();
}

TEST(Process, PagesInParallel) {
  const std::string jpeg = pages::ToJPEG(pages::TextPage({.dpi = 100, .color = true}));
  auto want = Process(jpeg, {});
  ASSERT_TRUE(want.has_value());
  std::atomic<int> same{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; i++) {
      workers.emplace_back([&] {
        for (int k = 0; k < 3; k++) {
          auto r = Process(jpeg, {});
          if (r && r->JPEG == want->JPEG && r->StdDev == want->StdDev) same++;
        }
      });
    }
  }
  EXPECT_EQ(same.load(), 12);
}

TEST(Process, BarcodePagesInParallel) {
  // The barcode stages with formats and rules on several pages at once, each page its own answer.
  const std::vector<std::string> texts = {"INV-1001", "INV-2002", "OTHER-33", "INV-4004"};
  std::vector<std::string> jpegs;
  for (std::size_t i = 0; i < texts.size(); i++) jpegs.push_back(pages::ToJPEG(labelPage(texts[i], 90 * (int)i)));
  Options o{.Formats = {"Code128", "Code39", "QR"}, .MinStdDev = -1};
  o.Rules = NewRules(std::vector<std::string>{"^INV-\\d{4}$"}, {});
  ASSERT_TRUE(o.Rules);
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < 4; w++) {
      workers.emplace_back([&, w] {
        for (std::size_t k = 0; k < jpegs.size(); k++) {
          const std::size_t i = (w + k) % jpegs.size();
          auto r = Process(jpegs[i], o);
          if (r && r->BarcodeStrings() == std::vector<std::string>{"Code128:" + texts[i]}) right++;
        }
      });
    }
  }
  EXPECT_EQ(right.load(), 16);
}

TEST(Result, BarcodeStrings) {
  Result r;
  r.Barcodes = {{.Type = "QR", .Text = "hello"}, {.Type = "Code128", .Text = "INV-1"}};
  EXPECT_EQ(r.BarcodeStrings(), (std::vector<std::string>{"QR:hello", "Code128:INV-1"}));
  EXPECT_TRUE(Result{}.BarcodeStrings().empty());
}

}  // namespace
}  // namespace sablekit::pipeline
