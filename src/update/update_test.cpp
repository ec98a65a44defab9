/*
 * Tests the update code against a fake TLS feed that has its own root certificate and signer. They
 * cover version ordering, the check's parsing and error texts, when a download reuses a copy and
 * how it fails, the signature gate before the installer, and the checker's schedule on a fake
 * clock. UpdateFeedTest builds a fresh server, a client that trusts the server's certificate and a
 * signed package for every test. Cases change the feed with Publish and Withdraw, and the request
 * counts from Gets show whether a body was fetched again. OneAnswerServer sends a fixed raw answer
 * so that a download can end early.
 */
#include "src/update/update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "sablekit/base/clock.h"
#include "src/platform/signature.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/feeds/feeds.h"
#include "testing/recorder/recorder.h"
#include "testing/support/temp_dir.h"

namespace quillpost::update {
namespace {

namespace base = sablekit::base;
namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;

TEST(Compare, OrdersVersionsByNumberAndNeverFailsOnBadText) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Covers missing positions counting as 0, a leading v and blanks, leading zeros, numbers beyond
  // 64 bits and pieces that are not numbers.
  const Case cases[] = {
      {"2.0.10", "2.0.9", 1},
      {"3.0.0", "2.9.99", 1},
      {"2.1", "2.1.0", 0},
      {"v1.2.3", "1.2.3", 0},
      {" v1.2.3\n", "1.2.3", 0},
      {"1.007", "1.7", 0},
      {"1.2.3.1", "1.2.3", 1},
      // Numbers beyond any integer type compare exactly.
      {"1.18446744073709551616", "1.18446744073709551615", 1},
      {"1.99999999999999999999999999999999", "2.0", -1},
      {"2.0.100000000000000000000000000000000", "2.0.99999999999999999999999999999999", 1},
      // Pieces that are not numbers count as 0.
      {"1.x.3", "1.0.3", 0},
      {"1.-1", "1.0", 0},
      {"1.+5", "1.0", 0},
      {"1. 5", "1.0", 0},
      {"1..2", "1.0.2", 0},
      {"vv1", "0", 0},
      {"", "0.0", 0},
      {"garbage", "0.0.1", -1},
      {"1.2.3.", "1.2.3", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Every case is also run with the arguments swapped, expecting the negated result.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

class UpdateFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root and signer carry the organisation name that Trust's default subject "O=Orvantel"
    // checks.
    root_ = fake::MakeRootCertificate("Orvantel").value();
    signer_ = fake::IssueSigner(root_, "Orvantel").value();
    server_ = fake::FakeServer::Start({.tls = true}).value();
    feed_ = fake::InstallFeedRoutes(*server_, "/quillpost");
    // The client trusts the fake server's certificate file, which is what lets it reach the TLS
    // feed.
    client_ = std::make_unique<sablekit::session::HTTPClient>(
        std::chrono::seconds(30), base::RealClock(),
        sablekit::session::HTTPClientOptions{.CAFile = server_->CertificatePath()});
    // The trailing slash exercises joinURL's slash stripping.
    base_ = server_->Origin() + "/quillpost/";
    trust_.RootsPEM = root_.cert_pem;
    // About 200 kB signed by the test signer, giving Download and Install a package that verifies.
    package_ =
        platform::SignContent(std::string(200000, 'p') + "package v2", signer_.cert_pem, signer_.key_pem).value();
  }

  Checked check(std::string_view current) {
    return Check(ctx_, client_.get(), base_, kProductFiles.VersionFile, kProductFiles.Package, current);
  }

  base::Context ctx_ = base::Context::Background();
  qp_testing::TempDir tmp_;
  fake::CertificateAndKey root_, signer_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::FeedRoutes> feed_;
  std::unique_ptr<sablekit::session::HTTPClient> client_;
  std::string base_;
  Trust trust_;
  std::string package_;
};

TEST_F(UpdateFeedTest, CheckReadsThePublishedVersion) {
  struct Case {
    const char* name;
    std::string file;  // "" withdraws the version file
    std::string current;
    std::string latest;  // "" when the check fails
    bool newer = false;
    std::string err = "";
  };
  const Case cases[] = {
      {"newer", "v3.0.0", "2.9.99", "v3.0.0", true},
      {"same", "v2.0.10", "2.0.10", "v2.0.10", false},
      {"older by number, not text", "v2.0.9", "2.0.10", "v2.0.9", false},
      {"line end", "v2.1.0\r\n", "2.0.0", "v2.1.0", true},
      {"huge number", "v2.0.99999999999999999999999999", "2.0.10", "v2.0.99999999999999999999999999", true},
      {"without v", "2.0.11", "2.0.10", "", false, "version check: unexpected \"2.0.11\""},
      {"two numbers", "v2.1", "2.0.10", "", false, "version check: unexpected \"v2.1\""},
      {"four numbers", "v2.1.0.0", "2.0.10", "", false, "version check: unexpected \"v2.1.0.0\""},
      {"empty piece", "v2..1", "2.0.10", "", false, "version check: unexpected \"v2..1\""},
      {"html", "<html>\"hi\"</html>\n", "2.0.10", "", false, "version check: unexpected \"<html>\\\"hi\\\"</html>\""},
      {"only the first 64 bytes", std::string(100, 'a'), "2.0.10", "", false,
       "version check: unexpected \"" + std::string(64, 'a') + "\""},
      {"missing", "", "2.0.10", "", false, "version check: HTTP 404"},
  };
  // The cases share one server and run in order; each first publishes or withdraws the version
  // file.
  for (const auto& c : cases) {
    if (c.file.empty()) {
      feed_->Withdraw("/quillpost/quillpost2.txt");
    } else {
      feed_->Publish("/quillpost/quillpost2.txt", c.file);
    }
    // The 100-byte case comes back quoting only 64 bytes, the check's body limit.
    Checked got = check(c.current);
    EXPECT_EQ(got.Value.Current, c.current) << c.name;
    EXPECT_EQ(got.Value.DownloadURL, server_->Origin() + "/quillpost/Quillpost2.msi") << c.name;
    EXPECT_EQ(got.Value.Latest, c.latest) << c.name;
    EXPECT_EQ(got.Value.Newer, c.newer) << c.name;
    EXPECT_EQ(got.Err ? got.Err->Message() : "", c.err) << c.name;
  }
  auto requests = server_->Requests("GET", "/quillpost/quillpost2.txt");
  ASSERT_FALSE(requests.empty());
  // Only the last request's header is inspected.
  EXPECT_EQ(requests.back().Header("Cache-Control"), "no-cache");
}

TEST_F(UpdateFeedTest, CheckPassesTransportFailuresOnWithTheResultFilled) {
  // Port 1 on loopback refuses the connection. The result must still carry Current and the joined
  // DownloadURL, with Latest empty.
  Checked got =
      Check(ctx_, client_.get(), "https://127.0.0.1:1/quillpost", "quillpost2.txt", "Quillpost2.msi", "1.0.0");
  ASSERT_TRUE(got.Err.has_value());
  EXPECT_EQ(got.Value.DownloadURL, "https://127.0.0.1:1/quillpost/Quillpost2.msi");
  EXPECT_EQ(got.Value.Current, "1.0.0");
  EXPECT_EQ(got.Value.Latest, "");
}

TEST_F(UpdateFeedTest, DownloadReusesAnEarlierCopyOnlyWhenItVerifies) {
  const std::string url = server_->Origin() + "/quillpost/Quillpost2.msi";
  const fs::path folder = tmp_ / "updates";
  feed_->Publish("/quillpost/Quillpost2.msi", package_);
  std::uint64_t last = 0;
  std::optional<std::uint64_t> stated;
  auto first =
      Download(ctx_, client_.get(), url, folder, trust_, [&](std::uint64_t got, std::optional<std::uint64_t> total) {
        // Counts must never decrease; the last count and stated total are kept for the checks
        // below.
        EXPECT_GE(got, last);
        last = got;
        stated = total;
      });
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, folder / "Quillpost2.msi");
  EXPECT_EQ(qp_testing::ReadFile(*first), package_);
  EXPECT_EQ(last, package_.size());
  EXPECT_EQ(stated, std::optional<std::uint64_t>(package_.size()));
  // The folder is owner-only (0700) and the saved file is owner read and write (0600).
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Same stated length and a verified copy: asked, but the body is not taken again (the feed now
  // serves other bytes of that length, which never reach the file).
  std::string other(package_.size(), 'o');
  // These bytes have the package's length but no signature, so they would show in the file had the
  // body been saved.
  feed_->Publish("/quillpost/Quillpost2.msi", other);
  ASSERT_TRUE(Download(ctx_, client_.get(), url, folder, trust_).has_value());
  // Two GETs: the second request is made and its headers are read, but its body is dropped.
  EXPECT_EQ(feed_->Gets("/quillpost/Quillpost2.msi"), 2);
  EXPECT_EQ(qp_testing::ReadFile(*first), package_);

  // A copy of the right length that does not verify proves nothing: it is downloaded again.
  std::string torn = package_;
  // Flipping one bit keeps the length but breaks the signature, so the copy is not reused and the
  // file is replaced.
  torn[100] ^= 1;
  qp_testing::WriteFile(*first, torn);
  feed_->Publish("/quillpost/Quillpost2.msi", package_);
  ASSERT_TRUE(Download(ctx_, client_.get(), url, folder, trust_).has_value());
  EXPECT_EQ(qp_testing::ReadFile(*first), package_);

  // Without a stated length nothing is reused.
  feed_->Publish("/quillpost/Quillpost2.msi", other, /*state_length=*/false);
  ASSERT_TRUE(Download(ctx_, client_.get(), url, folder, trust_).has_value());
  EXPECT_EQ(qp_testing::ReadFile(*first), other);
}

TEST_F(UpdateFeedTest, DownloadFailuresLeaveTheEarlierFileAlone) {
  const std::string url = server_->Origin() + "/quillpost/Quillpost2.msi";
  const fs::path folder = tmp_ / "updates";
  // An earlier file that is not a signed package sits at the target.
  qp_testing::WriteFile(folder / "Quillpost2.msi", "earlier");
  // No package has been published yet, so the feed answers 404.
  auto missing = Download(ctx_, client_.get(), url, folder, trust_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "download update: HTTP 404");

  feed_->Publish("/quillpost/Quillpost2.msi", package_);
  // The server drops the connection once; the failed download must leave the earlier file as it
  // was and no partial file beside it.
  server_->Script("GET", "/quillpost/Quillpost2.msi", {.drop = true, .times = 1});
  EXPECT_FALSE(Download(ctx_, client_.get(), url, folder, trust_).has_value());
  EXPECT_EQ(qp_testing::ReadFile(folder / "Quillpost2.msi"), "earlier");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Quillpost2.msi"});
}

// A loopback server that answers one request with `head` and `body`, then closes the connection.
class OneAnswerServer {
 public:
  OneAnswerServer(std::string head, std::string body) {
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
    }
    port_ = ntohs(addr.sin_port);
    // Serves one connection: it reads until the blank line that ends the request head, writes the
    // whole answer and closes.
    thread_ = std::thread([this, answer = head + body] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(conn, answer.data(), answer.size());
      ::close(conn);
    });
  }
  ~OneAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(UpdateFeedTest, ADownloadCutShortSaysHowMuchCameAndLeavesNothing) {
  // Content-Length states 1000, but only 500 bytes follow before the connection closes.
  OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(500, 'p'));
  const fs::path folder = tmp_ / "updates";
  // nullptr makes Download use its default client.
  auto got = Download(ctx_, nullptr, server.URL("/quillpost/Quillpost2.msi"), folder, trust_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "download update: got 500 of 1000 bytes");
  // The partial file does not remain in the folder.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(UpdateFeedTest, InstallStartsTheInstallerOnlyForASignedPackage) {
  fs::path system = tmp_ / "Windows" / "System32";
  fs::path program = system / "msiexec";
  // A recording program sits where the installer is looked up, so its arguments can be read back.
  qp_testing::WriteRecorder(program);
  InstallOptions options{.Signer = trust_, .SystemDir = system, .TempDir = tmp_ / "temp"};

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Refusals: no signature, a signer with the same name under another root, and a subject that
  // only begins with the maker's name.
  auto other_root = fake::MakeRootCertificate("Orvantel").value();
  auto forged = fake::IssueSigner(other_root, "Orvantel").value();
  auto longer = fake::IssueSigner(root_, "Orvantel Tools").value();
  const Case refused[] = {
      {"unsigned", "plain package"},
      {"forged", platform::SignContent("pkg", forged.cert_pem, forged.key_pem).value()},
      {"other organisation", platform::SignContent("pkg", longer.cert_pem, longer.key_pem).value()},
  };
  for (const auto& c : refused) {
    fs::path pkg = tmp_ / "dl" / "Quillpost2.msi";
    qp_testing::WriteFile(pkg, c.bytes);
    auto got = Install(pkg, options);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), "the update is not signed by Orvantel") << c.name;
  }
  // Refusals start nothing, so no recording exists yet.
  EXPECT_FALSE(fs::exists(qp_testing::ArgvFile(program)));

  fs::path pkg = tmp_ / "dl" / "Quillpost2.msi";
  qp_testing::WriteFile(pkg, package_);
  ASSERT_TRUE(Install(pkg, options).has_value());
  // The installer starts detached, so the test waits for the recorded argument file.
  auto argv = qp_testing::WaitForFile(qp_testing::ArgvFile(program));
  ASSERT_TRUE(argv.has_value());
  // The installer is told to install quietly, not to restart, and to write a verbose log to the
  // temp folder.
  EXPECT_EQ(*argv, "/i\n" + pkg.string() + "\n/qn\n/norestart\n/l*v\n" +
                       (tmp_ / "temp" / "Quillpost2-update.log").string() + "\n");

  // A system folder without the installer makes Install fail even for a signed package.
  options.SystemDir = tmp_ / "nowhere";
  EXPECT_FALSE(Install(pkg, options).has_value());
}

