#include "sablekit/applog/applog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <sstream>

#include "sablekit/log/text.h"
#include "testing/support/temp_dir.h"

namespace sablekit::applog {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

Options optionsIn(const fs::path& dir) {
  return Options{
      .product = "Quillpost.app",
      .version = "1.2.3",
      .dir = dir,
      .name = "quillpost",
      .os = "linux",
      .arch = "amd64",
      .attrs = {{"beta", false}, {"scope", ""}},
  };
}

// Whether the text is local time as RFC 3339 with milliseconds: 2026-03-01T14:03:07.042+01:00,
// or with "Z" for UTC.
bool isLogTime(std::string_view t) {
  if (t.size() == 24 && t.back() == 'Z') return isLogTime(std::string(t.substr(0, 23)) + "+00:00");
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i]))
                        : (shape[i] == '+' ? (t[i] != '+' && t[i] != '-') : t[i] != shape[i]))
      return false;
  }
  return true;
}

// The file's lines, with the leading time attribute checked and cut off.
std::vector<std::string> linesWithoutTime(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("time=")) {
      auto space = line.find(' ');
      EXPECT_TRUE(isLogTime(line.substr(5, space - 5))) << line;
      line = line.substr(space + 1);
    }
    out.push_back(line);
  }
  return out;
}

bool isHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

unsigned modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AppLog, WritesTheStartedRecordToTheLogFile) {
  qp_testing::TempDir tmp;
  fs::path dir = tmp / "data" / "logs";
  WriteFile(dir / "quillpost.log", "earlier line\n");
  WriteFile(dir / "quillpost.debug.log", "unused");

  auto logs = applog::Setup(optionsIn(dir));
  ASSERT_TRUE(logs.has_value()) << logs.error().Message();
  (*logs)->logger.Debug("not written");
  log::Default().Warn("through the default logger", {{"n", 3}});
  (*logs)->Close();
  (*logs)->logger.Error("after close");

  std::string text = ReadFile(dir / "quillpost.log");
  EXPECT_TRUE(text.ends_with("\n"));
  std::string id = (*logs)->installID;
  EXPECT_EQ(linesWithoutTime(text),
            (std::vector<std::string>{
                "earlier line",
                "level=NOTICE msg=started version=1.2.3 os=linux arch=amd64 install=" + id + " beta=false scope=\"\"",
                "level=WARN msg=\"through the default logger\" n=3",
            }));
  EXPECT_FALSE(fs::exists(dir / "quillpost.debug.log"));
  EXPECT_EQ(modeOf(dir / "install-id"), 0600u);
  log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(log::StderrWriter())));
}

TEST(AppLog, NewFolderAndFilesAreOwnerOnly) {
  qp_testing::TempDir tmp;
  auto logs = applog::Setup(optionsIn(tmp / "new" / "logs"));
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(modeOf(tmp / "new"), 0700u);
  EXPECT_EQ(modeOf(tmp / "new" / "logs"), 0700u);
  EXPECT_EQ(modeOf(tmp / "new" / "logs" / "quillpost.log"), 0600u);
  (*logs)->Close();
  (*logs)->Close();
}

TEST(AppLog, FailsWhenTheFolderOrFileCannotBeMade) {
  qp_testing::TempDir tmp;
  WriteFile(tmp / "file", "x");
  EXPECT_FALSE(applog::Setup(optionsIn(tmp / "file" / "logs")).has_value());
  fs::create_directories(tmp / "d" / "quillpost.log");  // a folder where the log file must be
  EXPECT_FALSE(applog::Setup(optionsIn(tmp / "d")).has_value());
}

TEST(AppLogInstallID, KeepsAnIdentifierOfEightOrMoreCharacters) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::string want;                 // "" means a new identifier is made
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"abc", ""},
      {"  \n", ""},
      {"  0123456789  \n", "0123456789"},
      {"12345678", "12345678"},
      {"any text that is long enough", "any text that is long enough"},
  };
  for (const auto& c : cases) {
    qp_testing::TempDir tmp;
    if (c.file) WriteFile(tmp / "install-id", *c.file);
    std::string id = InstallID(tmp.path());
    if (!c.want.empty()) {
      EXPECT_EQ(id, c.want);
      EXPECT_EQ(ReadFile(tmp / "install-id"), *c.file) << "a kept identifier is not rewritten";
      continue;
    }
    EXPECT_TRUE(isHex32(id)) << id;
    EXPECT_EQ(ReadFile(tmp / "install-id"), id + "\n");
    EXPECT_EQ(InstallID(tmp.path()), id);
  }
}

TEST(AppLogInstallID, AnUnwritableFolderStillGivesAnIdentifier) {
  qp_testing::TempDir tmp;
  std::string id = InstallID(tmp / "missing");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(InstallID(tmp / "missing"), id);
}

}  // namespace
}  // namespace sablekit::applog
