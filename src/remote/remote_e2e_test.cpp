// A paired peer scans through the agent end to end: the peer hands out a pairing code, the agent
// claims it and links over the fake relay, and a "StartScan" of the folder scanner comes back as
// an acknowledgement, one reply per page in page order with that page's results, and one final,
// also when the agent's socket is lost mid-scan, over the event stream, and after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "sablekit/pipeline/image/image.h"
#include "src/agent/agent.h"
#include "src/config/store.h"
#include "src/remote/remote.h"
#include "src/scan/fake.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/pairing/pairing_routes.h"
#include "testing/fakeserver/peer/peer.h"
#include "testing/pages/pages.h"
#include "testing/support/log_records.h"
#include "testing/support/temp_dir.h"
#include "testing/symbols/library_symbols.h"

namespace quillpost::remote {
namespace {

namespace fake = qp_testing::fakeserver;
namespace pages = qp_testing::pages;
using base::Json;
using Transport = fake::Peer::Transport;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::EndsWith;

constexpr int kPages = 6;
const base::Context kBackground = base::Context::Background();

// The label printed on page i, read back by the page pipeline.
std::string label(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "PAGE-%02d", i);
  return text;
}

// The pairings the manager saves, kept across a restart.
class SavedPairings final : public remote::Store {
 public:
  std::optional<Json> GetJSON(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<Json>(it->second);
  }
  base::Result<void> SetJSON(const std::string& key, const Json& value) override {
    std::lock_guard lock(mu_);
    values_[key] = value;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, Json> values_;  // guarded by mu_
};

// The folder scanner, counting the scans it starts.
class CountingScanner final : public scan::Backend {
 public:
  CountingScanner(const std::filesystem::path& dir, base::Duration delay) : inner_(dir, delay) {}
  base::Result<std::vector<scan::Device>> List(const base::Context& ctx) override { return inner_.List(ctx); }
  base::Result<std::vector<scan::Prop>> Props(const base::Context& ctx, const std::string& id) override {
    return inner_.Props(ctx, id);
  }
  base::Result<void> Scan(const base::Context& ctx, const std::string& id, const scan::Settings& settings,
                          const scan::PageFunc& onPage) override {
    ++scans;
    return inner_.Scan(ctx, id, settings, onPage);
  }
  base::Result<void> Stop(const std::string& id) override { return inner_.Stop(id); }

  std::atomic<int> scans{0};

 private:
  scan::Fake inner_;
};

class RemoteEndToEndTest : public ::testing::TestWithParam<Transport> {
 protected:
  // A4 pages at 150 dpi, each with a Code 128 label naming it; made once for the suite.
  static void SetUpTestSuite() {
    folder_ = new qp_testing::TempDir();
    for (int i = 1; i <= kPages; ++i) {
      pages::Image page = pages::TextPage({.dpi = 150, .seed = static_cast<std::uint32_t>(i)});
      pages::Paste(page, qp_testing::symbols::Symbol(ZXing::BarcodeFormat::Code128, label(i)),
                   sablekit::pipeline::Bounds(page).Width() * 45 / 100, 150, 3);
      char name[32];
      std::snprintf(name, sizeof name, "page-%02d.jpg", i);
      qp_testing::WriteFile(*folder_ / name, pages::ToJPEG(page, 85));
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    server_ = fake::FakeServer::Start().value();
    routes_ = fake::InstallPairingRoutes(*server_);
    peer_ = fake::Peer::Start(*server_, *routes_, {.transport = GetParam()}).value();
    config_ = config::Open(state_ / "config.json").value();
    agent_.Config = config_.get();
    agent_.Backend = &scanner_;
    agent_.Processors = 2;
    agent_.Log = sablekit::log::Logger(records_);
    startAgent();
  }
  void TearDown() override { remote_.reset(); }

  // (Re)starts the links manager, as the program does at start.
  void startAgent() {
    remote_.reset();
    remote_.emplace();
    remote_->AllowedHosts = {"127.0.0.1"};
    remote_->Info = {"linux", "2.1.0", "desk-pc"};
    remote_->Store = &saved_;
    remote_->Agent = &agent_;
    remote_->Log = sablekit::log::Logger(records_);
  }

  // Pairs the agent from the peer's app link and waits for its hello.
  void link() {
    auto ok = remote_->PairLink(kBackground, peer_->AppLink(peer_->NewCode()));
    ASSERT_TRUE(ok) << ok.error().Message();
    ASSERT_TRUE(peer_->WaitHellos(1));
  }

  Json scanArgs() const { return Json::array({"", scan::Fake::kDeviceId, R"({"Barcodes":["Code128"]})"}); }

  // Checks the replies of a finished scan request: "ack", one "page" per page in page order
  // with its label and image (a slow scan may have "ping" replies between them), and one "final"
  // with every page's results; every number once, nothing skipped or reordered.
  void expectWholeScan(const std::string& id) {
    auto got = peer_->Replies(id);
    EXPECT_TRUE(got.in_order);
    EXPECT_EQ(got.finals, 1);
    ASSERT_GE(got.replies.size(), static_cast<std::size_t>(kPages + 2));
    for (std::size_t i = 0; i < got.replies.size(); ++i) EXPECT_EQ(got.replies[i].seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(got.replies.front().kind, "ack");
    std::vector<Json> pages;
    for (std::size_t i = 1; i + 1 < got.replies.size(); ++i) {
      const auto& reply = got.replies[i];
      if (reply.kind == "ping") continue;
      ASSERT_EQ(reply.kind, "page") << "reply " << i;
      pages.push_back(reply.Data());
    }
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(kPages));
    for (int i = 1; i <= kPages; ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      const Json& page = pages[static_cast<std::size_t>(i - 1)];
      EXPECT_THAT(page["Barcodes"].get<std::vector<std::string>>(), Contains(EndsWith(label(i))));
      EXPECT_FALSE(page.value("Content", "").empty());  // no data port: the image travels inline
    }
    const auto& last = got.replies.back();
    ASSERT_EQ(last.kind, "final");
    EXPECT_EQ(last.file, id + ".json");
    Json results = last.Data();
    ASSERT_TRUE(results.is_array()) << last.data;
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kPages));
    for (int i = 1; i <= kPages; ++i) {
      EXPECT_THAT(results[static_cast<std::size_t>(i - 1)]["Barcodes"].get<std::vector<std::string>>(),
                  Contains(EndsWith(label(i))));
    }
  }

