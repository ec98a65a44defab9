// The pairing client: claims a pairing code at the server that issued it and renews the granted
// credentials with the agent token. Holds no mutable state; calls may run at once on one client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/base/json.h"
#include "sablekit/protocol/protocol.h"
#include "sablekit/session/http_client.h"

namespace sablekit::pairing {

// The agent's self-description sent with a claim.
struct Agent {
  std::string Platform;  // "platform"
  std::string Version;   // "version"
  std::string Name;      // "name"
};

// The events WebSocket grant.
struct Socket {
  std::string URL;       // "url"
  std::string Token;     // "token"
  std::int64_t Exp = 0;  // "exp", in the server's units
};

struct Organisation {
  std::int64_t ID = 0;  // "id"
  std::string Name;     // "name"
};

// What the server grants for a claimed or renewed pairing.
struct Credentials {
  std::string AgentToken;     // "agent_token"
  std::int64_t AgentExp = 0;  // "agent_exp"
  std::string NS;             // "ns"
  std::string Topic;          // "topic"
  std::string Host;           // "host"
  std::string Label;          // "label"
  std::string EventsURL;      // "events_url"
  std::optional<Socket> WS;   // "ws"; absent: the link uses the event stream
  // From the "publish" object {"url", "jwt", "topic", "exp"}; version 1.
  std::optional<protocol::PublishInfo> Publish;
  std::int64_t PublishExp = 0;
  Organisation Org;  // "org"

  // The topic on which the paired peer sends requests.
  std::string RequestTopic() const { return Topic + "/req"; }
};

// The most bytes of a server's free text (a label, an organisation name, an error message) that
// reach a log record, an error shown to the user or the settings; longer texts are cut there,
// at a character boundary, and end in "…".
inline constexpr std::size_t kMaxServerText = 256;
// text cut to kMaxServerText bytes without splitting a UTF-8 sequence, then marked with "…".
std::string ClipServerText(std::string text);

// The most bytes of a credential's topic, namespace, host or address (each sent with every
// publish and kept in the settings), and of a token. Longer ones are refused, not cut: a cut
// address or token would only fail later, further from its cause.
inline constexpr std::size_t kMaxCredentialText = 512;
inline constexpr std::size_t kMaxCredentialToken = 8192;

// Decodes credentials from the server's answer; other members are ignored. Wrong types, and texts
// over kMaxCredentialText or tokens over kMaxCredentialToken, are errors. The label and the
// organisation name are cut to kMaxServerText.
base::Result<Credentials> DecodeCredentials(const base::Json& j);

// An answer outside 200-299: "pairing: HTTP <status> <message>".
struct APIError : base::ErrorDetail {
  int Status = 0;
  std::string Message;  // the answer's "message" member cut to kMaxServerText, "" without one
};

// The error of a non-2xx answer, carrying an APIError.
base::Error MakeAPIError(int status, std::string message);

// The largest answer body read.
inline constexpr std::size_t kMaxAnswer = 1u << 20;
// The time-out of the client made when HTTP is not set.
inline constexpr std::chrono::seconds kCallTimeout{20};

class Client {
 public:
  std::string Origin;     // server origin, e.g. Payload::Origin()
  std::string UserAgent;  // "": the HTTP client's default
  // The client for the calls; nullptr: a session::HTTPClient with kCallTimeout (no redirects).
  std::shared_ptr<const session::HTTPClient> HTTP;

  // "ClaimAgentPairing" with {"agent": {...}, "code": code}. On failure the credentials are empty.
  base::Result<Credentials> Claim(const base::Context& ctx, const std::string& code, const Agent& agent) const;
  // "RenewAgentCredentials" with {"agent_token": token, "publish": publish}.
  base::Result<Credentials> Renew(const base::Context& ctx, const std::string& agent_token, bool publish) const;

 private:
  base::Result<base::Json> call(const base::Context& ctx, const std::string& method, const base::Json& body) const;
};

}  // namespace sablekit::pairing
