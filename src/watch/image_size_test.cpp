#include "src/watch/image_size.h"

#include <gtest/gtest.h>

#include "testing/pages/pages.h"
#include "testing/support/temp_dir.h"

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

// From a file, only its start is read; a TIFF whose directory follows megabytes of pixels is read
// there too.
TEST(ImageSize, FromAFilesStart) {
  qp_testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string data;
    std::int64_t width, height;
  } cases[] = {
      {"png", pages::ToPNG(pages::GrayCanvas(321, 123)), 321, 123},
      {"jpeg", pages::ToJPEG(pages::GrayCanvas(321, 123)), 321, 123},
      {"bmp", pages::ToBMP(pages::GrayCanvas(321, 123)), 321, 123},
      {"tiff, directory far behind", pages::ToTIFF(pages::GrayCanvas(1500, 1000, 7)), 1500, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = tmp / c.name;
    qp_testing::WriteFile(file, c.data);
    auto size = FileHeaderSize(file);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
  }
  const std::string tiff = cases[3].data;
  ASSERT_GT(static_cast<unsigned char>(tiff[7]) << 24 | static_cast<unsigned char>(tiff[6]) << 16 |
                static_cast<unsigned char>(tiff[5]) << 8 | static_cast<unsigned char>(tiff[4]),
            1 << 20)
      << "the directory is not where this case needs it";
  EXPECT_FALSE(FileHeaderSize(tmp / "missing"));
}

}  // namespace
}  // namespace quillpost::watch
