// The data port's memory while pages are posted to "/upload": the agent's local API runs in this
// process, signed in to the fake server on loopback, and clients post 50 MiB pages over real
// sockets, sending them from a small repeated pattern so that their own memory stays flat. The
// fake server has no upload routes, so the queue's worker never reads a queued page back.
//
// Prints upload_50mib_peak_rss_mb (one page) and upload_4x50mib_peak_rss_mb (four at once): how
// far the process's peak resident memory (VmHWM, reset before each run) rose above its resident
// memory just before the run, in MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sablekit/base/context.h"
#include "src/agent/agent.h"
#include "src/agent/queue.h"
#include "src/config/store.h"
#include "src/localapi/server.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fake = qp_testing::fakeserver;
namespace localapi = quillpost::localapi;
namespace agent = quillpost::agent;

constexpr std::string_view kBoundary = "----benchBoundary";
constexpr std::size_t kPattern = 1 << 20;

// A status line field of /proc/self/status, in kB.
long statusKB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Posts a page of `size` bytes as a multipart form; the answer's status line.
std::string post(int port, std::size_t size, const std::string& pattern) {
  const std::string head = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.jpg\"\r\n"
                           "Content-Type: image/jpeg\r\n\r\n";
  const std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string header =
      "POST /upload?docid=5 HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
      "\r\nX-Quillpost-Token: bench\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" +
      head;
  bool sent = sendAll(fd, header);
  for (std::size_t left = size; sent && left > 0;) {
    std::size_t n = std::min(left, pattern.size());
    sent = sendAll(fd, std::string_view(pattern).substr(0, n));
    left -= n;
  }
  sent = sent && sendAll(fd, tail);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// The peak growth in MiB while `clients` pages of `size` bytes are posted at once; -1 on a failure.
double peakGrowth(int port, int clients, std::size_t size, const std::string& pattern) {
  resetPeak();
  const long before = statusKB("VmRSS:");
  std::vector<std::string> answers(static_cast<std::size_t>(clients));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = post(port, size, pattern); });
    }
  }
  const long peak = statusKB("VmHWM:");
  for (const auto& a : answers) {
    if (a != "HTTP/1.1 200 OK") {
      std::fprintf(stderr, "upload failed: %s\n", a.c_str());
      return -1;
    }
  }
  return static_cast<double>(peak - before) / 1024.0;
}

}  // namespace

int main() {
  auto server = fake::FakeServer::Start();
  if (!server) {
    std::fprintf(stderr, "fake server: %s\n", server.error().Message().c_str());
    return 1;
  }
  (*server)->Update([](fake::Model& m) {
    m.token = "tok";
    m.org_id = "org";
    m.me = {{"id", 7}, {"name", "Ada"}, {"email", "ada@example.com"}};
  });
  qp_testing::TempDir dir;
  auto store = quillpost::config::Open(dir / "config.json");
  if (!store) return 1;
  localapi::Origins origins{localapi::BuiltInOrigins(false), {}};
  agent::Agent agent;
  agent.Version = "bench";
  agent.Config = store->get();
  agent.CacheDir = dir / "cache";
  agent.UploadDir = dir / "uploads";
  agent.LoadRules = [](const sablekit::base::Context&,
                       const sablekit::session::Session&) -> sablekit::base::Result<agent::RulesPtr> {
    return nullptr;
  };
  localapi::Server api{agent, origins};
  const std::string origin = (*server)->Origin();
  auto port = api.ServeData([&](std::string_view token) -> std::optional<localapi::Pairing> {
    if (token == "bench") return localapi::Pairing{"pair-bench", origin};
    return std::nullopt;
  });
  if (!port) {
    std::fprintf(stderr, "data port: %s\n", port.error().Message().c_str());
    return 1;
  }
  if (!agent.SetSession(sablekit::base::Context::Background(), origin, "tok", "org", "Bench/1", false)) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }

  std::string pattern(kPattern, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 % 251);
  pattern.replace(0, 3, "\xff\xd8\xff");
  // The largest page the port takes, less the form around it.
  const std::size_t page = localapi::kMaxUploadBody - 4096;
  if (peakGrowth(*port, 1, 1 << 20, pattern) < 0) return 1;  // start-up allocations out of the way
  const double one = peakGrowth(*port, 1, page, pattern);
  const double four = peakGrowth(*port, 4, page, pattern);
  api.Close();
  agent.Stop();
  if (one < 0 || four < 0) return 1;
  std::printf("upload_50mib_peak_rss_mb=%.1f\n", one);
  std::printf("upload_4x50mib_peak_rss_mb=%.1f\n", four);
  return 0;
}
