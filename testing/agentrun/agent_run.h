// Runs the real agent executable in a user's world made in a temporary folder (home, runtime
// folder, registry), with its standard output and error going to a file, for process-level tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/statusnotifier/statusnotifier.h"
#include "testing/support/temp_dir.h"

namespace qp_testing {

// One run of the agent.
class AgentRun {
 public:
  // `memoryCap`: bytes of memory the agent may allocate, 0 for no cap. It keeps a test whose
  // fault is an endless read from taking the machine's memory with it.
  AgentRun(const std::filesystem::path& exe, const std::vector<std::string>& args, std::vector<std::string> env,
           const std::filesystem::path& output, std::size_t memoryCap = 0);
  // Kills the process if it still runs.
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  void Signal(int sig);
  // The exit code, or nullopt when the process did not end in time (or died of a signal).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether the process ended, by exit or by a signal, within `limit`.
  bool Ends(std::chrono::milliseconds limit);
  // The signal that ended the process, once it ended by one.
  std::optional<int> EndSignal() const;
  std::string Output() const;
  pid_t Pid() const { return pid_; }

 private:
  bool waitEnd(std::chrono::milliseconds limit);

  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status once the process ended
};

// Writes a program to `path` (mode 0755) that, when run, records its arguments one per line and
// then "handed=" and the arguments handed to it in its environment, in ArgvFile(path) (see
// testing/recorder): it stands in for another installation's agent.
void WriteHandOverRecorder(const std::filesystem::path& path);

// A user's world in a temporary folder.
struct AgentWorld {
  explicit AgentWorld(std::filesystem::path exe);

  std::filesystem::path exe;
  TempDir tmp;
  std::filesystem::path home = tmp / "home";
  std::filesystem::path data = home / ".config" / "Vantorium" / "Quillpost2";
  std::filesystem::path log = data / "quillpost.log";
  std::filesystem::path runtime = tmp / "run";
  int runs = 0;

  // The environment of every run: the world's folders, a plain PATH, a refusing proxy for every
  // host but loopback, and the sanitizers' options.
  std::vector<std::string> env() const;
  // Starts the agent; `extraEnv` entries replace those of env() with the same name.
  std::unique_ptr<AgentRun> start(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {},
                                  std::size_t memoryCap = 0);
  // Waits until the log holds `needle` (at least `times` times).
  bool logShows(std::string_view needle, std::size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::size_t logCount(std::string_view needle) const;
};

// A desktop for the agent: a virtual display, a private session bus and a status-notifier host
// that reads the agent's tray item.
struct AgentDesktop {
  // nullptr (and why) when Xvfb or dbus-daemon is missing.
  static std::unique_ptr<AgentDesktop> Start(std::string* why);
  // With a tray host that takes its name as `host` says.
  static std::unique_ptr<AgentDesktop> Start(std::string* why, FakeWatcher::Options host);

  // The environment entries that put the agent on this desktop.
  std::vector<std::string> env() const;
  // The entries that make the agent's first tray item lose the race between the tray host's name
  // and the tray library's own bus connection, as a loaded machine now and then does (a preloaded
  // library holds that connection back until the name has been seen). A sanitizer build also needs
  // verify_asan_link_order=0 in ASAN_OPTIONS.
  static std::vector<std::string> FirstTrayItemLosesItsRace();
  // Waits until the first tray item's menu has an entry with this label.
  bool menuShows(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<FakeWatcher> watcher;
};

}  // namespace qp_testing