  static qp_testing::TempDir* folder_;
  qp_testing::TempDir state_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::PairingRoutes> routes_;
  std::unique_ptr<fake::Peer> peer_;
  std::shared_ptr<qp_testing::LogRecords> records_ = std::make_shared<qp_testing::LogRecords>();
  SavedPairings saved_;
  CountingScanner scanner_{folder_->path(), 150ms};
  std::unique_ptr<config::Store> config_;
  agent::Agent agent_;
  std::optional<Remote> remote_;
};

qp_testing::TempDir* RemoteEndToEndTest::folder_ = nullptr;

TEST_P(RemoteEndToEndTest, ScanArrivesWholeAndInOrder) {
  link();
  auto hello = peer_->Hellos().front().Data();
  EXPECT_EQ(hello.contains("ws"), GetParam() == Transport::kSocket);
  ASSERT_EQ(peer_->Send("s1", "StartScan", scanArgs()).value_or(0), 1);
  ASSERT_TRUE(peer_->WaitFinal("s1", 60s));
  expectWholeScan("s1");
  EXPECT_EQ(scanner_.scans.load(), 1);
}

// An event-stream link has no socket to lose.
class RemoteSocketEndToEndTest : public RemoteEndToEndTest {};

TEST_P(RemoteSocketEndToEndTest, LostMidScanLosesNothing) {
  link();
  ASSERT_EQ(peer_->Send("s1", "StartScan", scanArgs()).value_or(0), 1);
  ASSERT_TRUE(peer_->WaitReplies(
      "s1", [](const auto& r) { return r.replies.size() >= 3; }, 60s));
  ASSERT_EQ(peer_->DropAgentSocket(), 1);
  ASSERT_FALSE(peer_->Final("s1")) << "the scan ended before the connection was lost";
  // Once the agent is back, the peer asks again from the last reply it holds, as a browser does.
  ASSERT_TRUE(peer_->WaitHellos(2));
  ASSERT_EQ(peer_->Send("s1", "StartScan", scanArgs(), peer_->Contiguous("s1")).value_or(0), 1);
  ASSERT_TRUE(peer_->WaitFinal("s1", 60s));
  expectWholeScan("s1");
  EXPECT_EQ(scanner_.scans.load(), 1);
}

// A lost connection is logged as one to reconnect, except once the agent has begun to stop.
TEST_P(RemoteSocketEndToEndTest, AStoppingAgentLogsNoReconnect) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stopping" : "running");
    startAgent();
    const std::size_t hellos = peer_->Hellos().size();
    link();
    ASSERT_TRUE(peer_->WaitHellos(hellos + 1));
    const int before = records_->Count("pairing connection lost; reconnecting");
    if (stopping) remote_->Stopping();
    ASSERT_EQ(peer_->DropAgentSocket(), 1);
    // The link comes back either way: the log is what differs.
    ASSERT_TRUE(peer_->WaitHellos(hellos + 2));
    EXPECT_EQ(records_->Count("pairing connection lost; reconnecting") - before, stopping ? 0 : 1);
  }
}

TEST_P(RemoteEndToEndTest, ResumeAfterARestartSaysTheRequestWasLost) {
  link();
  ASSERT_EQ(peer_->Send("s1", "StartScan", scanArgs()).value_or(0), 1);
  ASSERT_TRUE(peer_->WaitFinal("s1", 60s));
  std::int64_t held = peer_->Contiguous("s1");

  // The program restarts: the saved pairing links again (renewing first) and says hello.
  startAgent();
  remote_->Restore();
  ASSERT_TRUE(peer_->WaitHellos(2));
  EXPECT_EQ(peer_->Hellos().back().Data()["code"], "");  // a restored pairing has no code

  // A resume of a request the new process never saw. (The old process's event stream may still
  // count as a listener for a moment, so the publish may reach two.)
  ASSERT_GE(peer_->Send("s2", "StartScan", scanArgs(), 3).value_or(0), 1);
  ASSERT_TRUE(peer_->WaitFinal("s2"));
  auto lost = peer_->Replies("s2");
  ASSERT_EQ(lost.replies.size(), 1u);
  EXPECT_EQ(lost.replies[0].seq, 4);
  EXPECT_EQ(lost.replies[0].Data(), (Json{{"Msg", std::string(kLostRequestText)}}));
  EXPECT_EQ(peer_->Contiguous("s1"), held);
  EXPECT_EQ(scanner_.scans.load(), 1);  // nothing scanned again
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteEndToEndTest, ::testing::Values(Transport::kSocket, Transport::kStream),
                         [](const auto& info) { return info.param == Transport::kSocket ? "Socket" : "EventStream"; });
INSTANTIATE_TEST_SUITE_P(Transports, RemoteSocketEndToEndTest, ::testing::Values(Transport::kSocket),
                         [](const auto&) { return "Socket"; });

}  // namespace
}  // namespace quillpost::remote
