/*
 * Uploads one file directly in three steps: it asks the server for a storage address, PUTs the
 * bytes there, then registers the stored file. FileUpload keeps the step reached and the address
 * between calls of Run, so WithRetry can call Run again and only the failed step is repeated.
 * Errors that a repeat cannot mend, or whose outcome is unknown, are marked Final, and WithRetry
 * stops on them at once.
 */
#include "src/agent/upload.h"

#include <algorithm>
#include <cctype>

#include "sablekit/base/url.h"
#include "sablekit/debuglog/debuglog.h"
#include "sablekit/session/http_client.h"

namespace quillpost::agent {

namespace session = sablekit::session;

namespace {

constexpr std::string_view kAzureBlobSuffix = ".blob.core.windows.net";

// The cast to unsigned char keeps tolower defined for bytes above 127, and lower-casing lets
// "LOCALHOST" or an upper-case blob host match.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Built from the cause's message alone, with a Final detail that WithRetry finds through As.
base::Error Final::Make(const base::Error& cause) { return base::Error(cause.Message(), std::make_shared<Final>()); }

base::Result<void> WithRetry(const base::Context& ctx, base::Clock& clock, int tries,
                             const std::function<base::Result<void>()>& op) {
  std::optional<base::Error> last;
  for (int n = 0; n < tries; ++n) {
    auto r = op();
    if (r) return {};
    last = r.error();
    // Stops without a pause when the context has ended, the error is Final, or this was the last
    // try. With tries = 3, the loop pauses 100 ms after the first failure, 300 ms after the
    // second, and not after the third.
    if (ctx.Done() || last->As<Final>() != nullptr || n == tries - 1) break;
    if (!clock.Sleep(ctx, std::chrono::milliseconds(100 + 200 * n))) {
      return base::Fail(ctx.Err().value_or(base::Canceled()));
    }
  }
  if (!last) return base::Fail("no tries");
  return base::Fail(*last);
}

base::Result<void> PutStorage(const base::Context& ctx, base::Clock& clock, std::string_view url,
                              std::string_view contentType, std::string_view data) {
  const auto start = clock.Monotonic();
  int status = 0;
  // The work runs in a lambda so that the one log event below reports every exit; a rejected
  // address logs status 0.
  auto result = [&]() -> base::Result<void> {
    auto parsed = base::ParseURL(url);
    std::string host = parsed ? lower(parsed->Hostname()) : "";
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (!parsed || host.empty() || parsed->userinfo ||
        !(parsed->scheme == "https" || (parsed->scheme == "http" && loopback))) {
      // Run recognises this exact text and makes the error Final, so the two must stay equal.
      return base::Fail("upload API returned an invalid storage URL");
    }
    session::HTTPRequest request;
    request.Method = "PUT";
    request.URL = std::string(url);
    request.Body = std::string(data);
    request.MaxBody = kStorageAnswerLimit;
    request.Headers.emplace_back("Content-Type", std::string(contentType));
    if (host.ends_with(kAzureBlobSuffix)) request.Headers.emplace_back("x-ms-blob-type", "BlockBlob");
    auto answer = session::HTTPClient(kStorageTimeout, clock).Do(ctx, request);
    if (!answer) {
      // When the context has ended, its own error is returned; other transport failures get a
      // fixed text rather than the transport's.
      if (auto e = ctx.Err()) return base::Fail(*e);
      return base::Fail("storage upload failed");
    }
    status = answer->StatusCode;
    if (status < 200 || status > 299) return base::Fail("storage upload: HTTP " + std::to_string(status));
    return {};
  }();
  sablekit::debuglog::Event("storage receive", "status", status, "success", result.has_value(), "bytes", data.size(),
                            "elapsed_ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Since(start)).count());
  return result;
}

base::Result<File> FileUpload::Run(const base::Context& ctx) {
  // A copy, so the session handed in stays unchanged while the calls run on the upload's clock.
  session::Session s = session_;
  s.Clock = &clock_;
  if (step_ == Step::kAddress) {
    base::OrderedJson request{{"content_type", meta_.ContentType}};
    base::Json answer;
    if (auto r = s.Call(ctx, "POST", "files", &request, &answer); !r) return base::Fail(r.error());
    // Cleared so that this answer alone decides the address and path, even after an earlier answer
    // that failed to read.
    url_.clear();
    path_.clear();
    try {
      base::ReadMember(answer, "url", url_);
      base::ReadMember(answer, "path", path_);
    } catch (const std::exception& e) {
      return base::Fail(std::string("upload address: ") + e.what());
    }
    // The step advances only after it succeeds, so a failure leaves step_ where it was for the
    // next Run.
    step_ = Step::kStore;
  }
  if (step_ == Step::kStore) {
    auto r = PutStorage(ctx, clock_, url_, meta_.ContentType, data_);
    if (!r) {
      // The same address again cannot be any better.
      if (r.error().Message() == "upload API returned an invalid storage URL") {
        return base::Fail(Final::Make(r.error()));
      }
      return base::Fail(r.error());
    }
    step_ = Step::kRegister;
  }
  base::OrderedJson request{{"name", meta_.Name}, {"content_type", meta_.ContentType}, {"path", path_}};
  if (meta_.Document > 0) request["document"] = meta_.Document;
  if (!meta_.Scanner.empty()) request["scanner"] = meta_.Scanner;
  if (meta_.Barcodes) request["barcodes"] = *meta_.Barcodes;
  if (!meta_.BarcodeMiss.empty()) request["barcode_miss"] = meta_.BarcodeMiss;
  base::Json answer;
  if (auto r = s.CallWithTimeout(ctx, "POST", "files", &request, &answer, kRegisterTimeout); !r) {
    // Only an answer proves that nothing was registered; after a failure on the way the file may
    // be registered already.
    if (r.error().As<session::HTTPError>() != nullptr && !ctx.Done()) return base::Fail(r.error());
    return base::Fail(Final::Make(r.error()));
  }
  try {
    return answer.get<File>();
  } catch (const std::exception& e) {
    // The registration succeeded, so an unreadable answer is Final: another Run would register the
    // file a second time.
    return base::Fail(Final::Make(base::Error(std::string("upload response: ") + e.what())));
  }
}

base::Result<File> UploadFile(const base::Context& ctx, const session::Session& session, const UploadMeta& meta,
                              std::string_view data, base::Clock& clock) {
  FileUpload upload(session, meta, data, clock);
  return upload.Run(ctx);
}

}  // namespace quillpost::agent
