/*
 * Implements the pairing client's two remote calls and the decoding of their answers. Claim and
 * Renew each build a JSON body and pass it to call. call POSTs the body to the origin's
 * /api/rpc/<method>, turns an answer outside 200-299 into an error carrying an APIError through
 * MakeAPIError, and parses the body. DecodeCredentials then reads the fields, refuses overlong
 * ones and cuts free text with ClipServerText. Nothing is kept between calls.
 */
#include "sablekit/pairing/client.h"

#include <string>

namespace sablekit::pairing {

using base::Json;

namespace {

// Sends every field read through base::ReadMember; any Json::exception it raises is caught in
// DecodeCredentials and becomes a decode error.
template <class T>
void readInto(const Json& j, std::string_view key, T& out) {
  base::ReadMember(j, key, out);
}

}  // namespace

// Moves the cut point back over UTF-8 continuation bytes (10xxxxxx) so that no sequence is split.
// Example: for "x" followed by two-byte "é" characters, index 256 is a continuation byte, so end
// moves to 255, a lead byte; 255 bytes plus the 3-byte "…" remain. A text at or under the limit
// comes back unchanged, without the mark.
std::string ClipServerText(std::string text) {
  if (text.size() <= kMaxServerText) return text;
  std::size_t end = kMaxServerText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\u2026";
}

base::Error MakeAPIError(int status, std::string message) {
  // The detail keeps the status and the cut message for callers that use As<APIError>. With an
  // empty message the text ends in a space, as in "pairing: HTTP 500 ".
  auto detail = std::make_shared<APIError>();
  detail->Status = status;
  detail->Message = ClipServerText(std::move(message));
  std::string text = "pairing: HTTP " + std::to_string(status) + " " + detail->Message;
  return base::Error(std::move(text), std::move(detail));
}

base::Result<Credentials> DecodeCredentials(const Json& j) {
  // An array or scalar answer is refused before any member is read.
  if (!j.is_object()) return base::Fail("pairing: decode credentials: not a JSON object");
  // Members absent from j leave these defaults: empty strings, zeros and unset optionals.
  Credentials c;
  try {
    readInto(j, "agent_token", c.AgentToken);
    readInto(j, "agent_exp", c.AgentExp);
    readInto(j, "ns", c.NS);
    readInto(j, "topic", c.Topic);
    readInto(j, "host", c.Host);
    readInto(j, "label", c.Label);
    readInto(j, "events_url", c.EventsURL);
    // A ws member that is present must be an object, and WS is set only then; an absent ws leaves
    // it empty.
    if (const Json* ws = base::Member(j, "ws")) {
      if (!ws->is_object()) return base::Fail("pairing: decode credentials: \"ws\" is not an object");
      Socket s;
      readInto(*ws, "url", s.URL);
      readInto(*ws, "token", s.Token);
      readInto(*ws, "exp", s.Exp);
      c.WS = std::move(s);
    }
    if (const Json* pub = base::Member(j, "publish")) {
      if (!pub->is_object()) return base::Fail("pairing: decode credentials: \"publish\" is not an object");
      protocol::PublishInfo p;
      readInto(*pub, "url", p.URL);
      readInto(*pub, "jwt", p.JWT);
      readInto(*pub, "topic", p.Topic);
      // The publish object's exp is stored in Credentials::PublishExp rather than in PublishInfo,
      // and Version is always 1.
      readInto(*pub, "exp", c.PublishExp);
      p.Version = 1;
      c.Publish = std::move(p);
    }
    if (const Json* org = base::Member(j, "org")) {
      if (!org->is_object()) return base::Fail("pairing: decode credentials: \"org\" is not an object");
      readInto(*org, "id", c.Org.ID);
      readInto(*org, "name", c.Org.Name);
    }
  } catch (const Json::exception& e) {
    // The decoder's text names the expected and found kinds, never a value.
    return base::Fail(std::string("pairing: decode credentials: ") + e.what());
  }
  // Entries for a missing ws or publish bind to this empty string, which passes any limit. Because
  // it is static it outlives the array, and since both branches of each conditional are lvalues,
  // no temporary is bound.
  static const std::string absent;
  struct Bounded {
    const char* name;
    const std::string& text;
    std::size_t limit;
  };
  // The fields are checked in this order, so the error names the first overlong one. A field
  // exactly at its limit passes.
  const Bounded bounded[] = {
      {"agent_token", c.AgentToken, kMaxCredentialToken},
      {"ns", c.NS, kMaxCredentialText},
      {"topic", c.Topic, kMaxCredentialText},
      {"host", c.Host, kMaxCredentialText},
      {"events_url", c.EventsURL, kMaxCredentialText},
      {"ws.url", c.WS ? c.WS->URL : absent, kMaxCredentialText},
      {"ws.token", c.WS ? c.WS->Token : absent, kMaxCredentialToken},
      {"publish.url", c.Publish ? c.Publish->URL : absent, kMaxCredentialText},
      {"publish.jwt", c.Publish ? c.Publish->JWT : absent, kMaxCredentialToken},
      {"publish.topic", c.Publish ? c.Publish->Topic : absent, kMaxCredentialText},
  };
  for (const auto& b : bounded) {
    if (b.text.size() > b.limit) {
      return base::Fail("pairing: decode credentials: \"" + std::string(b.name) + "\" is longer than " +
                        std::to_string(b.limit) + " bytes");
    }
  }
  // The label and organisation name are cut rather than refused, and only after the bound checks.
  c.Label = ClipServerText(std::move(c.Label));
  c.Org.Name = ClipServerText(std::move(c.Org.Name));
  return c;
}

base::Result<Json> Client::call(const base::Context& ctx, const std::string& method, const Json& body) const {
  std::string payload;
  try {
    payload = base::Marshal(body);
  } catch (const Json::exception& e) {
    return base::Fail(std::string("pairing: encode request: ") + e.what());
  }
  // Trailing slashes are removed, so an origin ending in "///" still gives exactly one slash
  // before api/rpc.
  std::string origin = Origin;
  while (origin.ends_with('/')) origin.pop_back();

  session::HTTPRequest request{
      .Method = "POST",
      .URL = origin + "/api/rpc/" + method,
      .Headers = {{"Content-Type", "application/json"}},
      .Body = std::move(payload),
      .MaxBody = kMaxAnswer,
  };
  if (!UserAgent.empty()) request.Headers.emplace_back("User-Agent", UserAgent);

  // With no client configured, a new one with kCallTimeout is built for each call.
  std::shared_ptr<const session::HTTPClient> client = HTTP;
  if (!client) client = std::make_shared<session::HTTPClient>(kCallTimeout);
  auto response = client->Do(ctx, request);
  // Transport failures, cancellation included, are passed on unchanged and carry no APIError.
  if (!response) return base::Fail(response.error());

  // Any status outside 200-299, redirects included, becomes an API error. The body's message is
  // used only when the body parses as JSON and its message member is a string; otherwise the
  // message is "".
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    std::string message;
    if (auto parsed = base::ParseJson(response->Body)) {
      if (const Json* m = base::Member(*parsed, "message"); m && m->is_string()) message = m->get<std::string>();
    }
    return base::Fail(MakeAPIError(response->StatusCode, std::move(message)));
  }
  // A body cut at kMaxAnswer is no longer valid JSON and fails here.
  auto parsed = base::ParseJson(response->Body);
  // The parser's text quotes what it last read, which the server chose.
  if (!parsed) return base::Fail(ClipServerText("pairing: decode answer: " + parsed.error().Message()));
  return *parsed;
}

base::Result<Credentials> Client::Claim(const base::Context& ctx, const std::string& code, const Agent& agent) const {
  // The agent is nested under "agent" beside "code". An error from call is returned as it is,
  // before any decoding.
  Json body{{"agent", {{"platform", agent.Platform}, {"version", agent.Version}, {"name", agent.Name}}},
            {"code", code}};
  auto answer = call(ctx, "ClaimAgentPairing", body);
  if (!answer) return base::Fail(answer.error());
  return DecodeCredentials(*answer);
}

base::Result<Credentials> Client::Renew(const base::Context& ctx, const std::string& agent_token, bool publish) const {
  auto answer = call(ctx, "RenewAgentCredentials", Json{{"agent_token", agent_token}, {"publish", publish}});
  if (!answer) return base::Fail(answer.error());
  return DecodeCredentials(*answer);
}

}  // namespace sablekit::pairing
