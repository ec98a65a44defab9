// The data port as a real browser sees it: pages of an allowed and of a foreign origin call it
// with fetch(), and CORS as Chromium enforces it decides what each page may read and post.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "src/localapi/agent_fixture_test.h"
#include "src/localapi/raw_http_test.h"
#include "testing/pages/pages.h"

extern char** environ;

namespace quillpost::localapi {
namespace {

using namespace testing;  // the fixture and the raw HTTP helpers
namespace fs = std::filesystem;

// Serves one small HTML page on an address of the loopback network (127.0.0.2, 127.0.0.3: other
// hosts than the data port's, so their pages are cross-origin callers).
class PageServer {
 public:
  explicit PageServer(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    origin_ = std::string("http://") + address + ":" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~PageServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);  // ends a blocked accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // "" when the address could not be bound.
  const std::string& Origin() const { return origin_; }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const bool root = head.starts_with("GET / ");
      const std::string body = root ? "<!doctype html><title>page</title><p>a page</p>" : "not found";
      sendAll(c, std::string(root ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::string origin_;
  std::jthread thread_;
};

// A program on PATH, or "".
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return "";
}

bool haveChromium() {
  const char* custom = std::getenv("QP_CHROMIUM");
  for (const char* p : {custom, "/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (p != nullptr && ::access(p, X_OK) == 0) return true;
  }
  return false;
}

// Runs a program from an argument list; its standard output and exit status.
std::pair<std::string, int> run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  return {text, rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(LocalAPIBrowser, OnlyAllowedPagesReadImagesAndUpload) {
  const fs::path here = QP_LOCALAPI_DIR;
  const std::string node = onPath("node");
  if (node.empty() || !haveChromium()) GTEST_SKIP() << "needs node and Chromium";
  if (!fs::exists(here / "../../testing/browser/node_modules/playwright-core")) {
    GTEST_SKIP() << "playwright-core is not installed (scripts/install-deps)";
  }

  AgentFixture t;
  ASSERT_TRUE(t.signIn());
  const std::string page = qp_testing::pages::ToJPEG(qp_testing::pages::ColorCanvas(240, 160, {200, 40, 40}), 90);
  qp_testing::WriteFile(t.dir / "cache" / "Scan-p1.jpg", page);

  PageServer allowedSite("127.0.0.2"), foreignSite("127.0.0.3");
  ASSERT_FALSE(allowedSite.Origin().empty());
  ASSERT_FALSE(foreignSite.Origin().empty());
  t.origins.Set({allowedSite.Origin()});

  int base = freePortBase();
  t.api.FirstPort = base;
  t.api.LastPort = base + 5;
  // Both pages hold the token of a pairing with the signed-in server: only the origin differs.
  auto port = t.api.ServeData([&](std::string_view tok) -> std::optional<Pairing> {
    if (tok == "tok-browser") return Pairing{"pair-browser", t.own};
    return std::nullopt;
  });
  ASSERT_TRUE(port) << port.error().Message();

  auto [out, status] = run({node, (here / "browser_fetch.mjs").string(), std::to_string(*port), "tok-browser",
                            allowedSite.Origin() + "/", foreignSite.Origin() + "/"});
  ASSERT_EQ(status, 0) << out;
  auto results = Json::parse(out, nullptr, false);
  ASSERT_TRUE(results.is_object()) << out;
  const Json& allowed = results[allowedSite.Origin() + "/"];
  const Json& foreign = results[foreignSite.Origin() + "/"];

  EXPECT_EQ(allowed["image"], (Json{{"status", 200}, {"size", page.size()}, {"type", "image/jpeg"}}));
  EXPECT_EQ(allowed["simple"], (Json{{"status", 200}, {"size", page.size()}}));
  ASSERT_EQ(allowed["upload"]["status"], 200) << allowed.dump();
  auto queued = t.queue->Data();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(allowed["upload"]["text"], t.queue->IDs()[0]);
  EXPECT_EQ(queued[0].Meta.at("cid"), "pair-browser");
  EXPECT_EQ(queued[0].ContentType, "image/jpeg");
  EXPECT_EQ(queued[0].Scanner, "");
  EXPECT_EQ(queued[0].Barcodes, std::vector<std::string>{"QP-1"});

  // The browser itself refuses the foreign page every answer: the preflights fail, and the simple
  // request's answer carries no CORS header.
  for (const char* call : {"image", "simple", "upload"}) {
    SCOPED_TRACE(call);
    EXPECT_TRUE(foreign[call].contains("error")) << foreign.dump();
    EXPECT_FALSE(foreign[call].contains("status")) << foreign.dump();
  }
  EXPECT_EQ(t.queue->Data().size(), 1u);  // nothing queued for the foreign page
}

}  // namespace
}  // namespace quillpost::localapi
