#include "src/scan/scan.h"

#include <gtest/gtest.h>

namespace quillpost::scan {
namespace {

using base::Json;

TEST(ScanErrors, TextsAndIdentityThroughWraps) {
  struct Case {
    const base::Error& err;
    const char* text;
  };
  Case cases[] = {
      {NotFound(), "scanner not found"},
      {Busy(), "scanner is busy"},
      {NoPaper(), "no paper in the document feeder"},
      {NotSupported(), "scanning is not supported on this platform"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    base::Error wrapped = base::Error::Wrap("scan: ", base::Error::Wrap("device x: ", c.err));
    EXPECT_TRUE(wrapped.Is(c.err)) << c.text;
    EXPECT_FALSE(base::Error(c.text).Is(c.err)) << "same text, other error: " << c.text;
    for (const auto& other : cases) {
      if (&other.err != &c.err) {
        EXPECT_FALSE(wrapped.Is(other.err)) << c.text << " vs " << other.text;
      }
    }
  }
}

TEST(Settings, Merge) {
  struct Case {
    const char* name;
    Settings mine, saved, want;
  };
  Case cases[] = {
      {"stated DPI wins, missing fields come from saved", Settings{.DPI = 300},
       Settings{.DPI = 200, .PixelType = "Gray"}, Settings{.DPI = 300, .PixelType = "Gray"}},
      {"explicit Duplex false wins over saved true", Settings{.Duplex = false}, Settings{.Duplex = true},
       Settings{.Duplex = false}},
      {"absent Duplex takes saved", Settings{}, Settings{.Duplex = true}, Settings{.Duplex = true}},
      {"every empty field filled", Settings{}, Settings{"feeder", true, 150, "RGB", "A4", 128, "Threshold"},
       Settings{"feeder", true, 150, "RGB", "A4", 128, "Threshold"}},
      {"nothing empty: saved ignored", Settings{"flatbed", false, 600, "BlackWhite", "Letter", 0.5, "Diffusion"},
       Settings{"feeder", true, 150, "RGB", "A4", 128, "Threshold"},
       Settings{"flatbed", false, 600, "BlackWhite", "Letter", 0.5, "Diffusion"}},
      {"empty saved changes nothing", Settings{.Source = "flatbed", .Threshold = 9}, Settings{},
       Settings{.Source = "flatbed", .Threshold = 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mine.Merge(c.saved), c.want) << c.name;
}

// What peers receive: keys in the records' own order, not sorted.
TEST(ScanJson, Forms) {
  struct Case {
    const char* name;
    base::OrderedJson got;
    const char* want;
  };
  Case cases[] = {
      {"device", Device{"fake-dir", "Test Scanner (scans)", ""},
       R"j({"Id":"fake-dir","Name":"Test Scanner (scans)"})j"},
      {"device with driver", Device{"wia-1", "HP", "psip"}, R"({"Id":"wia-1","Name":"HP","TwainDriver":"psip"})"},
      {"prop, defaults left out", Prop{"6147", "Horizontal Resolution", false, false, nullptr, {}},
       R"({"Id":"6147","Name":"Horizontal Resolution","Value":null})"},
      {"prop, everything", Prop{"dpi", "Resolution", true, true, 200, {100, 200, "max"}},
       R"({"Id":"dpi","Name":"Resolution","ForItem":true,"ReadOnly":true,"Value":200,"Options":[100,200,"max"]})"},
      {"prop, read-only only", Prop{"s", "Source", false, true, "feeder", {"feeder"}},
       R"({"Id":"s","Name":"Source","ReadOnly":true,"Value":"feeder","Options":["feeder"]})"},
      {"empty settings", Settings{}, "{}"},
      {"duplex false is stated", Settings{.Duplex = false}, R"({"Duplex":false})"},
      {"full settings", Settings{"feeder", true, 300, "Gray", "A4", 0.75, "Threshold"},
       R"({"Source":"feeder","Duplex":true,"DPI":300,"PixelType":"Gray","Size":"A4","Threshold":0.75,"BitDepthReduction":"Threshold"})"},
      {"some settings", Settings{.DPI = 200, .PixelType = "RGB", .BitDepthReduction = "Diffusion"},
       R"({"DPI":200,"PixelType":"RGB","BitDepthReduction":"Diffusion"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(c.got), c.want) << c.name;
}

TEST(ScanJson, DecodeSettings) {
  Settings full{"feeder", true, 300, "Gray", "A4", 0.75, "Threshold"};
  EXPECT_EQ(Json::parse(base::Marshal(base::OrderedJson(full))).get<Settings>(), full);
  EXPECT_EQ(Json::parse(R"({"Duplex":false})").get<Settings>(), Settings{.Duplex = false});
  EXPECT_EQ(Json::parse(R"({"DPI":null,"Source":null,"Other":1})").get<Settings>(), Settings{});
  EXPECT_EQ(Json::parse(R"({"Threshold":128})").get<Settings>(), Settings{.Threshold = 128});

  const char* rejects[] = {
      R"({"DPI":"300"})",    R"({"DPI":300.5})", R"({"DPI":1e20})",         R"({"DPI":-99999999999})",
      R"({"Duplex":"yes"})", R"({"Source":1})",  R"({"Threshold":"high"})", R"([])",
      R"("settings")",
  };
  for (const char* text : rejects) {
    EXPECT_THROW(Json::parse(text).get<Settings>(), Json::type_error) << text;
  }
}

TEST(ScanJson, DecodeDevicesAndProps) {
  auto devices =
      Json::parse(R"([{"Id":"tw-1","Name":"Canon","TwainDriver":"cn"},{"Id":"x"}])").get<std::vector<Device>>();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].TwainDriver, "cn");
  EXPECT_EQ(devices[1].Name, "");
  auto prop = Json::parse(R"({"Id":"a","Name":"b","ReadOnly":true,"Value":{"x":1},"Options":[1,"two"]})").get<Prop>();
  EXPECT_TRUE(prop.ReadOnly);
  EXPECT_FALSE(prop.ForItem);
  EXPECT_EQ(prop.Value, Json::parse(R"({"x":1})"));
  EXPECT_EQ(prop.Options, (std::vector<Json>{1, "two"}));
  EXPECT_THROW(Json::parse(R"({"Id":5})").get<Device>(), Json::type_error);
  EXPECT_THROW(Json::parse(R"({"Options":"x"})").get<Prop>(), Json::type_error);
}

}  // namespace
}  // namespace quillpost::scan
