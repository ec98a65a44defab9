/*
 * Tests Setup and its parts against a temporary folder, a fake server and a fake clock. The tests
 * cover the log file's contents and permissions, failed setup, how the install identifier is kept
 * or remade, and how each level is routed to the file, the recent-events ring, the server and the
 * metrics. They also cover the report header and the shell logger's filter. The ring belongs to
 * the whole process and Setup replaces the default logger, so tests tell their own records apart
 * with unique markers and restore a stderr default logger when they finish.
 */
#include "sablekit/applog/applog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <sstream>

#include "sablekit/base/clock.h"
#include "sablekit/base/json.h"
#include "sablekit/base/random.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/log/text.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/logs/log_routes.h"
#include "testing/support/temp_dir.h"

namespace sablekit::applog {
namespace {

namespace fs = std::filesystem;
using qp_testing::ReadFile;
using qp_testing::WriteFile;

// The two extra attributes show up in the "started" line as beta=false and scope="".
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
  // The UTC form "2026-03-01T14:03:07.042Z" has 24 characters. It is rewritten as "...042+00:00"
  // and checked against the shape below.
  if (t.size() == 24 && t.back() == 'Z') return isLogTime(std::string(t.substr(0, 23)) + "+00:00");
  // In the shape, 'd' stands for any digit and '+' for either sign; every other character must
  // match exactly.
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
    // For example, "time=... level=WARN msg=x" becomes "level=WARN msg=x". A line without a time
    // attribute, such as "earlier line", is kept whole.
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
  // Only lower-case hexadecimal passes.
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

unsigned modeOf(const fs::path& p) {
  struct stat st;
  // Keeps the setuid, setgid, sticky and permission bits. A failed stat gives 0, so the mode check
  // on a missing file fails instead of crashing.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// This test checks that existing text is appended to, that Debug is below the file's level, that
// the default logger writes to the same file, and that records logged after Close are lost.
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
  // Setup made a logger on a now-closed file the default, so a stderr logger is put back before
  // the folder is removed.
  log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(log::StderrWriter())));
}

// Both the new parent folder and the log folder get 0700. The second Close checks that a repeated
// call is harmless.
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

// The first case puts a regular file where a parent folder should be. The second puts a folder
// where the log file should be.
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
  // Missing, too short and blank contents all produce a new identifier. Surrounding whitespace is
  // trimmed, and exactly 8 characters is enough to keep the content.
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
      // The raw content, spaces included, must be unchanged.
      EXPECT_EQ(ReadFile(tmp / "install-id"), *c.file) << "a kept identifier is not rewritten";
      continue;
    }
    EXPECT_TRUE(isHex32(id)) << id;
    EXPECT_EQ(ReadFile(tmp / "install-id"), id + "\n");
    // A second call reads back the identifier the first one wrote.
    EXPECT_EQ(InstallID(tmp.path()), id);
  }
}

TEST(AppLogInstallID, AnUnwritableFolderStillGivesAnIdentifier) {
  qp_testing::TempDir tmp;
  // The folder does not exist, so the write fails. The call still returns 32 characters, and the
  // next call makes a different identifier because nothing was saved.
  std::string id = InstallID(tmp / "missing");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(InstallID(tmp / "missing"), id);
}

void restoreDefaultLogger() { log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(log::StderrWriter()))); }

// The ring is the process's: a marker names one test run's records only.
std::string uniqueMarker(const std::string& base) {
  // The counter goes up with each call, giving "routing-1", then "routing-2", and so on.
  static int runs = 0;
  return base + "-" + std::to_string(++runs);
}

// The ring's lines that hold `marker`.
std::vector<std::string> ringLinesWith(const std::string& marker) {
  std::vector<std::string> out;
  // Looks only at the 500 most recent ring lines.
  for (auto& l : debuglog::Recent(500))
    if (l.find(marker) != std::string::npos) out.push_back(l);
  return out;
}

