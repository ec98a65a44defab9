// qp-tray-trial: starts the agent many times, each on a desktop of its own (a virtual display, a
// private session bus and the tests' tray host), and counts the starts whose tray item reached the
// host. Each start is then stopped with SIGTERM and must exit 0. A measurement, not a test: run it
// through testing/tray_trial.sh, which also loads the machine.
//
//   qp-tray-trial <agent> <starts> <once|asked> [seconds to wait for the item, 30] [folder for failures]
//
// once:  the host takes its name before the agent starts, once, as a real tray host does.
// asked: the host takes its name only as the agent's tray library asks who owns it.
// One line per start, then a summary line; the exit status is 0 only when every start showed its
// icon and exited 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/agentrun/agent_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The tray's own lines of the agent's log, for the record of a start that showed no icon.
std::string trayLines(const std::string& log) {
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find("tray") != std::string::npos || line.find("stopping") != std::string::npos) out += "    " + line + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string(argv[3]) != "once" && std::string(argv[3]) != "asked")) {
    std::fprintf(stderr, "usage: %s <agent> <starts> <once|asked> [seconds, 30] [folder for failures]\n", argv[0]);
    return 2;
  }
  const fs::path agent = fs::absolute(argv[1]);
  const int starts = std::atoi(argv[2]);
  const bool asked = std::string(argv[3]) == "asked";
  const auto limit = std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 30);
  const fs::path failures = argc > 5 ? fs::path(argv[5]) : fs::path();
  if (starts <= 0 || limit.count() <= 0) {
    std::fprintf(stderr, "the number of starts and the seconds must be positive\n");
    return 2;
  }

  int shown = 0, exitedZero = 0, remade = 0, skipped = 0;
  double slowest = 0;
  for (int i = 1; i <= starts; ++i) {
    std::string why;
    auto desktop = qp_testing::AgentDesktop::Start(&why, {.reannounce = false, .whenAsked = asked});
    if (!desktop) {
      std::printf("start %d: no desktop: %s\n", i, why.c_str());
      ++skipped;
      continue;
    }
    qp_testing::AgentWorld w(agent);
    const auto began = Clock::now();
    auto run = w.start({}, desktop->env());
    const auto item = desktop->watcher->WaitForItem(limit);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // Signalled only once it runs: the trial is about the icon, not about a signal in the first moments.
    const bool running = w.logShows("msg=\"agent running\"", 1, 60s);
    run->Signal(SIGTERM);
    const auto code = run->Wait(60s);
    const std::string log = qp_testing::ReadFile(w.log);
    const std::size_t tries = count(log, "msg=\"tray icon shown\"");
    const bool ok = item.has_value() && code == 0;
    if (item) {
      ++shown;
      if (seconds > slowest) slowest = seconds;
    }
    if (code == 0) ++exitedZero;
    if (tries > 0) ++remade;
    std::printf("start %d: %s in %.2f s, name %s, exit %s%s\n", i, item ? "icon" : "NO ICON", seconds,
                desktop->watcher->NameTaken() ? "taken" : "NOT TAKEN",
                code ? std::to_string(*code).c_str() : "none (killed or still running)",
                tries > 0 ? ", item made again" : "");
    if (!ok) {
      std::printf("  running: %s\n%s", running ? "yes" : "no", trayLines(log).c_str());
      if (!failures.empty()) {
        const fs::path dir = failures / ("start-" + std::to_string(i));
        fs::create_directories(dir);
        fs::copy_file(w.log, dir / "quillpost.log", fs::copy_options::overwrite_existing);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(w.tmp.path(), ec)) {
          if (e.path().filename().string().starts_with("output-")) fs::copy_file(e.path(), dir / "output.txt", ec);
        }
      }
    }
    std::fflush(stdout);
  }
  std::printf("summary: mode %s, %d starts: icon shown %d/%d, exit 0 %d/%d, item made again %d, no desktop %d, "
              "slowest icon %.2f s\n",
              asked ? "asked" : "once", starts, shown, starts, exitedZero, starts, remade, skipped, slowest);
  return shown == starts && exitedZero == starts ? 0 : 1;
}
