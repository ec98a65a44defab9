// Page uploads over the data port into a real agent's queue on the fake server, and their outcomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/localapi/agent_fixture_test.h"
#include "src/localapi/data_internal.h"
#include "src/localapi/raw_http_test.h"
#include "testing/pages/pages.h"

namespace quillpost::localapi {
namespace {

using namespace testing;  // the fixture and the raw HTTP helpers
using ::testing::ElementsAre;

// Whether text fits a pattern in which "#" stands for one decimal digit; everything else stands
// for itself.
bool fits(std::string_view pattern, std::string_view text) {
  // Lengths must match first, so a "#" can never stand for a missing or extra character;
  // kTimeName, for instance, fits only fourteen digits followed by ".jpg".
  return pattern.size() == text.size() && std::ranges::equal(pattern, text, [](char p, char c) {
           if (p == '#') return c >= '0' && c <= '9';
           return p == c;
         });
}

// The name expected when the route has nothing usable to name the upload by: a posted file called
// "blob", or a cached page sent without a name. It is checked with fits() in QueuedPayloads.
const std::string kTimeName = "##############.jpg";

// multipart() delimits its parts with this boundary and kMultipart announces it, so the "no
// boundary" and "other boundary" refusals hold a body whose delimiters match nothing the header
// names.
const std::string kBoundary = "----qpBoundary7MA4YWxk";

// One form-data field. With fileName set it is sent as a file part with an octet-stream type;
// without it, as a plain value.
struct Part {
  std::string name;
  std::optional<std::string> fileName;  // none: a plain value
  std::string data;
};

// Each part opens with "--" and the boundary, then a Content-Disposition line naming the field
// and, for files, the file name, then a blank line, the raw data and CRLF. The closing delimiter
// ends in an extra "--". Data is inserted unescaped.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.fileName) body += "; filename=\"" + *p.fileName + "\"";
    body += "\r\n";
    // Only file parts carry a Content-Type line; a plain value goes straight from its disposition
    // line to the blank line.
    if (p.fileName) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The header line that belongs with bodies from multipart(); tests pass it in a request's header
// list.
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=" + kBoundary;

// Bytes that no delimiter or line break pattern could make regular.
std::string randomBytes(std::size_t n) {
  // The fixed seed makes every call with the same n return the same bytes, so runs repeat exactly,
  // including the offsets that FileStreamsToTheQueueAsItArrives finds with body.find.
  std::mt19937 rng(7);
  std::string out(n, '\0');
  // The cast keeps only the low byte of each 32-bit draw.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Each test gets a fresh AgentFixture, two files in its cache folder and a data port opened on a
// free range of ports.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 300×200 solid JPEG at quality 90. TurnedPageAndFormValues expects 200×300 after a quarter
    // turn, and QueuedPayloads expects these exact bytes back after a full turn.
    page = qp_testing::pages::ToJPEG(qp_testing::pages::ColorCanvas(300, 200, {20, 120, 200}), 90);
    // Key "p1" names this page in tests, and a GET of "/Scan-p1.jpg" fetches it. Key "bad" names a
    // file that is not a JPEG, so turning it fails with 500 in the "turn fails" refusal.
    qp_testing::WriteFile(t.dir / "cache" / "Scan-p1.jpg", page);
    qp_testing::WriteFile(t.dir / "cache" / "Scan-bad.jpg", "not a jpeg");
    // Six ports starting at the free base are offered; ServeData answers with the one it actually
    // bound, and all requests go there.
    int base = freePortBase();
    t.api.FirstPort = base;
    t.api.LastPort = base + 5;
    // Token resolver: "tok-own" and "tok-own2" are two different pairings on the signed-in server
    // t.own, "tok-other" is a pairing on another server, and any other token has no pairing.
    auto opened = t.api.ServeData([this](std::string_view tok) -> std::optional<Pairing> {
      if (tok == "tok-own") return Pairing{"pair-own", t.own};
      if (tok == "tok-own2") return Pairing{"pair-own2", t.own};
      if (tok == "tok-other") return Pairing{"pair-other", t.other};
      return std::nullopt;
    });
    // A fatal failure here prints the serving error and the test body does not run.
    ASSERT_TRUE(opened) << opened.error().Message();
    port = *opened;
    host = "localhost:" + std::to_string(port);
  }

