/*
 * Checks the JSON forms and helpers declared in types.h with table-driven cases. It covers Number
 * decoding, rejection of other JSON kinds, a full scan request from a peer, the ImageResult
 * encoding, Base64 padding and finding a UserError through a wrapped error. Each assertion prints
 * its input, so a failing row names itself.
 */
#include "src/agent/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace quillpost::agent {
namespace {

TEST(AgentNumber, DecodesNumbersAndNumericStrings) {
  struct Case {
    std::string json;
    double value;
    int whole;
  };
  // Rows cover trimming (" 300 "), truncation toward zero (-2.9 gives -2) and text that does not
  // parse whole ("12px", "0x10"). Non-finite words and magnitudes past kMaxMagnitude become 0.
  // 1e15 sits at the limit: it is kept as a value, but Int saturates to the int maximum, and -5e12
  // saturates to the minimum.
  const Case cases[] = {
      {"300", 300, 300},
      {"\"300\"", 300, 300},
      {"\" 300 \"", 300, 300},
      {"\"\"", 0, 0},
      {"null", 0, 0},
      {"\"abc\"", 0, 0},
      {"2.9", 2.9, 2},
      {"-2.9", -2.9, -2},
      {"\"-2.9\"", -2.9, -2},
      {"\"+12\"", 12, 12},
      {"\"12px\"", 0, 0},
      {"\"0x10\"", 0, 0},
      {"\"NaN\"", 0, 0},
      {"\"Inf\"", 0, 0},
      {"\"-infinity\"", 0, 0},
      {"\"1e300\"", 0, 0},
      {"1e300", 0, 0},
      {"-1e300", 0, 0},
      {"1e15", 1e15, std::numeric_limits<int>::max()},
      {"-5e12", -5e12, std::numeric_limits<int>::min()},
      {"\"1e3\"", 1000, 1000},
  };
  for (const auto& c : cases) {
    Number n = base::Json::parse(c.json).get<Number>();
    EXPECT_EQ(n.Value(), c.value) << c.json;
    EXPECT_EQ(n.Int(), c.whole) << c.json;
  }
  // Int64 does not saturate at 1e15, so the exact count comes back.
  EXPECT_EQ(base::Json::parse("1e15").get<Number>().Int64(), 1'000'000'000'000'000);
}

TEST(AgentNumber, RejectsOtherKinds) {
  // Booleans, arrays and objects are neither numbers, strings nor null, so decoding throws rather
  // than yielding 0.
  for (const char* json : {"true", "[1]", "{\"a\":1}"}) {
    EXPECT_THROW(base::Json::parse(json).get<Number>(), base::Json::type_error) << json;
  }
}

TEST(AgentScanOptions, DecodesAPeersRequest) {
  // Numeric members arrive as strings ("12", "300", "128") and as a plain number (MaxWidth), and
  // the extra "Unknown" key is ignored.
  auto j = base::Json::parse(R"({
    "OrgId": "o", "BaseUrl": "https://x.example", "Token": "t", "Scanner": "S", "Mode": "first", "Size": "A4",
    "AutoRotate": true, "WithOCR": true, "UseBase64": true, "DirectUpload": true, "AutoCrop": true,
    "Barcodes": ["Code128", "QR"], "BlankThreshold": "12",
    "ScanOption": {"PixelType": "Gray", "BitDepthReduction": "Threshold", "Threshold": "128", "Size": "Letter",
                   "MaxWidth": 2000, "DPI": "300", "BarcodeEffort": "fast", "Enforce": true},
    "Unknown": 1})");
  auto o = j.get<ScanOptions>();
  EXPECT_EQ(o.OrgId, "o");
  EXPECT_EQ(o.Mode, "first");
  EXPECT_TRUE(o.AutoRotate && o.WithOCR && o.UseBase64 && o.DirectUpload && o.AutoCrop);
  EXPECT_THAT(o.Barcodes, ::testing::ElementsAre("Code128", "QR"));
  EXPECT_EQ(o.BlankThreshold.Int(), 12);
  EXPECT_EQ(o.ScanOption.DPI.Int(), 300);
  EXPECT_EQ(o.ScanOption.Threshold.Value(), 128);
  EXPECT_EQ(o.ScanOption.MaxWidth.Int(), 2000);
  EXPECT_TRUE(o.ScanOption.Enforce);
  EXPECT_EQ(o.ScanOption.Size, "Letter");

  // Null for the nested object and for the list decodes as their empty defaults.
  auto empty = base::Json::parse(R"({"ScanOption": null, "Barcodes": null})").get<ScanOptions>();
  EXPECT_TRUE(empty.Barcodes.empty());
  EXPECT_EQ(empty.ScanOption.DPI.Int(), 0);

  // A top-level array throws type_error, and so do members of the wrong kind, nested ones
  // included.
  for (const char* bad :
       {R"([])", R"({"DirectUpload": "yes"})", R"({"Barcodes": "QR"})", R"({"ScanOption": {"DPI": true}})"}) {
    EXPECT_THROW(base::Json::parse(bad).get<ScanOptions>(), base::Json::type_error) << bad;
  }
}

TEST(AgentImageResult, OmitsEmptyFieldsButNotBarcodes) {
  // Empty strings and zero numbers are left out, but Barcodes is written even when empty, and
  // OrderedJson keeps the keys in field order.
  base::OrderedJson empty = ImageResult{};
  EXPECT_EQ(empty.dump(), R"({"Barcodes":[]})");
  ImageResult full{"u", "t", "k", "tok", {"QR:a"}, std::string("\x00\xff\x10", 3), 7, 99, "{}"};
  base::OrderedJson j = full;
  EXPECT_EQ(
      j.dump(),
      R"({"Url":"u","Text":"t","Key":"k","Token":"tok","Barcodes":["QR:a"],"Content":"AP8Q","StdDev":7,"FileID":99,"BarcodeMiss":"{}"})");
}

TEST(AgentBase64, Padding) {
  // One leftover input byte gives two '=', two leftover bytes give one, and whole three-byte
  // groups give none.
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out) << in;
}

TEST(AgentUserError, KeepsItsTextAndIsFoundThroughWraps) {
  auto e = UserError::Make("Scanner is busy");
  EXPECT_EQ(e.Message(), "Scanner is busy");
  // After wrapping, As still finds the UserError detail with its text unchanged.
  auto wrapped = base::Error::Wrap("remote: ", e);
  ASSERT_NE(wrapped.As<UserError>(), nullptr);
  EXPECT_EQ(wrapped.As<UserError>()->Message, "Scanner is busy");
  EXPECT_EQ(base::Error("plain").As<UserError>(), nullptr);
}

}  // namespace
}  // namespace quillpost::agent
