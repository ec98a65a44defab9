/*
 * Builds and sends a problem report. IssueLog joins Report() with the end of the log file and,
 * when that file is short, the end of its rotated ".1" file, then redacts the result. SubmitIssue
 * gzips that text and halves the byte budget until the packed size fits. It then base64-encodes
 * the result into a JSON body with the agent's identity and the caller's state, and POSTs it to
 * the server's /api/agent/issue. It returns the "id" the server answers with as the receipt.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "sablekit/applog/applog.h"
#include "sablekit/applog/applog_internal.h"
#include "sablekit/applog/rotating.h"
#include "sablekit/session/session.h"

namespace sablekit::applog {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxReceipt = 65536;  // of the server's answer

// The last n bytes of the file; nothing when it cannot be opened or measured, what was read when a
// read comes up short.
std::string tailOf(const fs::path& path, std::size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && n > 0) {
    auto size = static_cast<std::size_t>(st.st_size);
    // Reads from max(0, size − n); for example, a 10,000-byte file with n = 4,096 is read from
    // offset 5,904 for 4,096 bytes. With n = 0 nothing is read.
    std::size_t from = size > n ? size - n : 0;
    out.resize(size - from);
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
      if (r < 0 && errno == EINTR) continue;
      // A zero-length read means the file shrank meanwhile, so the tail keeps only what was read.
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

base::Result<std::string> gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: cannot start compression");
  }
  // One Z_FINISH call must fit everything, so the buffer gets deflateBound plus slack for the gzip
  // header and trailer. If the data does not fit, deflate does not reach Z_STREAM_END and the call
  // fails.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression failed");
  out.resize(written);
  return out;
}

std::string base64(std::string_view data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. For example, 5 bytes give 8 characters and a 9-byte buffer, which is then cut back to
  // the returned 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string Logs::IssueLog(std::size_t budget) const {
  std::string text = Report();
  std::string tail;
  fs::path path;
  if (file) {
    path = file->path();
    tail = tailOf(path, budget);
    // The rotated file is older, so its tail goes in front, filling only what the current file
    // left of the budget.
    if (tail.size() < budget) {
      fs::path older = path;
      older += ".1";
      tail = tailOf(older, budget - tail.size()) + tail;
    }
    // A full budget most likely starts inside a line: start at the next whole one.
    if (tail.size() == budget) {
      if (auto lf = tail.find('\n'); lf != std::string::npos) tail.erase(0, lf + 1);
    }
  }
  // The header shows the budget in whole KiB; a budget of 65,536 prints "last 64 KiB". With no log
  // file the path is empty and the tail is empty.
  text += "\n----- " + path.string() + " (last " + std::to_string(budget / 1024) + " KiB) -----\n";
  text += tail;
  // The same cleaning as remote log lines: the session token and the secret parts of addresses.
  std::string token = reporter ? reporter->Destination().second : "";
  return remotelog::Redact(text, token);
}

base::Result<std::string> Logs::SubmitIssue(const base::Context& ctx, std::string_view serverURL,
                                            std::string_view description, const base::OrderedJson& state) const {
  auto [origin, token] = reporter ? reporter->Destination() : std::pair<std::string, std::string>{};
  // With no reporter destination, the origin comes from the given server URL. No token is sent
  // then, since the token belongs to the reporter's destination.
  if (origin.empty()) {
    origin = session::Origin(serverURL);
    token.clear();
  }
  if (origin.empty()) return base::Fail("no Vantorium server to send the report to");

  std::size_t budget = kIssueBudget;
  auto packed = gzip(IssueLog(budget));
  if (!packed) return base::Fail(packed.error());
  // Each pass halves the budget and repacks. The loop stops once the packed text fits or the
  // budget has fallen below kIssueMinBudget, and the last packing is sent even if it is still over
  // the limit.
  while (packed->size() > kIssueMaxCompressed && budget >= kIssueMinBudget) {
    budget /= 2;
    packed = gzip(IssueLog(budget));
    if (!packed) return base::Fail(packed.error());
  }

  base::Clock& c = clock ? *clock : base::RealClock();
  base::OrderedJson report;
  report["clientTime"] = RFC3339(c.Now());
  report["description"] = description;
  report["installId"] = installID;
  report["logs"] = base64(*packed);
  report["orgId"] = reporter ? reporter->Org() : "";
  report["platform"] = os + "/" + arch;
  report["product"] = product;
  report["server"] = origin;
  report["state"] = state;
  report["version"] = version;

  session::HTTPRequest request{
      .Method = "POST",
      .URL = origin + "/api/agent/issue",
      .Headers = {{"Content-Type", "application/json"}, {"User-Agent", remotelog::UserAgent(product, version)}},
      .Body = base::Marshal(report),
      .MaxBody = kMaxReceipt,
  };
  if (!token.empty()) request.Headers.emplace_back("Authorization", token);

  std::optional<session::HTTPClient> own;
  const session::HTTPClient* client = http;
  // A client made here lives in `own` until the function returns, so `client` stays valid through
  // Do.
  if (!client) client = &own.emplace(kIssueTimeout, c);
  auto answer = client->Do(ctx, request);
  if (!answer) return base::Wrap("could not reach Vantorium: ", answer.error());
  if (answer->StatusCode == 429) return base::Fail("too many reports from this computer; try again in a few minutes");
  if (answer->StatusCode != 200) return base::Fail("Vantorium answered HTTP " + std::to_string(answer->StatusCode));

  auto decoded = base::ParseJson(answer->Body);
  std::string receipt;
  // Only a string "id" in a JSON object counts as a receipt; any other answer body fails even with
  // status 200.
  if (decoded && decoded->is_object()) {
    auto id = decoded->find("id");
    if (id != decoded->end() && id->is_string()) receipt = id->get<std::string>();
  }
  if (receipt.empty()) return base::Fail("Vantorium sent no receipt");
  logger.Info("issue reported", {{"receipt", receipt}});
  return receipt;
}

}  // namespace sablekit::applog