TEST(AppLog, RoutesEachLevelToTheFileTheRingTheServerAndTheMetrics) {
  struct Case {
    log::Level level;
    std::string name;    // the level as the file and the ring write it; "" when neither gets it
    std::string remote;  // the level word of the line the server gets; "" for none
    std::string metric;  // the metric counted, "" for none
  };
  // Levels below Info reach nothing. Levels from Info up to Notice reach only the file and the
  // ring. From Notice up, records also reach the server. Warn and Error also count a metric under
  // the organisation "0", because they were logged before sign-in. Levels between the named ones
  // are written as an offset, such as "WARN+1".
  const Case cases[] = {
      {log::LevelDebug, "", "", ""},
      {-1, "", "", ""},
      {log::LevelInfo, "INFO", "", ""},
      {1, "INFO+1", "", ""},
      {log::LevelNotice, "NOTICE", "info", ""},
      {3, "INFO+3", "info", ""},
      {log::LevelWarn, "WARN", "warn", "0/agent_warn_count"},
      {5, "WARN+1", "warn", "0/agent_warn_count"},
      {log::LevelError, "ERROR", "error", "0/agent_error_count"},
      {9, "ERROR+1", "error", "0/agent_error_count"},
  };
  auto server = qp_testing::fakeserver::FakeServer::Start();
  ASSERT_TRUE(server.has_value());
  auto routes = qp_testing::fakeserver::InstallLogRoutes(**server);
  base::FakeClock clock;
  telemetry::Client metrics({.URL = (*server)->Origin() + "/telemetry", .Clock = &clock});
  qp_testing::TempDir tmp;
  Options options = optionsIn(tmp.path());
  options.telemetry = &metrics;
  options.scope = "agent";
  auto logs = applog::Setup(options);
  ASSERT_TRUE(logs.has_value());
  // The "scan" group prefixes the attributes, which appear as scan.id and scan.pages.
  log::Logger scoped = (*logs)->logger.WithGroup("scan").With({{"id", "ab12"}});
  const std::string run = uniqueMarker("routing");
  for (const auto& c : cases) {
    // Each level gets its own marker, such as "routing-1-5" for level 5.
    std::string marker = run + "-" + std::to_string(c.level);
    scoped.Log(c.level, marker, {{"pages", 2}});
  }
  // Held until the sign-in, then sent.
  ASSERT_TRUE((*logs)->reporter->Configure({.BaseURL = (*server)->Origin(), .Token = "tok", .OrgID = "org7"}));
  (*logs)->Close();
  std::string file = ReadFile(tmp / "quillpost.log");
  auto remote = routes->Lines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string marker = run + "-" + std::to_string(c.level);
    auto ring = ringLinesWith("msg=" + marker + " ");
    std::vector<qp_testing::fakeserver::LogLine> sent;
    for (const auto& l : remote) {
      // Errors carry recent lines, which name other records: only the record's own line counts.
      if (l.msg.substr(0, l.msg.find('\n')).find(" msg=" + marker + " ") != std::string::npos) sent.push_back(l);
    }
    if (c.remote.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].level, c.remote);
      // A server line starts with the product and version, then the organisation, the install
      // identifier's first 8 characters and the platform in brackets.
      EXPECT_TRUE(sent[0].msg.starts_with("Quillpost.app v1.2.3[org7 " + (*logs)->installID.substr(0, 8) +
                                          " linux/amd64] - time="))
          << sent[0].msg;
      EXPECT_NE(sent[0].msg.find(" level=" + log::LevelName(c.level) + " msg=" + marker + " scan.id=ab12 scan.pages=2"),
                std::string::npos)
          << sent[0].msg;
    }
    std::string text = "level=" + c.name + " msg=" + marker + " scan.id=ab12 scan.pages=2";
    if (c.name.empty()) {
      EXPECT_EQ(file.find(marker + " "), std::string::npos);
      EXPECT_TRUE(ring.empty());
      continue;
    }
    // The leading space comes from the time attribute in front of the level.
    EXPECT_NE(file.find(" " + text + "\n"), std::string::npos) << file;
    ASSERT_EQ(ring.size(), 1u);
    // The ring line is the record's time, "15:04:05.000", and its text without a time attribute.
    EXPECT_EQ(ring[0].substr(12), " " + text);
    // "15:04:05.000" is 12 characters long, with a colon at index 2.
    EXPECT_EQ(ring[0][2], ':');
    EXPECT_EQ(ring[0].find("time="), std::string::npos);
  }

  // Counts sit in the client until flushed, so they are flushed before the server's metrics are
  // read.
  metrics.Flush(base::Context::Background());
  std::vector<std::string> counted, want;
  for (const auto& e : routes->Metrics()) {
    counted.push_back(e["payload"]["name"]);
    EXPECT_EQ(e["payload"]["value"], 1.0);
  }
  for (const auto& c : cases)
    if (!c.metric.empty()) want.push_back(c.metric);
  // The metrics arrive in the order the cases were logged.
  EXPECT_EQ(counted, want);
  restoreDefaultLogger();
}