  // The token header is always appended last and defaults to the own pairing, so callers pass only
  // the headers the case is about.
  Reply post(const std::string& target, const std::string& body = "", std::vector<std::string> headers = {},
             const std::string& token = "tok-own") {
    headers.push_back("X-Quillpost-Token: " + token);
    return roundTrip(port, request("POST", target, host, headers, body));
  }

  AgentFixture t;
  std::string page;
  int port = 0;
  std::string host;
};

// The one body every refused page key gets, whether the key is malformed (400), unknown (404) or
// names a page that cannot be turned (500).
const std::string kPageGone = R"({"message":"the scanned page is no longer available"})";

// Every refusal of the route, signed in: the status and the exact body.
TEST_F(UploadTest, Refusals) {
  // Signing in first makes the refusals below come from the route's own checks;
  // NotSignedInWhateverElse shows that the not-signed-in answer would otherwise come first.
  ASSERT_TRUE(t.signIn());
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    std::string body;
    std::string token;
    int status;
    std::string want;
  };
  // One valid file body is shared, so each case changes only the thing it tests.
  const std::string file = multipart({{"file", "a.jpg", page}});
  // Examples traced: "-99999999999999999999" lies below the 64-bit range and still reads as a
  // missing document, not an error. A 65-character key, a key with a slash or a dot, and "../" all
  // give 400, while a well-formed unknown key "gone" gives 404. A file named "..", a part cut
  // short by 30 bytes, and a file sent as a plain value all give "missing file".
  const std::vector<Case> cases = {
      {"GET", "GET", "/upload?docid=5", {}, "", "tok-own", 405, "method not allowed\n"},
      {"PUT", "PUT", "/upload?docid=5", {kMultipart}, file, "tok-own", 405, "method not allowed\n"},
      {"other server's pairing",
       "POST",
       "/upload?docid=5",
       {kMultipart},
       file,
       "tok-other",
       403,
       R"({"message":"Quillpost is signed in to another server"})"},
      {"docid 0", "POST", "/upload?docid=0", {kMultipart}, file, "tok-own", 400, R"({"message":"missing document"})"},
      {"docid -5", "POST", "/upload?docid=-5", {kMultipart}, file, "tok-own", 400, R"({"message":"missing document"})"},
      {"docid abc",
       "POST",
       "/upload?docid=abc",
       {kMultipart},
       file,
       "tok-own",
       400,
       R"({"message":"missing document"})"},
      {"docid far below",
       "POST",
       "/upload?docid=-99999999999999999999",
       {kMultipart},
       file,
       "tok-own",
       400,
       R"({"message":"missing document"})"},
      {"no docid", "POST", "/upload", {kMultipart}, file, "tok-own", 400, R"({"message":"missing document"})"},
      // Page keys name cached pages only.
      {"traversal", "POST", "/upload?docid=5&key=..%2F..%2Fetc%2Fpasswd", {}, "", "tok-own", 400, kPageGone},
      {"slash", "POST", "/upload?docid=5&key=a%2Fb", {}, "", "tok-own", 400, kPageGone},
      {"dot", "POST", "/upload?docid=5&key=p1.jpg", {}, "", "tok-own", 400, kPageGone},
      {"long key", "POST", "/upload?docid=5&key=" + std::string(65, 'a'), {}, "", "tok-own", 400, kPageGone},
      {"purged", "POST", "/upload?docid=5&key=gone", {}, "", "tok-own", 404, kPageGone},
      {"turn fails", "POST", "/upload?docid=5&key=bad&r=90", {}, "", "tok-own", 500, kPageGone},
      // Files: only a multipart part named "file" with a file name.
      {"no body", "POST", "/upload?docid=5", {}, "", "tok-own", 400, R"({"message":"missing file"})"},
      {"wrong content type",
       "POST",
       "/upload?docid=5",
       {"Content-Type: text/plain"},
       file,
       "tok-own",
       400,
       R"({"message":"missing file"})"},
      {"no boundary",
       "POST",
       "/upload?docid=5",
       {"Content-Type: multipart/form-data"},
       file,
       "tok-own",
       400,
       R"({"message":"missing file"})"},
      {"other boundary",
       "POST",
       "/upload?docid=5",
       {"Content-Type: multipart/form-data; boundary=zzz"},
       file,
       "tok-own",
       400,
       R"({"message":"missing file"})"},
      {"file as a value",
       "POST",
       "/upload?docid=5",
       {kMultipart},
       multipart({{"file", std::nullopt, page}}),
       "tok-own",
       400,
       R"({"message":"missing file"})"},
      {"other field",
       "POST",
       "/upload?docid=5",
       {kMultipart},
       multipart({{"image", "a.jpg", page}}),
       "tok-own",
       400,
       R"({"message":"missing file"})"},
      {"unterminated",
       "POST",
       "/upload?docid=5",
       {kMultipart},
       file.substr(0, file.size() - 30),
       "tok-own",
       400,
       R"({"message":"missing file"})"},
      {"file name a dot-dot",
       "POST",
       "/upload?docid=5",
       {kMultipart},
       multipart({{"file", "..", page}}),
       "tok-own",
       400,
       R"({"message":"missing file"})"},
  };
  // Requests are built by hand here, not with post(), because the method and the token vary per
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = c.headers;
    headers.push_back("X-Quillpost-Token: " + c.token);
    Reply r = roundTrip(port, request(c.method, c.target, host, headers, c.body));
    EXPECT_EQ(r.status, c.status);
    // Only JSON answers get the line feed appended, since the plain-text want "method not
    // allowed\n" already ends in one.
    EXPECT_EQ(r.body, c.want.starts_with("{") ? c.want + "\n" : c.want);  // JSON answers end in a line feed
    EXPECT_EQ(r.Header("content-type"), c.want.starts_with("{") ? "application/json" : "text/plain; charset=utf-8");
  }
  // Even the cases whose body held a complete valid file must leave no queued job and no leftover
  // staged file.
  EXPECT_TRUE(t.queue->Data().empty());
  EXPECT_TRUE(StagedSizes(t.agent.UploadDir).empty());
}

