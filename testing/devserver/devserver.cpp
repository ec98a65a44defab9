/*
 * Builds the development server on the fake server. Start makes the fake server on the chosen
 * port, then install fills the fake model with the demo account and registers the pairing, upload
 * and log routes and the page's "/demo/" routes. POST /demo/pair starts a peer, stores it under
 * mu_ and, when an agent path is set, launches the agent with the link. The other "/demo/"
 * handlers reach that peer through peer(), which copies the shared pointer under the lock, so a
 * later pairing can replace it while an earlier request still holds the old one.
 */
#include "testing/devserver/devserver.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "sablekit/base/json.h"

// Declared so that launch hands this process's whole environment to the agent; the demo test uses
// setenv on the world's variables before starting the server for this reason.
extern char** environ;

namespace qp_testing::devserver {

namespace base = sablekit::base;
namespace fake = qp_testing::fakeserver;
using base::Json;

namespace {

fake::Response html(const std::string& body) {
  return {.status = 200,
          .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
          .body = body};
}

fake::Response problem(int status, const std::string& message) {
  return fake::JsonResponse({{"message", message}}, status);
}

// Runs work that needs the server (the peer's socket, the agent's calls back) on a thread of its
// own: a route's handler runs on the server's thread, which would otherwise wait for itself. The
// status is sent first, so problems are told by a "message" member.
fake::Response offThread(std::function<Json()> work) {
  fake::Response r{.status = 200, .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}};
  // work is moved into the stream callback, so it lives as long as the response; its Json result,
  // serialized with dump(), is the whole body.
  r.stream = [work = std::move(work)](fake::StreamWriter& out) { out.Write(work().dump()); };
  return r;
}

// Runs the agent with the link as its only argument, as the desktop's URL-scheme handler would,
// and waits for it: a running agent takes the link over and the launch ends.
std::string launch(const std::filesystem::path& agent, const std::string& link) {
  // args owns the strings, so the char pointers in argv stay valid through posix_spawn; argv[0] is
  // the agent path and the list ends with nullptr.
  std::vector<std::string> args = {agent.string(), link};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, so strerror(err) gives the
  // reason.
  if (int err = ::posix_spawn(&pid, agent.c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
    return "cannot start " + agent.string() + ": " + std::strerror(err);
  }
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only exit code 0 counts as a handed-over link; a nonzero code or death by a signal gives the
  // message.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the agent did not take the pairing link (is it running?)";
}

}  // namespace

// The constructor is private, hence new rather than make_unique; install runs only after server_
// is set, since it dereferences it.
base::Result<std::unique_ptr<DevServer>> DevServer::Start(Options options) {
  std::unique_ptr<DevServer> dev(new DevServer(std::move(options)));
  auto server = fake::FakeServer::Start({.port = dev->options_.port});
  if (!server) return base::Fail(server.error());
  dev->server_ = std::move(*server);
  dev->install();
  return dev;
}

DevServer::~DevServer() {
  // The peer's threads use the server: they end first.
  std::lock_guard lock(mu_);
  // Done in the body, so this object's hold on the peer goes before any member, server_ included,
  // is destroyed.
  peer_.reset();
}

std::string DevServer::PageURL() const { return "http://localhost:" + std::to_string(server_->Port()) + "/"; }

void DevServer::install() {
  // Seeds the account the page signs in with (kToken, kOrgID) and the document kDocumentID that
  // uploads are filed into.
  server_->Update([](fake::Model& m) {
    m.token = kToken;
    m.org_id = kOrgID;
    m.me = {{"id", 7}, {"name", "Demo User"}, {"email", "demo@example.com"}};
    m.doc_types = {Json{{"id", 1}, {"name", "Letter"}}};
    m.stores = {Json{{"id", 1}, {"name", "Main store"}}};
    m.documents = {Json{{"id", kDocumentID}, {"name", "Demo document"}}};
  });
  // pair() starts peers with pairing_; Uploads() hands out uploads_.
  pairing_ = fake::InstallPairingRoutes(*server_);
  uploads_ = fake::InstallUploadRoutes(*server_);
  logs_ = fake::InstallLogRoutes(*server_);
  server_->Route("GET", "/", [](const fake::Request&, const fake::Params&) { return html(PageHTML()); });
  server_->Route("GET", "/favicon.ico",
                 [](const fake::Request&, const fake::Params&) { return fake::Response{.status = 204}; });
  // Pairing launches the agent, which calls back into this server, so it runs off the handler
  // thread; state, replies and events only read collected data and answer directly.
  server_->Route("POST", "/demo/pair",
                 [this](const fake::Request&, const fake::Params&) { return offThread([this] { return pair(); }); });
  server_->Route("GET", "/demo/state", [this](const fake::Request&, const fake::Params&) { return state(); });
  server_->Route("POST", "/demo/call", [this](const fake::Request& r, const fake::Params&) {
    // The body is captured by value, so call works on its own copy after the handler has returned.
    return offThread([this, body = r.body] { return call(body); });
  });
  server_->Route("GET", "/demo/replies", [this](const fake::Request& r, const fake::Params&) { return replies(r); });
  server_->Route("GET", "/demo/events", [this](const fake::Request&, const fake::Params&) { return events(); });
}

std::shared_ptr<fake::Peer> DevServer::peer() const {
  std::lock_guard lock(mu_);
  return peer_;
}

// Each pairing makes a fresh peer and replaces the last one. launchError_ is cleared at once, so
// /demo/state stops showing the previous error while the launch runs. The lock is not held during
// launch, which waits for the agent process. "launched" is true only when an agent path was given
// and launch returned "".
Json DevServer::pair() {
  auto started = fake::Peer::Start(*server_, *pairing_, {.label = "Demo page"});
  if (!started) return {{"message", started.error().Message()}};
  std::shared_ptr<fake::Peer> peer = std::move(*started);
  const std::string code = peer->NewCode();
  const std::string link = peer->AppLink(code);
  {
    std::lock_guard lock(mu_);
    peer_ = peer;
    launchError_.clear();
  }
  std::string launched = options_.agent.empty() ? "" : launch(options_.agent, link);
  {
    std::lock_guard lock(mu_);
    launchError_ = launched;
  }
  return {
      {"code", code}, {"link", link}, {"launched", !options_.agent.empty() && launched.empty()}, {"error", launched}};
}

// "paired" turns true once the peer has had at least one hello; the page polls this every 200 ms,
// then uses server, token and org for SetSession.
fake::Response DevServer::state() {
  auto p = peer();
  std::string launchError;
  {
    std::lock_guard lock(mu_);
    launchError = launchError_;
  }
  Json body = {{"paired", p && !p->Hellos().empty()},
               {"server", server_->Origin()},
               {"token", kToken},
               {"org", kOrgID},
               {"document", kDocumentID},
               {"error", launchError}};
  if (p && !p->Hellos().empty()) body["hello"] = p->Hellos().back().Data();
  return fake::JsonResponse(body);
}

Json DevServer::call(const std::string& text) {
  auto p = peer();
  if (!p) return {{"message", "pair first"}};
  auto body = base::ParseJson(text);
  // Checks run in order: a paired peer, a JSON object, then a string method; a missing or
  // non-array args becomes [].
  if (!body || !body->is_object()) return {{"message", "want {\"method\": ..., \"args\": [...]}"}};
  const Json* method = base::Member(*body, "method");
  const Json* args = base::Member(*body, "args");
  if (method == nullptr || !method->is_string()) return {{"message", "missing method"}};
  Json list = args != nullptr && args->is_array() ? *args : Json::array();
  std::string id;
  {
    std::lock_guard lock(mu_);
    // nextRequest_ is never reset, so ids stay unique across pairings: "demo-1", "demo-2", and so
    // on.
    id = "demo-" + std::to_string(nextRequest_++);
  }
  auto sent = p->Send(id, method->get<std::string>(), list);
  if (!sent) return {{"message", sent.error().Message()}};
  // A count of 0 from Send is reported as an error rather than handing back an id.
  if (*sent == 0) return {{"message", "the agent is not listening"}};
  return {{"id", id}};
}

// Unlike the offThread routes, this answers with a real status, 409 when nothing is paired. It
// returns every reply collected for the id so far, and the page skips the ones it has already
// seen.
fake::Response DevServer::replies(const fake::Request& request) {
  auto p = peer();
  if (!p) return problem(409, "pair first");
  Json out = Json::array();
  for (const auto& r : p->Replies(request.QueryValue("id")).replies) {
    out.push_back({{"seq", r.seq}, {"kind", r.kind}, {"data", r.Data()}});
  }
  return fake::JsonResponse({{"replies", out}});
}

// With no pairing the list is empty rather than an error, so the page's event loop keeps polling;
// the full list comes back each time and the page counts eventsSeen.
fake::Response DevServer::events() {
  auto p = peer();
  Json out = Json::array();
  if (p) {
    for (const auto& e : p->Events()) out.push_back(e.Data());
  }
  return fake::JsonResponse({{"events", out}});
}

}  // namespace qp_testing::devserver
