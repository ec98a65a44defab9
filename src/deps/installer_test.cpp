/*
 * Drives Installer::Ensure against a fake helper feed served over TLS. The archives are built in
 * memory, and the programs are signed by a test certificate chain whose root the helper bundles
 * are told to trust. SetUp publishes well-formed archives and matching digests. Each test then
 * republishes altered archives, withdraws them or moves the fake clock. It checks the outcome
 * through Ensure's result and error message, through the files left on disk and through the feed's
 * request counts.
 */
#include "src/deps/installer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sablekit/base/clock.h"
#include "src/deps/bundles.h"
#include "src/platform/signature.h"
#include "testing/fakeserver/fake_server.h"
#include "testing/fakeserver/feeds/feeds.h"
#include "testing/support/temp_dir.h"

namespace quillpost::deps {
namespace {

namespace base = sablekit::base;
namespace fs = std::filesystem;
namespace fake = qp_testing::fakeserver;

// Computes expected digests in the same lower-case hex form that FileSHA256 returns, so they
// compare as plain strings.
std::string sha256(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// The helper feed over TLS, with the maker's certificates and the published archives.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root and the signer both carry the organisation that kMakerSubject expects, so programs
    // signed by signer_ pass Verify.
    root_ = fake::MakeRootCertificate("Orvantel").value();
    signer_ = fake::IssueSigner(root_, "Orvantel").value();
    server_ = fake::FakeServer::Start({.tls = true}).value();
    feed_ = fake::InstallFeedRoutes(*server_, "/lib");
    client_ = std::make_unique<sablekit::session::HTTPClient>(
        std::chrono::seconds(30), base::RealClock(),
        sablekit::session::HTTPClientOptions{.CAFile = server_->CertificatePath()});
    // The trailing slashes check that download trims them; a badly joined URL would show up as
    // failed requests.
    installer_.Base = server_->Origin() + "/lib///";
    installer_.Dir = tmp_ / "deps";
    installer_.HTTP = client_.get();
    // The fake clock lets the retry window be crossed without waiting.
    installer_.Clock = &clock_;

    // One archive holds both programs, each signed, plus their configs and the shared library, as
    // the two helper bundles expect.
    ferrow_ = {
        {"Ferrowind.exe", signedBy(signer_, "MZ helper 32")},
        {"Ferrowind.exe.config", "<configuration/>"},
        {"Ferrowind64.exe", signedBy(signer_, "MZ helper 64")},
        {"Ferrowind64.exe.config", "<configuration x64/>"},
        {"NTwain.dll", "MZ twain library"},
    };
    tess_ = {
        {"x64/tesseract41.dll", "tesseract"},
        {"x64/leptonica-1.80.0.dll", "leptonica"},
        {"tessdata/eng.traineddata", "eng data"},
        {"tessdata/osd.traineddata", "osd data"},
    };
    // These are digests of exactly the published contents, so the untouched archives verify.
    digests_ = {.ntwain = sha256("MZ twain library"),
                .ferrowind_config = sha256("<configuration/>"),
                .ferrowind64_config = sha256("<configuration x64/>"),
                .tesseract = sha256("tesseract"),
                .leptonica = sha256("leptonica"),
                .eng = sha256("eng data"),
                .osd = sha256("osd data")};
    feed_->Publish("/lib/ferrow.zip", fake::MakeZip(ferrow_));
    feed_->Publish("/lib/tess.zip", fake::MakeZip(tess_));
  }

  std::string signedBy(const fake::CertificateAndKey& who, const std::string& content) {
    return platform::SignContent(content, who.cert_pem, who.key_pem).value();
  }
  // Both helper bundles trust root_ alone, so a program signed under any other root fails Verify.
  Bundle ferrow() const { return FerrowindBundle(digests_, root_.cert_pem); }
  Bundle ferrow64() const { return Ferrowind64Bundle(digests_, root_.cert_pem); }
  Bundle tess() const { return TessBundle(digests_); }
  // The archive with one entry replaced (or added when absent).
  static std::vector<fake::ZipEntry> with(std::vector<fake::ZipEntry> entries, fake::ZipEntry e) {
    for (auto& x : entries) {
      if (x.name == e.name) {
        x = e;
        return entries;
      }
    }
    entries.push_back(std::move(e));
    return entries;
  }

  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_;
  qp_testing::TempDir tmp_;
  fake::CertificateAndKey root_, signer_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<fake::FeedRoutes> feed_;
  std::unique_ptr<sablekit::session::HTTPClient> client_;
  Installer installer_;
  std::vector<fake::ZipEntry> ferrow_, tess_;
  HelperDigests digests_;
};

TEST_F(InstallerTest, InstallsEachBundleAndReusesItWithoutTheNetwork) {
  std::uint64_t received = 0;
  // Keeps the last progress report, which after a complete download equals the archive's size.
  installer_.OnProgress = [&](std::string_view zip, std::uint64_t got, std::optional<std::uint64_t>) {
    EXPECT_EQ(zip, "ferrow.zip");
    received = got;
  };
  auto dir = installer_.Ensure(ctx_, ferrow());
  installer_.OnProgress = nullptr;
  EXPECT_EQ(received, fake::MakeZip(ferrow_).size());
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, tmp_ / "deps" / "ferrow");
  EXPECT_EQ(qp_testing::ReadFile(*dir / "NTwain.dll"), "MZ twain library");
  EXPECT_TRUE(fs::exists(*dir / "Ferrowind.exe"));
  // The sibling program is in Skip, so the shared archive installs without it.
  EXPECT_FALSE(fs::exists(*dir / "Ferrowind64.exe"));  // the sibling bundle's program
  // .exe files are created with mode 0700, which is exactly owner read, write and execute.
  EXPECT_EQ(fs::status(*dir / "Ferrowind.exe").permissions() & fs::perms::all, fs::perms::owner_all);