// No sign-in here: a bad docid, a missing docid and a page key all get the same 400, so the
// sign-in check comes before any check of the query.
TEST_F(UploadTest, NotSignedInWhateverElse) {
  for (const std::string target : {"/upload?docid=5&key=p1", "/upload?docid=0", "/upload"}) {
    SCOPED_TRACE(target);
    Reply r = post(target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"message\":\"Quillpost is not signed in\"}\n");
  }
}

// Refusals that the header decides are answered at once: the announced body is never waited for.
TEST_F(UploadTest, HeaderRefusalsDoNotWaitForTheBody) {
  struct Case {
    std::string name, method, target, token;
    bool signedIn;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"not signed in", "POST", "/upload?docid=5", "tok-own", false, 400},
           {"wrong method", "PUT", "/upload?docid=5", "tok-own", true, 405},
           {"docid 0", "POST", "/upload?docid=0", "tok-own", true, 400},
           {"other server", "POST", "/upload?docid=5", "tok-other", true, 403},
       }) {
    SCOPED_TRACE(c.name);
    // Case order matters. "not signed in" runs while t.queue is still unset, and the first case
    // that needs a session signs in once for the rest.
    if (c.signedIn && !t.queue) {
      ASSERT_TRUE(t.signIn());
    }
    int fd = dial(port, false);
    ASSERT_GE(fd, 0);
    // The ten million announced bytes are never sent; if the server waited for them, readReply
    // would block, so any reply proves the header alone decided it.
    sendAll(fd, c.method + " " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: " + c.token +
                    "\r\n" + kMultipart + "\r\nContent-Length: 10000000\r\n\r\n");  // and no body
    std::string pending;
    Reply r = readReply(fd, pending);
    EXPECT_EQ(r.status, c.status);
    // The announced body was left unread on the socket, so the answer must close the connection
    // rather than keep it for another request.
    EXPECT_EQ(r.Header("connection"), "close");
    ::close(fd);
  }
}

