// The idle cost of the whole agent, as the real executable in a temporary user's world, paired
// with the fake server's test peer on loopback and signed in to the fake server.
//
//   BM_IdleRSS  the first launch carries a pairing link; the peer signs the agent in (remembered)
//               and nothing else happens: no scan, no settings window. After it has settled, the
//               agent's resident memory (VmRSS). Counters (MiB): rss_mb, and its parts rss_anon_mb
//               (the agent's own memory) and rss_file_mb (program and library pages).
//   BM_Startup  a previous run left a saved pairing and a remembered sign-in; each of several
//               launches is timed from just before the fork to the first answer of its data port
//               (the port and its token come in the launch's new hello; any HTTP status counts).
//               Counters: startup_ms (median), startup_min_ms, startup_max_ms, runs, and
//               startup_hello_ms (median time to the hello that names the port).
//
// A failure prints the agent's log to standard error and marks the benchmark failed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sablekit/base/json.h"
#include "testing/agentrun/agent_run.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/fakeserver/peer/peer.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fake = qp_testing::fakeserver;
using sablekit::base::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the agent is left alone after the sign-in before its memory is read: start-up work
// (restored links, the first update check, the watcher's first pass) is over by then.
constexpr auto kSettle = 10s;
constexpr int kStartupRuns = 7;
constexpr std::string_view kToken = "bench-token";
constexpr int kOrgID = 7;
constexpr std::string_view kSignedIn = "msg=\"signed in\"";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The fake server with a user to sign in as, the pairing routes, a peer, and the agent's world.
struct Setup {
  std::unique_ptr<fake::FakeServer> server;
  std::shared_ptr<fake::PairingRoutes> pairing;
  std::unique_ptr<fake::Peer> peer;
  qp_testing::AgentWorld world{QP_AGENT_EXE};
  std::string error;  // why the set-up failed; empty when it worked

  Setup() {
    auto started = fake::FakeServer::Start();
    if (!started) {
      error = "fake server: " + started.error().Message();
      return;
    }
    server = std::move(*started);
    server->Update([](fake::Model& m) {
      m.token = kToken;
      m.org_id = std::to_string(kOrgID);
      m.me = {{"id", 7}, {"name", "Ada"}, {"email", "ada@example.com"}};
    });
    pairing = fake::InstallPairingRoutes(*server);
    auto p = fake::Peer::Start(*server, *pairing);
    if (!p) {
      error = "peer: " + p.error().Message();
      return;
    }
    peer = std::move(*p);
  }

  // Prints the agent's output and log, for a failed run.
  void dump(const qp_testing::AgentRun& agent) const {
    std::fprintf(stderr, "--- agent output ---\n%s\n--- agent log ---\n%s\n", agent.Output().c_str(),
                 qp_testing::ReadFile(world.log).c_str());
  }

  // First launch with a pairing link, then a remembered sign-in through the peer. Leaves the
  // agent running; empty (with `error` set) when a step failed.
  std::unique_ptr<qp_testing::AgentRun> pairAndSignIn() {
    auto agent = world.start({peer->AppLink(peer->NewCode())});
    if (!peer->WaitHellos(1, 60s)) {
      error = "the agent never said hello";
      dump(*agent);
      return nullptr;
    }
    auto sent =
        peer->Send("signin", "SetSession", {server->Origin(), kToken, std::to_string(kOrgID), "agent-bench", true});
    if (!sent || *sent == 0 || !peer->WaitFinal("signin", 60s) || peer->Final("signin")->Data() != Json(true)) {
      error = "the sign-in failed";
      dump(*agent);
      return nullptr;
    }
    return agent;
  }

  // Stops the agent with SIGTERM; false (with `error` set) when it did not end cleanly.
  bool stop(qp_testing::AgentRun& agent) {
    agent.Signal(SIGTERM);
    if (agent.Wait(20s) != 0) {
      error = "the agent did not end cleanly";
      dump(agent);
      return false;
    }
    return true;
  }
};