  auto dir64 = installer_.Ensure(ctx_, ferrow64());
  ASSERT_TRUE(dir64.has_value()) << dir64.error().Message();
  EXPECT_TRUE(fs::exists(*dir64 / "Ferrowind64.exe"));
  EXPECT_FALSE(fs::exists(*dir64 / "Ferrowind.exe"));

  auto tdir = installer_.Ensure(ctx_, tess());
  ASSERT_TRUE(tdir.has_value()) << tdir.error().Message();
  EXPECT_EQ(qp_testing::ReadFile(*tdir / "tessdata" / "eng.traineddata"), "eng data");
  // Both helper bundles fetch the shared archive separately, hence two requests for it.
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 2);
  EXPECT_EQ(feed_->Gets("/lib/tess.zip"), 1);

  // Installed and intact: no request at all.
  ASSERT_TRUE(installer_.Ensure(ctx_, ferrow()).has_value());
  ASSERT_TRUE(installer_.Ensure(ctx_, tess()).has_value());
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 2);
  EXPECT_EQ(feed_->Gets("/lib/tess.zip"), 1);
  // Only folders may remain: no download file is left behind in the data folder.
  for (const auto& e : fs::directory_iterator(tmp_ / "deps")) {
    EXPECT_TRUE(e.is_directory()) << "left over: " << e.path();
  }
}

TEST_F(InstallerTest, AChangedOrMissingFileReinstallsTheWholeBundle) {
  ASSERT_TRUE(installer_.Ensure(ctx_, ferrow()).has_value());
  fs::path dir = tmp_ / "deps" / "ferrow";
  // With one file missing and another changed, the fast path fails, and the whole archive is
  // downloaded and swapped in again.
  fs::remove(dir / "NTwain.dll");
  qp_testing::WriteFile(dir / "Ferrowind.exe.config", "changed");
  ASSERT_TRUE(installer_.Ensure(ctx_, ferrow()).has_value());
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 2);
  EXPECT_EQ(qp_testing::ReadFile(dir / "NTwain.dll"), "MZ twain library");
  EXPECT_EQ(qp_testing::ReadFile(dir / "Ferrowind.exe.config"), "<configuration/>");

  // A program whose signature no longer holds is noticed too.
  std::string exe = qp_testing::ReadFile(dir / "Ferrowind.exe");
  // Flipping one bit inside the signed program keeps the file present but breaks its signature, so
  // only Verify can notice the change.
  exe[3] ^= 1;
  qp_testing::WriteFile(dir / "Ferrowind.exe", exe);
  ASSERT_TRUE(installer_.Ensure(ctx_, ferrow()).has_value());
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 3);
}