// The browser's barcode fields are bounded, so a job record always fits the queue.
TEST_F(UploadTest, BarcodeFieldsAreBounded) {
  ASSERT_TRUE(t.signIn());
  // Brackets and quotes add four bytes. "many" is therefore kMaxBarcodeField + 4 bytes long, over
  // the bound, while "fits" is exactly kMaxBarcodeField bytes.
  const std::string many = "[\"" + std::string(detail::kMaxBarcodeField, 'x') + "\"]";
  const std::string fits = "[\"" + std::string(detail::kMaxBarcodeField - 4, 'x') + "\"]";
  struct Case {
    std::string name;
    std::vector<Part> fields;
    int status;
    std::string body;
  };
  // barcode_miss is a bare string, so kMaxBarcodeField + 1 bytes is one past the bound.
  for (const Case& c : std::vector<Case>{
           {"barcodes too long",
            {{"barcodes", std::nullopt, many}},
            400,
            R"({"message":"barcodes too long"})"
            "\n"},
           {"barcode_miss too long",
            {{"barcode_miss", std::nullopt, std::string(detail::kMaxBarcodeField + 1, 'm')}},
            400,
            R"({"message":"barcode_miss too long"})"
            "\n"},
           {"at the bound", {{"barcodes", std::nullopt, fits}}, 200, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<Part> parts = c.fields;
    // The file part comes after the fields, so the barcode fields are read before the file.
    parts.push_back({"file", "a.jpg", page});
    Reply r = post("/upload?docid=5", multipart(parts), {kMultipart});
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Only "at the bound" is queued, and its stored barcode is kMaxBarcodeField - 4 characters long:
  // the JSON array was decoded, not kept as sent.
  ASSERT_EQ(t.queue->Data().size(), 1u);
  EXPECT_EQ(t.queue->Data()[0].Barcodes.at(0).size(), detail::kMaxBarcodeField - 4);
}

// A body over 50 MiB is refused without being read, whatever it claims to be.
TEST_F(UploadTest, OversizedBody) {
  ASSERT_TRUE(t.signIn());
  int fd = dial(port, false);
  ASSERT_GE(fd, 0);
  // Content-Length is one past kMaxUploadBody, and only the first delimiter follows. The route
  // refuses from the length alone and closes the connection.
  sendAll(fd, "POST /upload?docid=5 HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: tok-own\r\n" + kMultipart +
                  "\r\nContent-Length: " + std::to_string(kMaxUploadBody + 1) + "\r\n\r\n--" + kBoundary);
  std::string pending;
  Reply r = readReply(fd, pending);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"missing file\"}\n");
  EXPECT_EQ(r.Header("connection"), "close");
  ::close(fd);

  // Chunked, the limit holds while reading.
  fd = dial(port, false);
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /upload?docid=5 HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: tok-own\r\n" + kMultipart +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Fifty-one 1 MiB chunks make 51 MiB, past the limit. No length is announced, so the check has
  // to count the bytes as they arrive.
  const std::string chunk(1 << 20, 'x');
  char size[32];
  // Chunk sizes are hexadecimal: 1 << 20 is written as "100000\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  pending.clear();
  for (int i = 0; i < 51; ++i) sendAll(fd, std::string(size) + chunk + "\r\n");
  r = readReply(fd, pending);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"missing file\"}\n");
  ::close(fd);
  // Neither oversized body may leave a queued job.
  EXPECT_TRUE(t.queue->Data().empty());
}

// The posted file goes into the queue's staging folder while the body is still coming; what is
// queued is exactly what was posted.
TEST_F(UploadTest, FileStreamsToTheQueueAsItArrives) {
  ASSERT_TRUE(t.signIn());
  // 8 MiB of random bytes, so no part of the file can look like a delimiter.
  const std::string file = randomBytes(8 << 20);
  const std::string body = multipart({{"file", "big.jpg", file}});
  const std::size_t half = body.size() / 2;
  int fd = dial(port, false);
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /upload?docid=5 HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: tok-own\r\n" + kMultipart +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, half));
  // The file's bytes of the first half, all but the few that may begin a delimiter, reach the disk.
  const std::size_t fileHead = half - body.find(file.substr(0, 64));
  std::vector<std::uintmax_t> staged;
  // Eventually's result is not used here; the ASSERT and EXPECT after it report the last sizes
  // seen if the wait ran out.
  qp_testing::Eventually([&] {
    staged = StagedSizes(t.agent.UploadDir);
    return staged.size() == 1 && staged[0] + 100 >= fileHead;
  });
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_GE(staged[0] + 100, fileHead);
  // Half a body must stage a file but must not queue a job.
  EXPECT_TRUE(t.queue->IDs().empty());

  sendAll(fd, body.substr(half));
  std::string pending;
  Reply r = readReply(fd, pending);
  ::close(fd);
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply body is the new upload id, and it is the only id in the queue.
  ASSERT_EQ(t.queue->IDs(), std::vector<std::string>{r.body});
  EXPECT_TRUE(t.queue->Data()[0].Bytes == file);
  // The staged file is used up once the job is queued.
  EXPECT_TRUE(StagedSizes(t.agent.UploadDir).empty());
}

// Page images are answered at once whatever the queue is doing: uploads that stage their files
// while another producer holds the queue's enqueue lock take none of the data port's threads.
TEST_F(UploadTest, PageImagesAnswerWhileTheQueueIsLocked) {
  ASSERT_TRUE(t.signIn());
  // The first entry in UploadDir is taken as the queue's folder; its enqueue lock stays held until
  // held.reset().
  auto queues = std::filesystem::directory_iterator(t.agent.UploadDir);
  ASSERT_NE(queues, std::filesystem::directory_iterator());
  auto held = HoldEnqueueLock(queues->path());
  ASSERT_TRUE(held);

  const std::string file = randomBytes(256 << 10);
  const std::string body = multipart({{"file", "held.jpg", file}});
  std::vector<int> uploads;
  // Four uploads each send half their body and then wait, and each stages a file while the lock is
  // held.
  for (int i = 0; i < 4; ++i) {
    int fd = dial(port, false);
    ASSERT_GE(fd, 0);
    uploads.push_back(fd);
    sendAll(fd, "POST /upload?docid=5 HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: tok-own\r\n" + kMultipart +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(0, body.size() / 2));
  }
  ASSERT_TRUE(qp_testing::Eventually([&] {
    auto staged = StagedSizes(t.agent.UploadDir);
    return staged.size() == 4 && std::ranges::all_of(staged, [](auto n) { return n > 0; });
  })) << "the uploads did not reach their file";

  // The lock is held until the image has come: an answer at all shows it did not wait for it.
  Reply image = roundTrip(port, request("GET", "/Scan-p1.jpg?t=tok-own", host));
  EXPECT_EQ(image.status, 200);
  // Releasing the lock lets the four uploads finish once the rest of their bodies arrive.
  held.reset();

  for (int fd : uploads) {
    sendAll(fd, body.substr(body.size() / 2));
    std::string pending;
    Reply r = readReply(fd, pending);
    ::close(fd);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(t.queue->IDs().size(), 4u);
}

// An upload that ends before its body does, or that is refused once its body came, leaves nothing
// staged and nothing queued.
TEST_F(UploadTest, UnfinishedUploadsLeaveNothing) {
  ASSERT_TRUE(t.signIn());
  const std::string body = multipart({{"file", "big.jpg", randomBytes(2 << 20)}});
  // Two passes: one closes the connection halfway, the other signs out halfway and then sends the
  // rest.
  for (const bool signOut : {false, true}) {
    SCOPED_TRACE(signOut ? "signed out meanwhile" : "cut off");
    int fd = dial(port, false);
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /upload?docid=5 HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: tok-own\r\n" + kMultipart +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(0, body.size() / 2));
    // Waits for the count and then returns the count actually seen, so the assertion shows the
    // real number when the wait runs out.
    auto waitForStaged = [&](std::size_t n) {
      qp_testing::Eventually([&] { return StagedSizes(t.agent.UploadDir).size() == n; });
      return StagedSizes(t.agent.UploadDir).size();
    };
    ASSERT_EQ(waitForStaged(1), 1u);
    if (signOut) {
      // The sign-out falls between staging and the end of the body, so the completed body is
      // refused as not signed in.
      t.agent.SignOut();
      sendAll(fd, body.substr(body.size() / 2));
      std::string pending;
      Reply r = readReply(fd, pending);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "{\"message\":\"Quillpost is not signed in\"}\n");
    }
    ::close(fd);
    // In both passes the staged file must be removed once the connection ends.
    EXPECT_EQ(waitForStaged(0), 0u);
  }
  EXPECT_TRUE(t.queue->IDs().empty());
  std::size_t jobs = 0;
  // No job record may be left anywhere under the upload folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.agent.UploadDir)) {
    jobs += e.path().filename() == "job.json";
  }
  EXPECT_EQ(jobs, 0u);
}