// A "<name>:  <n> kB" memory field of /proc/<pid>/status in MiB; nullopt when it cannot be read.
std::optional<double> statusMiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
  }
  return std::nullopt;
}

// Sends one GET to the loopback data port and reads until a status line has come back. Gives the
// status, or 0 when nothing answered within a few seconds.
int getStatus(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[512];
      while (got.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // "HTTP/1.1 200 OK"
      if (got.starts_with("HTTP/1.") && got.size() >= 12) status = std::atoi(got.substr(9, 3).c_str());
    }
  }
  ::close(fd);
  return status;
}

void BM_IdleRSS(benchmark::State& state) {
  for (auto _ : state) {
    Setup s;
    auto agent = s.error.empty() ? s.pairAndSignIn() : nullptr;
    if (!agent) {
      state.SkipWithError(s.error.c_str());
      break;
    }
    std::this_thread::sleep_for(kSettle);
    auto rss = statusMiB(agent->Pid(), "VmRSS");
    if (!rss) {
      s.dump(*agent);
      state.SkipWithError("the agent's memory could not be read (did it end?)");
      break;
    }
    // How much of it is the agent's own memory, and how much pages of the program and its libraries.
    const double anon = statusMiB(agent->Pid(), "RssAnon").value_or(0);
    const double file = statusMiB(agent->Pid(), "RssFile").value_or(0);
    if (!s.stop(*agent)) {
      state.SkipWithError(s.error.c_str());
      break;
    }
    state.counters["rss_mb"] = *rss;
    state.counters["rss_anon_mb"] = anon;
    state.counters["rss_file_mb"] = file;
  }
}
BENCHMARK(BM_IdleRSS)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Startup(benchmark::State& state) {
  for (auto _ : state) {
    Setup s;
    // The previous run that leaves the saved pairing and the remembered sign-in.
    auto first = s.error.empty() ? s.pairAndSignIn() : nullptr;
    if (!first || !s.stop(*first)) {
      state.SkipWithError(s.error.c_str());
      break;
    }
    std::vector<double> times;
    std::vector<double> hellosAt;  // when the peer heard the hello that names the port
    for (int run = 0; run < kStartupRuns; ++run) {
      const std::size_t hellos = s.peer->Hellos().size();
      const std::size_t signIns = s.world.logCount(kSignedIn);
      const auto t0 = Clock::now();
      auto agent = s.world.start({});
      if (!s.peer->WaitHellos(hellos + 1, 60s)) {
        s.error = "a restarted agent never said hello";
        s.dump(*agent);
        break;
      }
      Json hello = s.peer->Hellos()[hellos].Data();
      Json data = hello.is_object() ? hello.value("data", Json()) : Json();
      if (!data.is_object() || !data["port"].is_number_integer() || !data["token"].is_string()) {
        s.error = "no data port in the hello";
        s.dump(*agent);
        break;
      }
      // The page key is the hello's data token: the agent answers as it would a paired browser.
      if (getStatus(data["port"].get<int>(), "/?t=" + data["token"].get<std::string>()) == 0) {
        s.error = "the data port did not answer";
        s.dump(*agent);
        break;
      }
      times.push_back(ms(Clock::now() - t0));
      hellosAt.push_back(ms(s.peer->Hellos()[hellos].at - t0));
      // Only a run that restored the remembered sign-in counts: that is the start being measured.
      if (!s.world.logShows(kSignedIn, signIns + 1, 20s)) {
        s.error = "a restarted agent did not restore its sign-in";
        s.dump(*agent);
        break;
      }
      if (!s.stop(*agent)) break;
    }
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      break;
    }
    std::sort(times.begin(), times.end());
    std::sort(hellosAt.begin(), hellosAt.end());
    state.counters["startup_ms"] = times[times.size() / 2];
    state.counters["startup_min_ms"] = times.front();
    state.counters["startup_max_ms"] = times.back();
    state.counters["startup_hello_ms"] = hellosAt[hellosAt.size() / 2];
    state.counters["runs"] = static_cast<double>(times.size());
  }
}
BENCHMARK(BM_Startup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
