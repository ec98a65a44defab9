#include "src/watch/image_size.h"

#include <gtest/gtest.h>

#include "testing/pages/pages.h"

namespace quillpost::watch {
namespace {

namespace pages = qp_testing::pages;

TEST(ImageSize, FromTheHeaderOfEachFormat) {
  auto img = pages::GrayCanvas(321, 123);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"png", pages::ToPNG(img)},
      {"jpeg", pages::ToJPEG(img)},
      {"tiff", pages::ToTIFF(img)},
      {"bmp", pages::ToBMP(img)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = HeaderSize(c.data);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 321);
    EXPECT_EQ(size->height, 123);
    EXPECT_FALSE(HeaderSize(c.data.substr(0, 6))) << "a header cut short";
  }
  EXPECT_FALSE(HeaderSize("GIF89a......"));
}

}  // namespace
}  // namespace quillpost::watch
