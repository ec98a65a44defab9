// The pieces of the events connection below its logic: one open WebSocket (the only code that
// sees the WebSocket library), the decoding of incoming frames, and the text helpers that keep
// the socket token out of addresses and error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"

namespace sablekit::events {

// Carried by the error of a read that ended with the server's close frame.
struct CloseStatus : base::ErrorDetail {
  int Code = 0;
};

// Carried by the error of a TLS handshake whose certificate check failed: the OpenSSL verify
// result (X509_V_ERR_*).
struct CertificateError : base::ErrorDetail {
  long VerifyResult = 0;
};

struct WireOptions {
  std::string URL;    // ws, wss, http or https; the token already taken out
  std::string Token;  // offered as the second subprotocol after "vtm"; "" offers none
  std::string UserAgent;
  std::string CAFile;  // PEM of trusted certificates; "" for the system's
  std::uint64_t ReadLimit = 4u << 20;
};

// One open WebSocket. Read is called by one thread at a time; Write by one thread at a time
// (the caller serialises); Close and Abort from any thread.
class Wire {
 public:
  virtual ~Wire() = default;

  // Connects, shakes hands (TLS with the host's name checked, then WebSocket) and sets the read
  // limit. The end of ctx cuts every step short.
  static base::Result<std::unique_ptr<Wire>> Open(const base::Context& ctx, const WireOptions& options);

  // The next message, text or binary. A close frame from the server gives an error carrying
  // CloseStatus; a message over the read limit an error.
  virtual base::Result<std::string> Read() = 0;
  // Sends one text frame. When ctx ends first the connection is given up (a half-written frame
  // leaves nothing usable) and ctx's error is returned.
  virtual base::Result<void> Write(const base::Context& ctx, std::string_view text) = 0;
  // Sends a close frame with this code, waits a little for the server's, then ends the
  // connection. Must not overlap a Write.
  virtual void Close(int code) = 0;
  // Ends the connection at once; a blocked Read or Write returns with an error.
  virtual void Abort() = 0;
};

// The acknowledgement of request id.
struct Ack {
  bool Ok = false;  // not consulted
  std::string Error;
  std::int64_t Delivered = 0;
};

// One frame from the server, decoded.
struct Incoming {
  enum class Kind { Pong, Ack, TopicMessage, Other };
  Kind kind = Kind::Other;
  std::int64_t id = 0;  // Ack
  events::Ack ack;      // Ack
  std::string topic;    // TopicMessage
  std::string message;  // TopicMessage: the message as compact JSON text
};

// Decodes one frame. Text that is not a JSON object (or nests too deep to parse safely), and
// members of the wrong kind, are errors; the reader ignores such a frame.
base::Result<Incoming> DecodeIncoming(std::string_view frame);

// Masks the value of every "token=" in text ("access_token=" too): up to the next "&", double
// quote or blank becomes "…".
std::string Redact(std::string_view text);
// Takes the "token" query parameter out of a socket address: the address without it (the rest
// of the query re-encoded in name order) and the token ("" when absent).
std::pair<std::string, std::string> SplitToken(const std::string& url);

}  // namespace sablekit::events
