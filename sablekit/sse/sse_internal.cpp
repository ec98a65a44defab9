/*
 * Builds the JSON message that reply streams and publishers send, wraps it with a topic, and posts
 * it to a target with its JWT. SendTime derives a time allowance from a body's size. Mask removes
 * a given secret, and the values after "token=" and "Authorization: ", from a text.
 */
#include "sablekit/sse/sse_internal.h"

#include <cctype>

#include "sablekit/base/json.h"

namespace sablekit::sse::internal {

std::string Message(std::string_view id, std::int64_t seq, std::string_view kind, std::string_view file,
                    std::string_view data, std::size_t max_inline) {
  base::Json m = base::Json::object();  // keys come out sorted
  m["id"] = id;
  m["seq"] = seq;
  m["kind"] = kind;
  if (!file.empty()) m["file"] = file;
  if (!data.empty()) {
    // A message that names no file keeps its data whatever its size. With a file named, data over
    // max_inline is replaced by the stub flag: with max_inline 1024 and 2000 bytes of data, the
    // message has "stub": true and no "data".
    if (file.empty() || data.size() <= max_inline) {
      m["data"] = data;
    } else {
      m["stub"] = true;
    }
  }
  return base::Marshal(m);
}

std::string Wrap(std::string_view message, std::string_view topic) {
  // The message is already JSON text: spliced in rather than parsed and written again.
  base::Json t = std::string(topic);
  return "{\"message\":" + std::string(message) + ",\"topic\":" + base::Marshal(t) + "}";
}

base::Duration SendTime(std::size_t bytes) {
  // Multiplying before dividing keeps parts of 64 KiB, to the resolution of base::Duration: 98304
  // bytes gives 3 s plus 1.5 s.
  return std::chrono::seconds(3) +
         std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) * static_cast<std::int64_t>(bytes) / 65536;
}

base::Result<session::HTTPResponse> Post(const base::Context& ctx, base::Clock& clock,
                                         const session::HTTPClientOptions& http, const protocol::PublishInfo& target,
                                         const std::string& body, base::Duration limit, std::size_t keep) {
  // limit is the client's limit for this one request. MaxBody caps how much of the response body
  // is kept, at keep bytes.
  session::HTTPClient client(limit, clock, http);
  session::HTTPRequest request{.Method = "POST",
                               .URL = target.URL,
                               .Headers = {{"Content-Type", "application/json"}, {"Authorization", target.JWT}},
                               .Body = body,
                               .MaxBody = keep};
  return client.Do(ctx, request);
}

namespace {

// Masks what follows each occurrence of `key` (compared without case) up to a delimiter.
void maskAfter(std::string& text, std::string_view key, std::string_view stops) {
  // Searching runs on a lowercased copy so keys match in any case, while offsets still index text
  // because tolower keeps the length. key must therefore be passed in lower case.
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = 0;
  std::string out;
  std::size_t copied = 0;
  while ((at = lower.find(key, at)) != std::string::npos) {
    std::size_t start = at + key.size();
    std::size_t end = start;
    while (end < text.size() && stops.find(text[end]) == std::string_view::npos) ++end;
    out.append(text, copied, start - copied);
    // An empty value leaves the text unchanged: "token=&x" stays as it is, while "token=abc&x"
    // becomes "token=***&x".
    if (end > start) out += "***";
    copied = end;
    // Searching resumes after the value, so a key inside a value that was just masked is not
    // matched again.
    at = end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string Mask(std::string text, std::string_view secret) {
  // A secret under four bytes is not searched for; only the key-based masking below applies to it.
  if (secret.size() >= 4) {
    // The next search starts at at + 3, just past the inserted "***", so the replacement is never
    // scanned again.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  maskAfter(text, "token=", "&# \t\r\n\"'");
  maskAfter(text, "authorization: ", "\r\n\"'");
  return text;
}

}  // namespace sablekit::sse::internal