TEST_F(InstallerTest, RefusesBadArchivesWithTheirReasonAndInstallsNothing) {
  // These are a signer whose organisation name only starts with the expected one, and a signer
  // with the right name under a root the bundle does not trust.
  auto other_org = fake::IssueSigner(root_, "Orvantel Software").value();
  auto other_root = fake::MakeRootCertificate("Orvantel").value();
  auto forged = fake::IssueSigner(other_root, "Orvantel").value();
  std::string good_zip = fake::MakeZip(ferrow_);
  // This is the digest the installer reports for the altered library, which the expected message
  // names.
  std::string tampered_ntwain_sha = sha256("MZ twain librarz");
  struct Case {
    const char* name;
    std::string archive;
    std::string want;  // the whole message, or its start when prefix is set
    bool prefix = false;
    int status = 200;
  };
  std::vector<fake::ZipEntry> without_ntwain;
  for (const auto& e : ferrow_) {
    if (e.name != "NTwain.dll") without_ntwain.push_back(e);
  }
  const std::string verification = "ferrow.zip failed verification: ";
  // The first four cases pass unpack and fail CheckFolder on the staging folder. The entry-name
  // cases fail inside unpack. A missing file fails with a stat error, and a broken archive fails
  // with libzip's text, so those cases check only the prefix.
  const Case cases[] = {
      {"tampered library", fake::MakeZip(with(ferrow_, {"NTwain.dll", "MZ twain librarz"})),
       verification + "NTwain.dll: unexpected SHA-256 " + tampered_ntwain_sha},
      {"unsigned program", fake::MakeZip(with(ferrow_, {"Ferrowind.exe", "MZ helper 32"})),
       verification + "Ferrowind.exe is not signed by O=Orvantel"},
      {"program signed by a longer organisation name",
       fake::MakeZip(with(ferrow_, {"Ferrowind.exe", signedBy(other_org, "MZ helper 32")})),
       verification + "Ferrowind.exe is not signed by O=Orvantel"},
      {"program signed under another root",
       fake::MakeZip(with(ferrow_, {"Ferrowind.exe", signedBy(forged, "MZ helper 32")})),
       verification + "Ferrowind.exe is not signed by O=Orvantel"},
      {"extra file", fake::MakeZip(with(ferrow_, {"version.dll", "MZ sideloaded"})),
       verification + "unexpected entry \"version.dll\""},
      {"entry leaving the folder", fake::MakeZip(with(ferrow_, {"../escape.dll", "x"})),
       verification + "unexpected entry \"../escape.dll\""},
      {"entry leaving through a folder", fake::MakeZip(with(ferrow_, {"a/../../escape.dll", "x"})),
       verification + "unexpected entry \"a/../../escape.dll\""},
      {"absolute entry", fake::MakeZip(with(ferrow_, {"/tmp/abs.dll", "x"})),
       verification + "unexpected entry \"/tmp/abs.dll\""},
      {"drive letter entry", fake::MakeZip(with(ferrow_, {"C:/Windows/x.dll", "x"})),
       verification + "unexpected entry \"C:/Windows/x.dll\""},
      {"listed file twice", fake::MakeZip(with(ferrow_, {"./NTwain.dll", "MZ twain library"})),
       verification + "duplicate entry \"./NTwain.dll\""},
      {"listed file missing", fake::MakeZip(without_ntwain), verification, true},
      {"truncated archive", good_zip.substr(0, good_zip.size() / 2), "ferrow.zip: ", true},
      {"not an archive", "<html>maintenance</html>", "ferrow.zip: ", true},
      {"missing on the feed", "", "download ferrow.zip: HTTP 404", false, 404},
  };
  // The 32-bit bundle has no retry limit, so every case reaches the feed despite the previous
  // case's failure.
  for (const auto& c : cases) {
    if (c.status == 404) {
      feed_->Withdraw("/lib/ferrow.zip");
    } else {
      feed_->Publish("/lib/ferrow.zip", c.archive);
    }
    auto got = installer_.Ensure(ctx_, ferrow());
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.name << ": " << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
    // Whatever the failure, nothing is installed, staging is gone, and no escaping entry was
    // written outside.
    EXPECT_FALSE(fs::exists(tmp_ / "deps" / "ferrow")) << c.name;
    EXPECT_FALSE(fs::exists(tmp_ / "deps" / "ferrow.new")) << c.name;
    EXPECT_FALSE(fs::exists(tmp_ / "escape.dll")) << c.name;
    EXPECT_FALSE(fs::exists(tmp_ / "deps" / "escape.dll")) << c.name;
  }

  // The OCR bundle installs only what it lists: what else the archive holds (a licence, say, or
  // a name leaving the folder) is never written and blocks nothing; a folder entry is harmless.
  auto extras = with(with(with(tess_, {"LICENSE", "terms"}), {"x64/extra.dll", "x"}), {"../escape.dll", "x"});
  feed_->Publish("/lib/tess.zip", fake::MakeZip(with(extras, {"x64/", "", true})));
  auto tess_got = installer_.Ensure(ctx_, tess());
  ASSERT_TRUE(tess_got.has_value()) << tess_got.error().Message();
  EXPECT_TRUE(fs::exists(*tess_got / "tessdata" / "eng.traineddata"));
  EXPECT_FALSE(fs::exists(*tess_got / "LICENSE"));
  EXPECT_FALSE(fs::exists(*tess_got / "x64" / "extra.dll"));
  EXPECT_FALSE(fs::exists(tmp_ / "deps" / "escape.dll"));
}

