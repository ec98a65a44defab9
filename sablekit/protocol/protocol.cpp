#include "sablekit/protocol/protocol.h"

#include "sablekit/base/random.h"

namespace sablekit::protocol {

using base::Json;

using base::ReadMember;

std::string ID() { return base::RandomHex(16); }

void to_json(Json& j, const PublishInfo& p) {
  j = Json{{"url", p.URL}, {"jwt", p.JWT}, {"topic", p.Topic}, {"v", p.Version}};
}

void from_json(const Json& j, PublishInfo& p) {
  ReadMember(j, "url", p.URL);
  ReadMember(j, "jwt", p.JWT);
  ReadMember(j, "topic", p.Topic);
  ReadMember(j, "v", p.Version);
}

void to_json(Json& j, const Request& r) {
  j = Json{{"id", r.ID}, {"method", r.Method}};
  if (!r.Args.empty()) {
    Json args = Json::array();
    for (const auto& a : r.Args) {
      auto v = base::ParseJson(a);
      args.push_back(v ? *v : Json(nullptr));
    }
    j["args"] = std::move(args);
  }
  if (r.Pub) j["pub"] = *r.Pub;
  if (r.Resume) j["resume"] = *r.Resume;
}

void from_json(const Json& j, Request& r) {
  ReadMember(j, "id", r.ID);
  ReadMember(j, "method", r.Method);
  r.Args.clear();
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw Json::type_error::create(302, "\"args\" must be an array", &*it);
    for (const auto& a : *it) r.Args.push_back(a.dump());
  }
  r.Pub.reset();
  if (auto it = j.find("pub"); it != j.end() && !it->is_null()) r.Pub = it->get<PublishInfo>();
  r.Resume.reset();
  if (auto it = j.find("resume"); it != j.end() && !it->is_null()) r.Resume = it->get<std::int64_t>();
}

void to_json(Json& j, const Event& e) {
  j = Json{{"id", e.ID}, {"seq", e.Seq}, {"kind", e.Kind}, {"file", e.File}, {"data", e.Data}, {"stub", e.Stub}};
}

void from_json(const Json& j, Event& e) {
  ReadMember(j, "id", e.ID);
  ReadMember(j, "seq", e.Seq);
  ReadMember(j, "kind", e.Kind);
  ReadMember(j, "file", e.File);
  ReadMember(j, "data", e.Data);
  ReadMember(j, "stub", e.Stub);
}

void to_json(Json& j, const ErrorReply& e) { j = Json{{"Msg", e.Msg}}; }

void from_json(const Json& j, ErrorReply& e) { ReadMember(j, "Msg", e.Msg); }

base::Result<Request> ParseRequest(std::string_view text) {
  auto value = base::ParseJson(text);
  if (!value) return base::Wrap("request: ", value.error());
  if (!value->is_object()) return base::Fail("request: not a JSON object");
  try {
    return value->get<Request>();
  } catch (const Json::exception& e) {
    return base::Fail(std::string("request: ") + e.what());
  }
}

namespace detail {

base::Error missingArgument(const Request& request, std::size_t i) {
  return base::Error(request.Method + ": missing argument " + std::to_string(i));
}

base::Error badArgument(const Request& request, std::size_t i, const char* why) {
  return base::Error::Wrap(request.Method + " argument " + std::to_string(i) + ": ", base::Error(why));
}

}  // namespace detail

}  // namespace sablekit::protocol
