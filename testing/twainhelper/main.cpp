// The fake TWAIN helper program; see fake_helper.h for its script.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "sablekit/base/json.h"

namespace {

namespace fs = std::filesystem;
using sablekit::base::Json;

// Read once in main before any thread starts, then shared by answer and the scan threads; an
// unreadable or non-JSON script becomes an empty object, so every key takes its default.
Json script;
// Set by "Stop" and cleared by each new "Scan"; the scan thread checks it before each page, so a
// stop takes effect only after the page being written.
std::atomic<bool> stopRequested{false};
// Counts scans, so their output folders are out-0, out-1, … in the working directory.
int scans = 0;

void say(const std::string& line) {
  std::string s = line + "\n";
  (void)!::write(1, s.data(), s.size());
}

void pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Only an integer value counts; a float, string or missing key gives the fallback.
int number(const char* key, int fallback = 0) {
  auto it = script.find(key);
  return it != script.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

bool flag(const char* key) {
  auto it = script.find(key);
  return it != script.end() && it->is_boolean() && it->get<bool>();
}

// True when the key holds an array containing exactly this command string, as "garbage" and "hang"
// do.
bool listed(const char* key, const std::string& cmd) {
  auto it = script.find(key);
  if (it == script.end() || !it->is_array()) return false;
  for (const auto& c : *it) {
    if (c == cmd) return true;
  }
  return false;
}

void append(const char* file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

void writeAll(const fs::path& path, const std::string& data, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out << data;
}

void runScan(fs::path folder) {
  Json pages = script.value("pages", Json::array());
  int delay = number("page_delay_ms", 20);
  int dieAfter = number("die_after_pages", -1);
  const bool growing = flag("growing_pages");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (stopRequested) break;
    // The check comes before page i is written: with die_after_pages 2, page-0000 and page-0001
    // are written and the helper exits at i = 2.
    if (dieAfter == static_cast<int>(i)) std::_Exit(4);
    char name[32];
    std::snprintf(name, sizeof name, "page-%04zu.jpg", i);
    std::string text = pages[i].get<std::string>();
    // Only a test about growing pages gets halves: a loaded machine can stretch the pause between
    // them past the client's two looks, which then rightly take the first half for the page.
    if (growing) {
      writeAll(folder / name, text.substr(0, text.size() / 2), std::ios::trunc);
      // The delay is split so both halves add up to it: 25 ms becomes 12 and then 13.
      pause(delay / 2);
      writeAll(folder / name, text.substr(text.size() / 2), std::ios::app);
      pause(delay - delay / 2);
    } else {
      // Whole at once: written aside and renamed into place.
      writeAll(folder / (std::string(name) + ".part"), text, std::ios::trunc);
      // The rename makes the page appear whole under its final name.
      fs::rename(folder / (std::string(name) + ".part"), folder / name);
      pause(delay);
    }
  }
  // A die_after_pages equal to the page count exits after the last page but before done.jpg.
  if (dieAfter == static_cast<int>(pages.size())) std::_Exit(4);
  if (!flag("no_done")) writeAll(folder / "done.jpg", "", std::ios::trunc);
}

std::string answer(const Json& req) {
  std::string cmd = req.value("Cmd", "");
  // The pause comes before any other handling, including "garbage" and "Stop".
  if (auto delays = script.find("reply_delay_ms"); delays != script.end() && delays->contains(cmd)) {
    pause((*delays)[cmd].get<int>());
  }
  if (listed("garbage", cmd)) return "this is not JSON";
  if (cmd == "Scanners") return script.value("scanners", Json::array()).dump();
  if (cmd == "Settings") return script.value("settings", Json::array()).dump();
  if (cmd == "Stop") {
    stopRequested = true;
    return "{}";
  }
  if (cmd == "Scan") {
    // It returns without starting a scan or clearing the stop request.
    if (script.contains("scan_reply")) return script["scan_reply"].dump();
    stopRequested = false;
    fs::path folder = fs::current_path() / ("out-" + std::to_string(scans++));
    fs::create_directories(folder);
    // The thread is detached so the reply goes out while pages are still being written.
    std::thread(runScan, folder).detach();
    return Json(folder.string()).dump();
  }
  return "null";
}

}  // namespace

int main(int argc, char** argv) {
  say("fake helper starting");
  std::ifstream in("script.json");
  std::stringstream text;
  text << in.rdbuf();
  // Parsing with exceptions off yields a discarded value on bad input instead of throwing.
  script = Json::parse(text.str(), nullptr, false);
  if (script.is_discarded()) script = Json::object();
  // Each line holds the first argument, or nothing, then the process id; HelperStarts counts these
  // lines.
  append("starts.log", std::string(argc > 1 ? argv[1] : "") + " " + std::to_string(::getpid()));
  if (flag("exit_before_ready")) return 3;
  pause(number("ready_delay_ms"));
  if (flag("never_ready")) {
    for (;;) pause(1000);
  }
  const char* path = std::getenv("QUILLPOST_TWAIN_PIPE");
  if (path == nullptr) {
    say("no socket path");
    return 2;
  }
  // With a listen delay, "Ready" comes before the socket exists, so connecting fails until the
  // delay passes.
  bool late = number("listen_delay_ms") > 0;
  if (late) {
    say("Ready");
    pause(number("listen_delay_ms"));
  }
  int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  ::unlink(path);
  if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say(std::string("bind: ") + std::strerror(errno));
    return 2;
  }
  // The user id changes after bind, so the socket file is created under the starting user.
  if (int uid = number("listen_as_uid", -1); uid >= 0 && ::setresuid(uid, uid, uid) != 0) {
    say(std::string("setresuid: ") + std::strerror(errno));
    return 2;
  }
  if (::listen(srv, 8) != 0) return 2;
  if (!late) say("Ready");
  for (;;) {
    int c = ::accept(srv, nullptr, nullptr);
    if (c < 0) continue;
    std::string body;
    char buf[4096];
    // The request is read until the client closes its side, so a client must stop writing before
    // it waits for the reply.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) body.append(buf, static_cast<std::size_t>(n));
    append("requests.log", body);
    Json req = Json::parse(body, nullptr, false);
    std::string cmd = req.is_object() ? req.value("Cmd", "") : "";
    // A hung command blocks the only loop, so no later connection is accepted.
    if (listed("hang", cmd)) {
      for (;;) pause(1000);
    }
    std::string reply = answer(req);
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
}