// A large page sent in chunks of all sizes, with extensions, is queued byte for byte.
TEST_F(UploadTest, LargeChunkedUpload) {
  ASSERT_TRUE(t.signIn());
  // 40 MiB, under the body limit that OversizedBody crosses.
  const std::string file = randomBytes(40 << 20);
  const std::string body = multipart({{"barcodes", std::nullopt, R"(["A"])"}, {"file", "scan.pdf", file}});
  int fd = dial(port, false);
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /upload?docid=5 HTTP/1.1\r\nHost: " + host + "\r\nX-Quillpost-Token: tok-own\r\n" + kMultipart +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Sizes cycle from 1 byte to just over 1 MiB, so chunk edges fall inside part headers,
  // delimiters and file data.
  const std::size_t sizes[] = {1, 1000, 65536, (1 << 20) + 7, 3};
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    // The last chunk is cut to what remains of the body.
    const std::size_t n = std::min(sizes[i % std::size(sizes)], body.size() - at);
    char line[64];
    // Odd-numbered chunks carry an extension that must be skipped; with i = 1 and n = 1000 the
    // line is "3e8;part=1\r\n".
    std::snprintf(line, sizeof line, i % 2 ? "%zx;part=%zu\r\n" : "%zx\r\n", n, i);
    sendAll(fd, line + body.substr(at, n) + "\r\n");
    at += n;
  }
  // A zero-size chunk and an empty trailer end the body.
  sendAll(fd, "0\r\n\r\n");
  std::string pending;
  Reply r = readReply(fd, pending);
  ::close(fd);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = t.queue->Data();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].Name, "scan.pdf");
  // The type comes from the ".pdf" file name, since the bytes are random.
  EXPECT_EQ(data[0].ContentType, "application/pdf");
  EXPECT_THAT(data[0].Barcodes, ElementsAre("A"));
  EXPECT_TRUE(data[0].Bytes == file);
}

