// The process's logging, set up once at start: the rotating log file in the data folder, the
// install identifier that names this installation, crash capture, and the logger that every
// component writes through (also made the default logger). Each record of Info and above is
// written to the file (from the file's lowest level) and copied into the recent-events ring;
// NOTICE and above also go to the signed-in server through the remote log reporter, and warnings
// and errors are counted as telemetry metrics. Problem reports send the recent events and the end
// of the log files to the server.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/log/log.h"
#include "sablekit/remotelog/remotelog.h"
#include "sablekit/session/http_client.h"
#include "sablekit/telemetry/telemetry.h"

namespace sablekit::applog {

struct Options {
  std::string product;                // product name ("Quillpost.app")
  std::string version;                // the program's version
  std::filesystem::path dir;          // folder of the log files
  std::string name;                   // base name of the log files ("quillpost")
  log::Level level = log::LevelInfo;  // lowest level written to the log file
  std::string os;                     // the platform the "started" record and the report name
  std::string arch;
  std::vector<log::Attr> attrs;  // extra attributes of the "started" record
  // Where warning and error counts go (Scope + "_warn_count", Scope + "_error_count"); both must
  // be set for them to be counted. The client must outlive the logs until Close.
  telemetry::Client* telemetry = nullptr;
  std::string scope;
  // The time of reports, the remote log reporter's waits and the problem reports' time-out; the
  // real clock when none.
  base::Clock* clock = nullptr;
  bool crash_capture = true;  // direct fatal signals and std::terminate to the crash file
  // The client of problem reports; when none, one with a 60-second time-out on `clock`. Must
  // outlive the logs.
  const session::HTTPClient* http = nullptr;
};

inline constexpr std::size_t kIssueBudget = 4u << 20;        // log text tried first in a report
inline constexpr std::size_t kIssueMinBudget = 64u << 10;    // halving stops below this
inline constexpr std::size_t kIssueMaxCompressed = 870'400;  // aim for the gzip'd log text
inline constexpr base::Duration kIssueTimeout = std::chrono::seconds(60);

class RotatingFile;

// The logging state, kept for the whole run.
struct Logs {
  log::Logger logger;
  std::shared_ptr<remotelog::Reporter> reporter;
  std::string installID;
  std::string product;
  std::string version;
  std::string os;
  std::string arch;
  std::shared_ptr<RotatingFile> file;
  base::Clock* clock = nullptr;
  const session::HTTPClient* http = nullptr;
  bool crash = false;  // fatal errors are directed to the crash file

  // A plain-text report for the user to pass on: a header line naming the product, version,
  // organisation, install and platform, then the recent-events ring (500 lines), each ended by a
  // line feed.
  std::string Report() const;

  // A logger for the desktop shell: its asset server's chatter below Warn is dropped.
  log::Logger ShellLogger() const;

  // The log text of a problem report for a budget of `budget` bytes of log files: Report, a line
  // naming the log file and the budget in KiB, then the end of the log files (the rotated one in
  // front when the current one is shorter than the budget), starting at a whole line when the
  // budget is filled. Redacted as remote log lines are, so no credential leaves in a report.
  std::string IssueLog(std::size_t budget) const;

  // Sends a problem report with the user's description, the settings window's state and the
  // gzip'd log text (halved from 4 MiB until it compresses to about 850 KiB) to the signed-in
  // server, or before any sign-in to the origin of `serverURL` without credentials. Returns the
  // server's receipt; errors are worded for the user.
  base::Result<std::string> SubmitIssue(const base::Context& ctx, std::string_view serverURL,
                                        std::string_view description, const base::OrderedJson& state) const;

  // Drains the remote log reporter (for at most two seconds), closes the log file (later records
  // are no longer written to it) and disarms crash capture, which removes the empty crash file, so
  // a clean exit leaves none. A second call does nothing.
  void Close();
};

// In order: creates the folder (0700), opens Name + ".log" for appending (0600), reads or makes
// the install identifier, makes the remote log reporter (identified by the install id's first 8
// characters and the platform, with the ring's lines as breadcrumbs, counting warnings and errors
// when a telemetry client and a scope are given), makes the logger the default logger, deletes the unused
// Name + ".debug.log", logs the Error "the previous run crashed" when Name + ".crash.log" holds a
// report, arms crash capture on that file, and logs the NOTICE "started". Fails only when the
// folder or the log file cannot be made.
base::Result<std::unique_ptr<Logs>> Setup(Options options);

// The install identifier in `dir`: the trimmed content of "install-id" when it has at least 8
// characters; otherwise a new one (32 lower-case hexadecimal characters) written there (0600). A
// failed write is ignored: the next start makes another.
std::string InstallID(const std::filesystem::path& dir);

// The handler chain's copy into the ring: passes each record on to `next` when that is enabled for
// it, and copies every record of Info and above into the recent-events ring as its local time
// ("15:04:05.000"), a space and its text form without the time.
std::shared_ptr<const log::Handler> NewTee(std::shared_ptr<const log::Handler> next);

// Drops records below Warn whose message starts with "[AssetFileServerFS]"; passes all others on.
std::shared_ptr<const log::Handler> NewDropAssets(std::shared_ptr<const log::Handler> next);

}  // namespace sablekit::applog
