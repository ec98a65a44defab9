#include "src/app/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/support/temp_dir.h"

namespace quillpost::app {
namespace {

using Args = std::vector<std::string>;

TEST(ParseOptions, Table) {
  struct Case {
    Args args;
    int exitCode;
    bool parsed;
    std::string fakeScanner;
    Args positionals;
    std::string stderrHas;  // "" means nothing on stderr
  };
  const Case cases[] = {
      {{}, 0, true, "", {}, ""},
      {{"-fake-scanner", "/scans"}, 0, true, "/scans", {}, ""},
      {{"--fake-scanner", "/scans"}, 0, true, "/scans", {}, ""},
      {{"-fake-scanner=/scans"}, 0, true, "/scans", {}, ""},
      {{"--fake-scanner=/a=b"}, 0, true, "/a=b", {}, ""},
      {{"--fake-scanner="}, 0, true, "", {}, ""},
      {{"--fake-scanner", "-x"}, 0, true, "-x", {}, ""},  // the value is the next argument, whatever it is
      {{"-fake-scanner", "/a", "-fake-scanner", "/b"}, 0, true, "/b", {}, ""},
      {{"quillpost://pair?c=1", "-fake-scanner", "/a"},
       0,
       true,
       "",
       {"quillpost://pair?c=1", "-fake-scanner", "/a"},
       ""},
      {{"-fake-scanner", "/a", "link1", "link2"}, 0, true, "/a", {"link1", "link2"}, ""},
      {{"-", "link"}, 0, true, "", {"-", "link"}, ""},
      {{"--", "-fake-scanner", "/a"}, 0, true, "", {"-fake-scanner", "/a"}, ""},
      {{"-h"}, 0, false, "", {}, "Usage:"},
      {{"-help"}, 0, false, "", {}, "development: scan the images in this directory instead of a device"},
      {{"--help"}, 0, false, "", {}, "Usage:"},
      {{"-h=1"}, 0, false, "", {}, "Usage:"},
      {{"-nope"}, 2, false, "", {}, "unknown option: -nope"},
      {{"--fake-scanner", "/a", "--verbose"}, 2, false, "", {}, "unknown option: -verbose"},
      {{"-fake-scanner"}, 2, false, "", {}, "option needs a value: -fake-scanner"},
      {{"---fake-scanner", "/a"}, 2, false, "", {}, "bad option syntax: ---fake-scanner"},
      {{"-=x"}, 2, false, "", {}, "bad option syntax: -=x"},
      {{"--machine-update-apply", "pkg"}, 2, false, "", {}, "unknown option: -machine-update-apply"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    std::ostringstream err;
    ParsedOptions got = ParseOptions(c.args, err);
    EXPECT_EQ(got.exitCode, c.exitCode);
    ASSERT_EQ(got.options.has_value(), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(got.options->fakeScanner, c.fakeScanner);
      EXPECT_EQ(got.options->positionals, c.positionals);
    }
    if (c.stderrHas.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_NE(err.str().find(c.stderrHas), std::string::npos) << err.str();
    }
    if (!c.parsed) {
      EXPECT_NE(err.str().find("Usage: quillpost"), std::string::npos) << err.str();
    }
  }
}

TEST(CheckOptions, AFakeScannerFolderMustBeAFolder) {
  qp_testing::TempDir dir;
  qp_testing::WriteFile(dir / "file.jpg", "x");
  struct Case {
    std::string folder;
    int exitCode;
    std::string stderrHas;
  };
  const Case cases[] = {
      {"", 0, ""},
      {dir.path().string(), 0, ""},
      {(dir / "missing").string(), 2, "-fake-scanner " + (dir / "missing").string() + ": No such file or directory"},
      {(dir / "file.jpg").string(), 2, "-fake-scanner " + (dir / "file.jpg").string() + ": not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::ostringstream err;
    EXPECT_EQ(CheckOptions(Options{.fakeScanner = c.folder}, err), c.exitCode);
    if (c.stderrHas.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_TRUE(err.str().starts_with(c.stderrHas + "\n")) << err.str();
      EXPECT_NE(err.str().find("Usage: quillpost"), std::string::npos) << err.str();
    }
  }
}

// The handed arguments read back exactly, whatever bytes they hold; a malformed value is refused.
TEST(HandedArguments, ReadBackExactlyAndRefuseMalformedValues) {
  const Args kept[] = {{}, {""}, {"vantorium-quillpost://pair?code=AB&host=h"}, {"a:b", "12:x", "\n", "-h", ""}};
  for (const Args& args : kept) {
    EXPECT_EQ(DecodeHandedArguments(EncodeHandedArguments(args)), args) << EncodeHandedArguments(args);
  }
  EXPECT_EQ(EncodeHandedArguments(Args{"ab", ""}), "2:ab0:");
  for (std::string_view bad : {"5:abc", "3", "3x", ":", "x:", "-1:a", "+1:a", "1:ab", "99999999999999999999999:a"}) {
    EXPECT_EQ(DecodeHandedArguments(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quillpost::app
