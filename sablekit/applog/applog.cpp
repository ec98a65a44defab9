/*
 * Sets up the process's logging and implements the Logs members defined here. Setup creates the
 * folder and the rotating file, reads or makes the install identifier, and builds the reporter. It
 * chains the ring copy, the reporter and the file handler into one logger and makes that logger
 * the default. Setup also handles the crash file and logs "started". Report builds its header from
 * the same identifier, the reporter's organisation and RFC3339, while Close tears the pieces down
 * in a fixed order.
 */
#include "sablekit/applog/applog.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "sablekit/applog/applog_internal.h"
#include "sablekit/applog/crash.h"
#include "sablekit/applog/rotating.h"
#include "sablekit/base/files.h"
#include "sablekit/base/random.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/log/text.h"

namespace sablekit::applog {

namespace fs = std::filesystem;

namespace {

// The number of recent-events lines appended to a report.
constexpr int kReportLines = 500;

// Strips both ends, so "  0123456789  \n" gives "0123456789"; text that is all whitespace gives
// "".
std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

}  // namespace

std::string RFC3339(base::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  ::localtime_r(&secs, &local);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  // tm_gmtoff is in seconds east of UTC. 3600 becomes 60 minutes and "+01:00", while -16200
  // becomes -270 and "-04:30".
  long offset = local.tm_gmtoff / 60;
  // Any zone with a zero offset is written as "Z", not "+00:00".
  if (offset == 0) return out + "Z";
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  return out + zone;
}

std::string InstallID(const fs::path& dir) {
  fs::path file = dir / "install-id";
  if (auto text = base::ReadFile(file)) {
    std::string id = trimSpace(*text);
    // A trimmed identifier shorter than 8 characters, or an unreadable file, falls through to
    // making a new one.
    if (id.size() >= 8) return id;
  }
  // 16 random bytes give 32 hex characters. If the write fails, the identifier lives only for this
  // call, and the next call makes another.
  std::string id = base::RandomHex(16);
  (void)base::WriteFile(file, id + "\n", 0600);
  return id;
}

std::string Logs::Report() const {
  base::Clock& c = clock ? *clock : base::RealClock();
  // The organisation is empty before sign-in, which the header shows as "not signed in".
  std::string org = reporter ? reporter->Org() : "";
  if (org.empty()) org = "not signed in";
  // Only the first 8 characters of the install identifier appear. The same 8 identify the
  // reporter.
  std::string out = product + " v" + version + " | org " + org + " | install " + installID.substr(0, 8) + " | " + os +
                    "/" + arch + " | " + RFC3339(c.Now()) + "\n";
  for (const auto& line : debuglog::Recent(kReportLines)) out += line + "\n";
  return out;
}

// Wraps the full handler chain (ring copy, reporter, file), so shell records that pass the filter
// go everywhere the main logger's records go.
log::Logger Logs::ShellLogger() const { return log::Logger(NewDropAssets(logger.handler())); }

void Logs::Close() {
  // The reporter is closed before its callback is cleared, so the records it drains can still be
  // counted.
  if (reporter) {
    reporter->Close();
    // The telemetry client may end with the caller; records logged later are no longer counted.
    reporter->SetOnRecord(nullptr);
  }
  if (file) file->Close();
  if (crash) DisarmCrashCapture();
  // Clearing the flag means a second Close does not disarm crash capture again.
  crash = false;
}

base::Result<std::unique_ptr<Logs>> Setup(Options options) {
  // Both failures return before any other side effect, so a failed Setup leaves no default logger
  // or install identifier behind.
  if (auto r = base::MakeDirs(options.dir, 0700); !r) return base::Fail(r.error());
  auto file = RotatingFile::Open(options.dir / (options.name + ".log"));
  if (!file) return base::Fail(file.error());

  std::string installID = InstallID(options.dir);

  // Only this handler applies options.level. The ring copy placed in front of the reporter sees
  // records below it.
  std::shared_ptr<const log::Handler> fileHandler =
      std::make_shared<log::TextHandler>(*file, log::TextOptions{.level = options.level, .name_notice = true});
  // The reporter's own messages go to the file only, not back through the reporter or the ring.
  auto reporter = remotelog::Reporter::New({
      .product = options.product,
      .version = options.version,
      .local = log::Logger(fileHandler),
      .clock = options.clock,
  });
  reporter->SetIdentity(installID.substr(0, 8) + " " + options.os + "/" + options.arch);
  reporter->SetBreadcrumbs([](int n) { return debuglog::Recent(n); });
  // Counting needs both a client and a scope. With only one of them, nothing is counted.
  if (options.telemetry && !options.scope.empty()) {
    reporter->SetOnRecord([client = options.telemetry, warn = options.scope + "_warn_count",
                           error = options.scope + "_error_count"](log::Level level, const std::string& org) {
      // For example, with scope "agent", a Warn logged before sign-in adds 1 to "agent_warn_count"
      // under the organisation "0". Error and above go to "agent_error_count".
      client->Metric(org.empty() ? "0" : org, level >= log::LevelError ? error : warn, 1);
    });
  }
  // Records flow through NewTee into the ring, then through the reporter's handler, then into the
  // file handler.
  auto logs = std::make_unique<Logs>(Logs{
      .logger = log::Logger(NewTee(reporter->Handler(std::move(fileHandler)))),
      .reporter = reporter,
      .installID = std::move(installID),
      .product = options.product,
      .version = options.version,
      .os = options.os,
      .arch = options.arch,
      .file = *file,
      .clock = options.clock,
      .http = options.http,
  });
  log::SetDefault(logs->logger);

  ::unlink((options.dir / (options.name + ".debug.log")).c_str());

  fs::path crashFile = options.dir / (options.name + ".crash.log");
  // The previous run's report is read before crash capture is armed on the same file.
  if (std::string report = PreviousCrash(crashFile); !report.empty()) {
    logs->logger.Error("the previous run crashed", {{"report", report}});
  }
  if (options.crash_capture) {
    logs->crash = ArmCrashCapture(crashFile);
  } else {
    // Removed all the same, so that a crash is reported at one start only.
    (void)::unlink(crashFile.c_str());
  }

  // The fixed attributes come first and the caller's attributes follow in their given order,
  // matching the "started" line the tests expect.
  std::vector<log::Attr> attrs = {
      {"version", options.version},
      {"os", options.os},
      {"arch", options.arch},
      {"install", logs->installID},
  };
  for (auto& a : options.attrs) attrs.push_back(std::move(a));
  logs->logger.Notice("started", std::move(attrs));
  return logs;
}

}  // namespace sablekit::applog