TEST(AppLog, TheRingGetsRecordsBelowTheFilesLevel) {
  qp_testing::TempDir tmp;
  Options options = optionsIn(tmp.path());
  // The file handler keeps only Warn and above. The Info record must still reach the ring, which
  // sits in front of the file handler's level check.
  options.level = log::LevelWarn;
  auto logs = applog::Setup(options);
  ASSERT_TRUE(logs.has_value());
  const std::string marker = uniqueMarker("ring-only");
  (*logs)->logger.Info(marker);
  (*logs)->Close();
  EXPECT_EQ(ReadFile(tmp / "quillpost.log"), "");
  EXPECT_EQ(ringLinesWith("msg=" + marker).size(), 1u);
  restoreDefaultLogger();
}

TEST(AppLog, ReportHasAHeaderAndTheRecentEvents) {
  qp_testing::TempDir tmp;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  base::FakeClock clock(base::WallTime(std::chrono::seconds(1'772'373'787)));  // 2026-03-01T14:03:07Z
  Options options = optionsIn(tmp.path());
  options.clock = &clock;
  auto logs = applog::Setup(options);
  ASSERT_TRUE(logs.has_value());
  (*logs)->logger.Warn("report-marker");
  std::string report = (*logs)->Report();
  (*logs)->Close();

  std::string header = report.substr(0, report.find('\n') + 1);
  EXPECT_EQ(header, "Quillpost.app v1.2.3 | org not signed in | install " + (*logs)->installID.substr(0, 8) +
                        " | linux/amd64 | 2026-03-01T14:03:07Z\n");
  auto recent = debuglog::Recent(500);
  std::string body;
  for (const auto& l : recent) body += l + "\n";
  // After the header, the report holds the ring's latest 500 lines, each ended by a line feed.
  EXPECT_EQ(report.substr(header.size()), body);
  EXPECT_TRUE(report.ends_with(" level=WARN msg=report-marker\n")) << report;
  restoreDefaultLogger();
}

TEST(AppLog, TheReportNamesTheOrganisationAfterSignIn) {
  auto server = qp_testing::fakeserver::FakeServer::Start();
  ASSERT_TRUE(server.has_value());
  qp_testing::TempDir tmp;
  auto logs = applog::Setup(optionsIn(tmp.path()));
  ASSERT_TRUE(logs.has_value());
  // Signing in supplies the organisation, and Report reads it from the reporter.
  ASSERT_TRUE((*logs)->reporter->Configure({.BaseURL = (*server)->Origin(), .Token = "tok", .OrgID = "org7"}));
  std::string report = (*logs)->Report();
  (*logs)->Close();
  EXPECT_TRUE(report.starts_with("Quillpost.app v1.2.3 | org org7 | install ")) << report;
  restoreDefaultLogger();
}

TEST(AppLog, ShellLoggerDropsOnlyTheAssetServersChatter) {
  struct Case {
    log::Level level;
    std::string message;
    bool kept;
  };
  // Only a message that starts with the prefix and is below Warn is dropped. The prefix in the
  // middle of a message, or any Warn or above, is kept.
  const Case cases[] = {
      {log::LevelInfo, "[AssetFileServerFS] GET /index.html", false},
      {log::LevelNotice, "[AssetFileServerFS] served", false},
      {log::LevelWarn, "[AssetFileServerFS] missing file", true},
      {log::LevelError, "[AssetFileServerFS] broken", true},
      {log::LevelInfo, "window shown [AssetFileServerFS]", true},
      {log::LevelInfo, "window shown", true},
  };
  qp_testing::TempDir tmp;
  auto logs = applog::Setup(optionsIn(tmp.path()));
  ASSERT_TRUE(logs.has_value());
  log::Logger shell = (*logs)->ShellLogger().With({{"part", "shell"}});
  for (const auto& c : cases) shell.Log(c.level, c.message);
  (*logs)->Close();
  std::string file = ReadFile(tmp / "quillpost.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // These messages contain spaces, so the file writes them quoted, followed by the attribute
    // added through With.
    std::string quoted = "msg=\"" + c.message + "\" part=shell\n";
    EXPECT_EQ(file.find(quoted) != std::string::npos, c.kept) << file;
  }
  restoreDefaultLogger();
}

}  // namespace
}  // namespace sablekit::applog