TEST_F(InstallerTest, OversizedArchivesAndFilesAreRefused) {
  // The archive is one byte over kMaxArchive, so the download limit refuses it, not unpacking.
  feed_->Publish("/lib/ferrow.zip", std::string((64u << 20) + 1, 'z'));
  auto big = installer_.Ensure(ctx_, ferrow());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "download ferrow.zip: too large");

  // One file inflating past 64 MiB is cut there and then fails its digest.
  std::string huge((64u << 20) + 1, '\0');
  // The bundle expects the digest of the whole file, so a cut copy cannot match. The expected
  // message names the digest of the first 64 MiB, which shows where the cut fell.
  digests_.eng = sha256(huge);
  feed_->Publish("/lib/tess.zip", fake::MakeZip(with(tess_, {"tessdata/eng.traineddata", huge})));
  auto cut = installer_.Ensure(ctx_, tess());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "tess.zip failed verification: tessdata/eng.traineddata: unexpected SHA-256 " +
                                       sha256(std::string_view(huge).substr(0, 64u << 20)));
}

TEST_F(InstallerTest, SwapInIsWholeAcrossCrashes) {
  ASSERT_TRUE(installer_.Ensure(ctx_, ferrow()).has_value());
  fs::path deps = tmp_ / "deps";
  // A crash while unpacking left a half-written staging folder; the installed files still serve.
  qp_testing::WriteFile(deps / "ferrow.new" / "NTwain.dll", "half");
  ASSERT_TRUE(installer_.Ensure(ctx_, ferrow()).has_value());
  EXPECT_FALSE(fs::exists(deps / "ferrow.new"));

  // A crash between the two renames of a swap without atomic exchange left the old folder aside.
  fs::rename(deps / "ferrow", deps / "ferrow.old");
  auto back = installer_.Ensure(ctx_, ferrow());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(qp_testing::ReadFile(deps / "ferrow" / "NTwain.dll"), "MZ twain library");
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 1);

  // A failed reinstallation never touches the installed folder before the new files verified.
  fs::remove(deps / "ferrow" / "Ferrowind.exe.config");
  feed_->Publish("/lib/ferrow.zip", fake::MakeZip(with(ferrow_, {"NTwain.dll", "evil"})));
  ASSERT_FALSE(installer_.Ensure(ctx_, ferrow()).has_value());
  EXPECT_EQ(qp_testing::ReadFile(deps / "ferrow" / "NTwain.dll"), "MZ twain library");
  EXPECT_TRUE(fs::exists(deps / "ferrow" / "Ferrowind.exe"));
}

TEST_F(InstallerTest, ConcurrentRequestsDownloadOnce) {
  // Delaying the response keeps the first download running while the other threads queue on the
  // mutex.
  server_->Script("GET", "/lib/ferrow.zip", {.delay = std::chrono::milliseconds(200)});
  std::vector<base::Result<fs::path>> got(4, base::Fail("not run"));
  {
    // The jthreads join when the block ends, so every result is set before the checks run.
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = installer_.Ensure(ctx_, ferrow()); });
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(*g, tmp_ / "deps" / "ferrow");
  }
  // There is one request in all: the callers that waited find the folder already installed.
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 1);
}

TEST_F(InstallerTest, RetryLimitOnlyForTheBundleThatHasOne) {
  // With the archive withdrawn, the 64-bit bundle's first attempt fails and starts its six-hour
  // window.
  feed_->Withdraw("/lib/ferrow.zip");
  auto first = installer_.Ensure(ctx_, ferrow64());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "download ferrow.zip: HTTP 404");
  auto again = installer_.Ensure(ctx_, ferrow64());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "ferrow64: not available yet");
  // The refused second attempt never reached the feed.
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 1);

  // The 32-bit bundle has no limit: every request tries again.
  ASSERT_FALSE(installer_.Ensure(ctx_, ferrow()).has_value());
  ASSERT_FALSE(installer_.Ensure(ctx_, ferrow()).has_value());
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 3);

  feed_->Publish("/lib/ferrow.zip", fake::MakeZip(ferrow_));
  // At one second short of six hours, Since is still below RetryAfter, so the bundle is refused
  // even though the archive is back.
  clock_.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_EQ(installer_.Ensure(ctx_, ferrow64()).error().Message(), "ferrow64: not available yet");
  // At exactly six hours, Since is no longer less than RetryAfter, so the next call downloads and
  // installs.
  clock_.Advance(std::chrono::seconds(1));
  auto later = installer_.Ensure(ctx_, ferrow64());
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_EQ(feed_->Gets("/lib/ferrow.zip"), 4);
}

TEST_F(InstallerTest, AnUnreachableFeedNamesTheArchive) {
  installer_.Base = "https://127.0.0.1:1/lib";
  auto got = installer_.Ensure(ctx_, tess());
  ASSERT_FALSE(got.has_value());
  // Whatever the client's own error text says, download wraps it with the archive's name.
  EXPECT_TRUE(got.error().Message().starts_with("download tess.zip: ")) << got.error().Message();
}

}  // namespace
}  // namespace quillpost::deps
