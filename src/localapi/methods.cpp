// The requests of paired browsers that their links hand on: sign-in, user settings, import jobs,
// folder listings, queuing a local file, the document test, version and capabilities.
#include <charconv>
#include <cstdint>
#include <map>
#include <string>

#include "sablekit/protocol/protocol.h"
#include "sablekit/session/session.h"
#include "sablekit/uploads/queue.h"
#include "src/localapi/server.h"

namespace quillpost::localapi {
namespace {

namespace session = sablekit::session;
using agent::UserError;
using Json = base::Json;

// What a method handler sees of its call.
struct rpcContext {
  const base::Context& ctx;
  agent::Agent& agent;
  importer::Importer* importer;
  const std::string& cid;
  const std::string& origin;
  const std::vector<Json>& args;
};

using Handler = base::Result<Json> (*)(const rpcContext&);

base::Error userError(std::string text) { return UserError::Make(std::move(text)); }

// How a value shows in a decoding error: its kind, never a long text the caller sent.
std::string kindOf(const Json& v) {
  if (v.is_number() || v.is_boolean()) return v.dump();
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return v.type_name();
}

// Decoders: a message when the value is not of the kind; null reads as the empty value.
std::optional<std::string> decode(const Json& v, std::string& out) {
  if (v.is_null()) return out.clear(), std::nullopt;
  if (!v.is_string()) return "want a string, got " + kindOf(v);
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, bool& out) {
  if (v.is_null()) return out = false, std::nullopt;
  if (!v.is_boolean()) return "want true or false, got " + kindOf(v);
  out = v.get<bool>();
  return std::nullopt;
}

// A required argument: "missing argument <i>" when the list is shorter, "argument <i>: <why>"
// when it does not decode.
template <class T>
base::Result<T> arg(const rpcContext& c, std::size_t i) {
  if (i >= c.args.size()) return base::Fail(userError("missing argument " + std::to_string(i)));
  T out{};
  if (auto why = decode(c.args[i], out)) return base::Fail(userError("argument " + std::to_string(i) + ": " + *why));
  return out;
}

// An optional argument: absent or undecodable reads as the empty value.
template <class T>
T optionalArg(const rpcContext& c, std::size_t i) {
  T out{};
  if (i >= c.args.size() || decode(c.args[i], out)) return T{};
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Whether the signed-in server is the caller's: the calls that touch that server's documents and
// jobs must not be open to a page of another server that happens to be paired too.
base::Result<void> callerIsSignedInServer(const rpcContext& c) {
  auto s = c.agent.Session();
  if (!s) return base::Fail(userError(std::string(agent::kNotSignedInText)));
  const std::string signedIn = session::Origin(s->BaseURL);
  if (signedIn.empty() || signedIn != session::Origin(c.origin)) {
    return base::Fail(userError(std::string(kOtherServerText)));
  }
  return {};
}

// The records' JSON forms keep their key order; the link's result is a plain value.
template <class T>
Json plain(const T& record) {
  base::OrderedJson ordered = record;
  return Json::parse(ordered.dump());
}

base::Result<Json> setSession(const rpcContext& c) {
  std::string base = optionalArg<std::string>(c, 0);
  auto token = arg<std::string>(c, 1);
  if (!token) return base::Fail(token.error());
  std::string org = optionalArg<std::string>(c, 2);
  std::string userAgent = optionalArg<std::string>(c, 3);
  bool remember = optionalArg<bool>(c, 4);

  if (base.empty()) base = c.agent.DefaultOrigin;
  while (base.ends_with('/')) base.pop_back();
  // A page may sign the agent in only to its own server.
  if (!equalFold(base, c.origin)) return Json(false);
  return Json(c.agent.SetSession(c.ctx, base, *token, org, userAgent, remember));
}

base::Result<Json> getUserConfig(const rpcContext& c) {
  const std::string key = optionalArg<std::string>(c, 0);
  auto values = c.agent.UserConfig(c.origin, key);
  // The agent hides a remembered sign-in of another server; while signed in, a page of another
  // server than the signed-in one does not see it either.
  if (auto s = c.agent.Session(); s && session::Origin(s->BaseURL) != session::Origin(c.origin)) {
    if (auto it = values.find("Session"); it != values.end()) {
      if (key.empty()) {
        values.erase(it);
      } else {
        it->second.clear();  // as when there is none
      }
    }
  }
  Json out = Json::object();
  for (auto& [k, v] : values) out[k] = std::move(v);
  return out;
}

base::Result<Json> setUserConfig(const rpcContext& c) {
  auto key = arg<std::string>(c, 0);
  if (!key) return base::Fail(key.error());
  if (auto r = c.agent.SetUserConfig(c.origin, *key, optionalArg<std::string>(c, 1)); !r) return base::Fail(r.error());
  return Json();
}

base::Result<Json> getCapabilities(const rpcContext& c) { return plain(c.agent.Capabilities()); }

base::Result<Json> getVersion(const rpcContext& c) { return Json(c.agent.Version); }

base::Result<Json> listImportJobs(const rpcContext& c) {
  Json out = Json::object();
  if (c.importer == nullptr) return out;
  for (const auto& [id, job] : c.importer->List()) out[id] = Json::parse(importer::BrowserJson(job).dump());
  return out;
}

base::Result<Json> importCSV(const rpcContext& c) {
  auto path = arg<std::string>(c, 0);
  if (!path) return base::Fail(path.error());
  if (c.importer == nullptr) return base::Fail(userError(std::string(kNotSupportedText)));
  if (auto r = callerIsSignedInServer(c); !r) return base::Fail(r.error());
  if (auto r = c.importer->Start(*path); !r) return base::Fail(userError(r.error().Message()));
  return Json();
}

base::Result<Json> deleteImportJob(const rpcContext& c) {
  auto id = arg<std::string>(c, 0);
  if (!id) return base::Fail(id.error());
  if (c.importer == nullptr) return base::Fail(userError(std::string(kNotSupportedText)));
  if (auto r = callerIsSignedInServer(c); !r) return base::Fail(r.error());
  if (auto r = c.importer->Delete(*id); !r) return base::Fail(userError(r.error().Message()));
  return Json();
}

base::Result<Json> listDir(const rpcContext& c) {
  Json out = Json::array();
  for (const auto& e : agent::ListDir(optionalArg<std::string>(c, 0))) out.push_back(plain(e));
  return out;
}

base::Result<Json> uploadDocument(const rpcContext& c) {
  auto queue = c.agent.Queue();
  if (!queue) return base::Fail(userError(std::string(agent::kNotSignedInText)));
  if (auto r = callerIsSignedInServer(c); !r) return base::Fail(r.error());
  sablekit::protocol::Request request{.Method = "UploadDocument"};
  for (const auto& a : c.args) request.Args.push_back(a.dump());
  auto parsed = sablekit::uploads::ParseRequest(request);
  if (!parsed) return base::Fail(userError(parsed.error().Message()));
  if (auto id = queue->Enqueue(c.ctx, *parsed); !id) return base::Fail(userError(id.error().Message()));
  return Json();
}

// A document id as a JSON number or a text holding one; only whole base-10 numbers name a
// document.
base::Result<Json> testClient(const rpcContext& c) {
  if (c.args.empty()) return base::Fail(userError("missing argument 0"));
  const Json& v = c.args[0];
  std::string digits;
  if (v.is_number_integer()) {
    digits = v.dump();
  } else if (v.is_string()) {
    digits = v.get<std::string>();
    auto n = base::ParseJson(digits);
    if (!n || !n->is_number()) return base::Fail(userError("argument 0: not a number"));
  } else if (!v.is_number() && !v.is_null()) {
    return base::Fail(userError("argument 0: want a number, got " + kindOf(v)));
  }
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail(userError("invalid document id"));
  }
  if (auto r = callerIsSignedInServer(c); !r) return base::Fail(r.error());
  return c.agent.GetDocument(c.ctx, id);
}

base::Result<Json> notSupported(const rpcContext&) { return base::Fail(userError(std::string(kNotSupportedText))); }

const std::map<std::string, Handler, std::less<>>& methods() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"SetSession", setSession},
      {"GetUserConfig", getUserConfig},
      {"SetUserConfig", setUserConfig},
      {"GetCapabilities", getCapabilities},
      {"GetVersion", getVersion},
      {"ListImportJobs", listImportJobs},
      {"ImportCSV", importCSV},
      {"DeleteImportJob", deleteImportJob},
      {"ListDir", listDir},
      {"UploadDocument", uploadDocument},
      {"TestClient", testClient},
      {"InitWidget", notSupported},
      {"OpenWidget", notSupported},
  };
  return table;
}

}  // namespace

base::Result<Json> Server::Call(const base::Context& ctx, const std::string& pairingID, const std::string& origin,
                                const std::string& method, const std::vector<Json>& args) {
  auto it = methods().find(method);
  if (it == methods().end()) return base::Fail(userError("unknown method " + method));
  if (origin.empty()) return base::Fail(userError("missing origin"));
  return it->second(rpcContext{ctx, agent_, Importer, pairingID, origin, args});
}

}  // namespace quillpost::localapi
