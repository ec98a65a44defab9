// The process's logging, set up once at start: the rotating log file in the data folder, the
// install identifier that names this installation, crash capture, and the logger that every
// component writes through (also made the default logger). Each record of Info and above is
// written to the file (from the file's lowest level) and copied into the recent-events ring.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/error.h"
#include "sablekit/log/log.h"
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
  // be set for them to be counted. The client must outlive the logger.
  telemetry::Client* telemetry = nullptr;
  std::string scope;
  base::Clock* clock = nullptr;  // the time of the report; the real clock when none
  bool crash_capture = true;     // direct fatal signals and std::terminate to the crash file
};

class RotatingFile;

// The logging state, kept for the whole run.
struct Logs {
  log::Logger logger;
  std::string installID;
  std::string product;
  std::string version;
  std::string os;
  std::string arch;
  std::shared_ptr<RotatingFile> file;
  base::Clock* clock = nullptr;
  bool crash = false;  // fatal errors are directed to the crash file

  // A plain-text report for the user to pass on: a header line naming the product, version,
  // organisation, install and platform, then the recent-events ring (500 lines), each ended by a
  // line feed.
  std::string Report() const;

  // A logger for the desktop shell: its asset server's chatter below Warn is dropped.
  log::Logger ShellLogger() const;

  // Closes the log file (later records are no longer written to it) and disarms crash capture, so
  // a clean exit leaves the crash file empty. A second call does nothing.
  void Close();
};

// In order: creates the folder (0700), opens Name + ".log" for appending (0600), reads or makes
// the install identifier, makes the logger the default logger, deletes the unused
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

// Counts each record of Warn and above as the metric scope + "_warn_count" (below Error) or
// scope + "_error_count", in the category org() or "0" when that is empty, then passes it on.
std::shared_ptr<const log::Handler> NewMetricCounter(std::shared_ptr<const log::Handler> next,
                                                     telemetry::Client& client, std::string scope,
                                                     std::function<std::string()> org);

// Drops records below Warn whose message starts with "[AssetFileServerFS]"; passes all others on.
std::shared_ptr<const log::Handler> NewDropAssets(std::shared_ptr<const log::Handler> next);

}  // namespace sablekit::applog
