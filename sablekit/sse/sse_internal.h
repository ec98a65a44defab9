// What reply streams and one-off publishers share: the message they send, how they post it, and
// how their texts are kept free of credentials.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/protocol/protocol.h"
#include "sablekit/session/http_client.h"

namespace sablekit::sse::internal {

// One reply or event object, keys in alphabetical order: "data" when the data is not empty and
// either no file is named or it fits max_inline; "stub": true when it is left out for its size.
std::string Message(std::string_view id, std::int64_t seq, std::string_view kind, std::string_view file,
                    std::string_view data, std::size_t max_inline);

// {"message": message, "topic": topic}, message being JSON text.
std::string Wrap(std::string_view message, std::string_view topic);

// 3 s plus 1 s per 64 KiB of what is sent.
base::Duration SendTime(std::size_t bytes);

// POSTs body to target.URL with the JWT as "Authorization". keep is how much of the answer is read.
base::Result<session::HTTPResponse> Post(const base::Context& ctx, base::Clock& clock,
                                         const session::HTTPClientOptions& http, const protocol::PublishInfo& target,
                                         const std::string& body, base::Duration limit, std::size_t keep);

// The text with every credential it might carry masked: the value of each "token=" and of an
// "Authorization" header, and the given secret (a JWT) wherever it appears.
std::string Mask(std::string text, std::string_view secret);

}  // namespace sablekit::sse::internal
