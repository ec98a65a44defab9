// The data port's page helpers and its upload route, apart from the HTTP server that carries them.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/url.h"
#include "src/agent/agent.h"
#include "src/localapi/server.h"

namespace quillpost::localapi::detail {

// "^/Scan-[0-9A-Za-z_-]{1,64}\.jpg$": the only paths that name a cached page.
bool IsPagePath(std::string_view path);

// A decimal integer; anything malformed or out of range is 0.
int AtoiOrZero(std::string_view s);

struct PageFile {
  std::string data;
  std::time_t mtime = 0;
};

// A regular file of the cache, not through a link, of a plausible size.
std::optional<PageFile> ReadPage(const std::filesystem::path& path);

// A request to "/upload" that passed the data port's checks.
struct UploadInput {
  std::string Method;
  const base::URL* Target = nullptr;  // its query: docid, scanner, key, r, name and form values
  std::string ContentType;            // of the body
  std::string Body;                   // taken over: a posted file is cut out of it in place
  bool BodyTooLarge = false;          // the body was over kMaxUploadBody and was not read
  Pairing From;                       // the posting pairing
};

struct Answer {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// The most a form's "barcodes" and "barcode_miss" values may hold each: far more than the
// barcodes of any page, and small enough that a job record always fits the queue's bound.
inline constexpr std::size_t kMaxBarcodeField = 64 * 1024;

// The refusals of an upload that its header alone decides (method, sign-in, server, document),
// so a refused upload's body is never read; none when the body is to be read.
std::optional<Answer> RefuseUpload(agent::Agent& agent, std::string_view method, const base::URL& target,
                                   const Pairing& from);

// Queues the posted page (a cached page by key, or the posted file) for the signed-in user, tagged
// with the posting pairing; the answer is the upload id, or a refusal.
Answer HandleUpload(agent::Agent& agent, base::Clock& clock, UploadInput in);

}  // namespace quillpost::localapi::detail
