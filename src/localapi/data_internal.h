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
  std::string_view Body;
  bool BodyTooLarge = false;  // the body was over kMaxUploadBody and was not read
  Pairing From;               // the posting pairing
};

struct Answer {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// Queues the posted page (a cached page by key, or the posted file) for the signed-in user, tagged
// with the posting pairing; the answer is the upload id, or a refusal.
Answer HandleUpload(agent::Agent& agent, base::Clock& clock, const UploadInput& in);

}  // namespace quillpost::localapi::detail