// What is queued for each kind of post: names, content types, bytes and the pairing tag.
TEST_F(UploadTest, QueuedPayloads) {
  ASSERT_TRUE(t.signIn());
  struct Case {
    std::string name, target;
    std::vector<std::string> headers;
    std::string body;
    std::string wantName;  // see fits()
    std::string wantType;
  };
  const std::string jpegNoName = "Content-Type: multipart/form-data; boundary=" + kBoundary;
  // Examples: "scan" holding JPEG bytes becomes "scan.jpg", and "C:\scans\x.pdf" keeps only
  // "x.pdf". "notes" holding text keeps no extension. A cached page named "P.JPG" still gets
  // ".jpg" appended, while a posted "PAGE.JPG" is kept as sent.
  const std::vector<Case> cases = {
      {"blob", "/upload?docid=5", {kMultipart}, multipart({{"file", "blob", page}}), kTimeName, "image/jpeg"},
      {"no extension, JPEG bytes",
       "/upload?docid=5",
       {kMultipart},
       multipart({{"file", "scan", page}}),
       "scan.jpg",
       "image/jpeg"},
      {"upper-case extension",
       "/upload?docid=5",
       {kMultipart},
       multipart({{"file", "PAGE.JPG", page}}),
       "PAGE.JPG",
       "image/jpeg"},
      {"a path as file name",
       "/upload?docid=5",
       {kMultipart},
       multipart({{"file", "C:\\scans\\x.pdf", "%PDF-1.4"}}),
       "x.pdf",
       "application/pdf"},
      {"text without extension",
       "/upload?docid=5",
       {kMultipart},
       multipart({{"file", "notes", "hello"}}),
       "notes",
       "text/plain; charset=utf-8"},
      {"cached page", "/upload?docid=5&key=p1&r=360", {}, "", kTimeName, "image/jpeg"},
      {"cached page named", "/upload?docid=5&key=p1&name=p1", {}, "", "p1.jpg", "image/jpeg"},
      {"cached page, upper-case name", "/upload?docid=5&key=p1&name=P.JPG", {}, "", "P.JPG.jpg", "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before each post checks that every case adds exactly one job.
    std::size_t before = t.queue->Data().size();
    Reply r = post(c.target, c.body, c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, t.queue->IDs().back());  // the upload id, nothing else
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    auto data = t.queue->Data();
    ASSERT_EQ(data.size(), before + 1);
    const auto& d = data.back();
    EXPECT_TRUE(fits(c.wantName, d.Name)) << d.Name;
    EXPECT_EQ(d.ContentType, c.wantType);
    EXPECT_EQ(d.Document, 5);
    // The pairing resolved from the token is the only metadata, whatever the request sent.
    EXPECT_EQ(d.Meta, (std::map<std::string, std::string>{{"cid", "pair-own"}}));
    EXPECT_FALSE(d.Replace);
    EXPECT_EQ(d.Pages, 0);
  }
  auto data = t.queue->Data();
  EXPECT_EQ(data[0].Bytes, page);
  // Index 5 is the "cached page" case with r=360.
  EXPECT_EQ(data[5].Bytes, page);  // a full turn leaves the cached bytes alone
}

TEST_F(UploadTest, TurnedPageAndFormValues) {
  ASSERT_TRUE(t.signIn());
  // The caller's own "cid" and token in the query do not tag the upload.
  Reply r =
      post("/upload?docid=5&key=p1&r=-90&scanner=undefined&cid=evil&t=tok-other&barcodes=%5B%22Q%22%5D",
           "barcodes=%5B%22A%22%2C%22B%22%5D&barcode_miss=weak", {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The barcodes value "{" is not JSON.
  r = post("/upload?docid=5&scanner=Desk%201", multipart({{"file", "a.jpg", page}, {"barcodes", std::nullopt, "{"}}),
           {kMultipart});
  ASSERT_EQ(r.status, 200) << r.body;
  // scanner=null is stored as empty, just as "undefined" is.
  r = post("/upload?docid=5&scanner=null&barcodes=%5B%22Q%22%5D", multipart({{"file", "a.jpg", page}}), {kMultipart});
  ASSERT_EQ(r.status, 200) << r.body;

  auto data = t.queue->Data();
  ASSERT_EQ(data.size(), 3u);
  auto turned = sablekit::pipeline::DecodeImage(data[0].Bytes);
  ASSERT_TRUE(turned);
  auto b = sablekit::pipeline::Bounds(*turned);
  // A -90 turn of the 300×200 page swaps its sides to 200×300.
  EXPECT_EQ(std::pair(b.Width(), b.Height()), std::pair(200, 300));
  EXPECT_EQ(data[0].Meta.at("cid"), "pair-own");
  EXPECT_EQ(data[0].Scanner, "");
  EXPECT_THAT(data[0].Barcodes, ElementsAre("A", "B"));  // the body wins over the query
  EXPECT_EQ(data[0].BarcodeMiss, "weak");
  EXPECT_EQ(data[1].Scanner, "Desk 1");
  EXPECT_TRUE(data[1].Barcodes.empty());  // undecodable: the page is queued without
  EXPECT_EQ(data[2].Scanner, "");
  EXPECT_THAT(data[2].Barcodes, ElementsAre("Q"));  // from the query when the body has none
}

// Outcomes go to the pairing that posted the page, and to no other.
TEST_F(UploadTest, OutcomesGoToThePostingPairing) {
  ASSERT_TRUE(t.signIn());
  // The first upload is posted by "tok-own" and allowed to finish before the fake server is
  // scripted, so only the second upload's attach step fails.
  Reply first = post("/upload?docid=5", multipart({{"file", "one.jpg", page}}), {kMultipart}, "tok-own");
  ASSERT_EQ(first.status, 200);
  auto done = t.outbox.WaitForDone(1);
  ASSERT_EQ(done.size(), 1u);
  t.uploads->Script(fake::UploadStep::kAttach, {.status = 400});
  // "tok-own2" is a second pairing on the same server, so only the pairing tag tells the outcomes
  // apart.
  Reply second = post("/upload?docid=5", multipart({{"file", "two.jpg", page}}), {kMultipart}, "tok-own2");
  ASSERT_EQ(second.status, 200);
  done = t.outbox.WaitForDone(2);
  ASSERT_EQ(done.size(), 2u);
  ASSERT_TRUE(done[1].Err.has_value());

  auto sent = t.outbox.All();
  // Three messages: the first upload's result and a progress-100 "console" message go to pair-own;
  // only the failed second upload's error goes to pair-own2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].pairing, "pair-own");
  EXPECT_EQ(sent[0].message["Broadcast"], first.body);
  EXPECT_TRUE(sent[0].message.contains("Result"));
  EXPECT_EQ(sent[1].pairing, "pair-own");
  EXPECT_EQ(sent[1].message, (Json{{"Result", {{"progress", 100}}}, {"Broadcast", "console"}}));
  EXPECT_EQ(sent[2].pairing, "pair-own2");
  EXPECT_EQ(sent[2].message["Broadcast"], second.body);
  EXPECT_EQ(sent[2].message["Error"], done[1].Err->Message());
  // A failed upload is reported with an Error and without a Result.
  EXPECT_FALSE(sent[2].message.contains("Result"));
}

}  // namespace
}  // namespace quillpost::localapi