TEST_F(UpdateFeedTest, CheckerChecksAtStartAndEverySixHours) {
  base::FakeClock clock;
  feed_->Publish("/quillpost/quillpost2.txt", "v1.0.0\n");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Checked> seen;
  Checker checker;
  checker.HTTP = client_.get();
  checker.Base = base_;
  checker.Current = "1.0.0";
  checker.Clock = &clock;
  checker.OnChecked = [&](const Checked& c) {
    std::lock_guard lock(mu);
    seen.push_back(c);
    cv.notify_all();
  };
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run blocks until the context ends, so it runs on its own thread.
  std::jthread runner([&, c = ctx] { checker.Run(c); });

  ASSERT_TRUE(waitFor(1));
  // Waits until Run sleeps on the fake clock, so the advances below reach its timer.
  ASSERT_TRUE(clock.WaitForTimers(1));
  feed_->Publish("/quillpost/quillpost2.txt", "v1.1.0\n");
  // One second short of six hours no second request has been made.
  clock.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_EQ(feed_->Gets("/quillpost/quillpost2.txt"), 1);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitFor(2));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(seen[0].Value.Newer);
    EXPECT_TRUE(seen[1].Value.Newer);
    EXPECT_EQ(seen[1].Value.Latest, "v1.1.0");
  }
  ASSERT_TRUE(checker.Last().has_value());
  EXPECT_EQ(checker.Last()->Value.Latest, "v1.1.0");

  // Waits for the next sleep so that cancel ends Run inside Sleep, leaving the request count at
  // two.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  runner.join();
  EXPECT_EQ(feed_->Gets("/quillpost/quillpost2.txt"), 2);
}

}  // namespace
}  // namespace quillpost::update
