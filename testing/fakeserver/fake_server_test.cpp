#include "testing/fakeserver/fake_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "sablekit/session/http_client.h"
#include "testing/fakeserver/raw_client.h"
#include "testing/support/temp_dir.h"

namespace qp_testing::fakeserver {
namespace {

using namespace std::chrono_literals;
using sablekit::base::Json;
using sablekit::session::HTTPClient;
using sablekit::session::HTTPRequest;
using sablekit::session::HTTPResponse;

HTTPResponse send(const std::string& origin, HTTPRequest request) {
  request.URL = origin + request.URL;
  auto r = HTTPClient(10s).Do(sablekit::base::Context::Background(), request);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : HTTPResponse{};
}

TEST(FakeServer, RoutesParamsAndUnknownPaths) {
  auto server = FakeServer::Start().value();
  server->Route("GET", "/x/{a}/y/{b}", [](const Request& r, const Params& p) {
    return JsonResponse({{"a", p.at("a")}, {"b", p.at("b")}, {"q", r.QueryValue("q")}});
  });
  auto got = send(server->Origin(), {.URL = "/x/1/y/two?q=a+b%21"});
  EXPECT_EQ(Json::parse(got.Body), (Json{{"a", "1"}, {"b", "two"}, {"q", "a b!"}}));
  EXPECT_EQ(send(server->Origin(), {.URL = "/x/1/y"}).StatusCode, 404);
  EXPECT_EQ(send(server->Origin(), {.Method = "DELETE", .URL = "/x/1/y/2"}).StatusCode, 405);

  auto log = server->Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/x/1/y/two?q=a+b%21");
  EXPECT_EQ(log[0].path, "/x/1/y/two");
  EXPECT_EQ(log[2].method, "DELETE");
}

TEST(FakeServer, FaultsApplyInOrderAndCount) {
  auto server = FakeServer::Start().value();
  server->Update([](Model& m) { m.me = Json{{"name", "Ada"}}; });
  server->Script("GET", "/api/me", {.status = 500, .after = 1, .times = 2});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(send(server->Origin(), {.URL = "/api/me"}).StatusCode);
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 500, 200}));

  server->Script("GET", "/api/me", {.drop = true});
  auto dropped = HTTPClient(10s).Do(sablekit::base::Context::Background(), {.URL = server->Origin() + "/api/me"});
  EXPECT_FALSE(dropped);
  server->ClearFaults();
  EXPECT_EQ(Json::parse(send(server->Origin(), {.URL = "/api/me"}).Body)["name"], "Ada");
}

TEST(FakeServer, StopsWhileARequestHangs) {
  auto server = FakeServer::Start().value();
  server->Script("GET", "/slow", {.hang = true});
  auto [ctx, cancel] = sablekit::base::WithCancel(sablekit::base::Context::Background());
  std::jthread caller([&, ctx = ctx] { (void)HTTPClient(10s).Do(ctx, {.URL = server->Origin() + "/slow"}); });
  ASSERT_TRUE(server->WaitForRequests(1));
  // The server goes away with the request still held; the client is let go afterwards.
  server.reset();
  cancel();
}

TEST(FakeServer, CredentialsAreChecked) {
  auto server = FakeServer::Start().value();
  server->Update([](Model& m) {
    m.token = "tok";
    m.org_id = "org";
  });
  EXPECT_EQ(send(server->Origin(), {.URL = "/api/me", .Headers = {{"Authorization", "tok"}}}).StatusCode, 401);
  EXPECT_EQ(
      send(server->Origin(), {.URL = "/api/me", .Headers = {{"Authorization", "tok"}, {"X-Org-ID", "org"}}}).StatusCode,
      200);
}

// Runs the standalone program and reads the origin it prints.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), FAKE_VANTORIUM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    line_ = NextLine();
  }
  ~Program() {
    if (pid_ > 0) Stop();
    ::close(out_);
  }
  // The first line the program printed.
  const std::string& line() const { return line_; }
  // The next line it prints ("" at the end of its output).
  std::string NextLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Sends SIGTERM and returns the exit status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
};

TEST(FakeVantoriumProgram, ServesTheDataFileAndStopsOnSignal) {
  TempDir dir;
  WriteFile(dir / "data.json", R"({"token":"tok","org_id":"org","me":{"name":"Ada"},
    "folders":[{"id":7,"name":"Inbox","code":"IN"}],"documents":[{"id":9,"name":"Doc"}],"pages":{"9":[{},{}]}})");
  Program program({"--port", "0", "--data", (dir / "data.json").string()});
  ASSERT_TRUE(program.line().starts_with("listening on http://127.0.0.1:")) << program.line();
  std::string origin = program.line().substr(std::string("listening on ").size());
  sablekit::session::HTTPHeaders auth = {{"Authorization", "tok"}, {"X-Org-ID", "org"}};

  EXPECT_EQ(Json::parse(send(origin, {.URL = "/api/me", .Headers = auth}).Body)["name"], "Ada");
  auto folders = Json::parse(send(origin, {.URL = "/api/folders?filter=code%3As%3AIN", .Headers = auth}).Body);
  EXPECT_EQ(folders["result"][0]["id"], 7);
  EXPECT_EQ(Json::parse(send(origin, {.URL = "/api/documents/9/pages", .Headers = auth}).Body).size(), 2u);
  auto created =
      send(origin, {.Method = "POST", .URL = "/api/documents", .Headers = auth, .Body = R"({"name":"New"})"});
  EXPECT_EQ(Json::parse(created.Body)["id"], 1000);
  EXPECT_EQ(program.Stop(), 0);
}

TEST(FakeVantoriumProgram, ServesHttpsWithTls) {
  Program program({"--port", "0", "--tls"});
  const std::string prefix = "listening on https://127.0.0.1:";
  ASSERT_TRUE(program.line().starts_with(prefix)) << program.line();
  int port = std::stoi(program.line().substr(prefix.size()));
  std::string cert = program.NextLine();
  ASSERT_TRUE(cert.starts_with("certificate ")) << cert;
  cert = cert.substr(std::string("certificate ").size());

  auto client = RawClient::Connect(static_cast<std::uint16_t>(port), cert);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE((*client)->Send("GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = (*client)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(program.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(cert));
}

TEST(FakeVantoriumProgram, RefusesABadDataFile) {
  TempDir dir;
  WriteFile(dir / "data.json", "[1,2]");
  Program program({"--data", (dir / "data.json").string()});
  EXPECT_EQ(program.line(), "");
  EXPECT_EQ(program.Wait(), 1);
}

}  // namespace
}  // namespace qp_testing::fakeserver
