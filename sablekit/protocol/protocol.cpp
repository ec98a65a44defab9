#include "sablekit/protocol/protocol.h"

#include <utility>

#include "sablekit/base/random.h"

namespace sablekit::protocol {

using base::Json;
using base::Member;
using base::OrderedJson;
using detail::describe;

namespace {

// A key in quotes. Built by appending: GCC 12 warns falsely (-Wrestrict) on "\"" + std::string(key)
// in optimised builds.
std::string inQuotes(std::string_view key) {
  std::string text(1, '"');
  text.append(key).push_back('"');
  return text;
}

base::Error wrongKind(std::string_view key, std::string_view want, const Json& v) {
  return base::Error(inQuotes(key) + ": want " + std::string(want) + ", got " + describe(v));
}

base::Error malformed(const std::string& detail) { return base::Error::WrapAs("request: " + detail, Malformed()); }

// Member readers: absent and null leave the field as it is; a value of the wrong kind is an error
// naming the key.
base::Result<void> readString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Fail(wrongKind(key, "a string", *v));
  out = v->get_ref<const std::string&>();
  return {};
}

base::Result<void> readBool(const Json& object, std::string_view key, bool& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return base::Fail(wrongKind(key, "true or false", *v));
  out = v->get<bool>();
  return {};
}

base::Result<void> readInt64(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return {};
  auto problem = detail::wholeNumberProblem(*v, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max());
  if (!problem.empty()) return base::Fail(base::Error(inQuotes(key) + ": " + problem));
  out = v->get<std::int64_t>();
  return {};
}

// from_json reports through nlohmann's exceptions, which the callers of get<T>() expect.
void orThrow(const Json& j, const base::Result<void>& r) {
  if (!r) throw Json::type_error::create(302, r.error().Message(), &j);
}

void requireObject(const Json& j, std::string_view record) {
  if (!j.is_object()) orThrow(j, base::Fail(std::string(record) + ": want an object, got " + describe(j)));
}

base::Result<void> readPublishInfo(const Json& j, PublishInfo& p) {
  for (auto r : {readString(j, "url", p.URL), readString(j, "jwt", p.JWT), readString(j, "topic", p.Topic),
                 readInt64(j, "v", p.Version)}) {
    if (!r) return r;
  }
  return {};
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where values begin and end in JSON text that the parser has already accepted, so it only
// skips strings and counts brackets. Containers are skipped with a nesting counter, never by
// recursion; every step checks the end of the text, so a disagreement with the parser gives
// false rather than a read past the end.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  std::string_view since(std::size_t from) const { return text_.substr(from, pos_ - from); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skipSpace() {
    while (pos_ < text_.size() && isJsonSpace(text_[pos_])) ++pos_;
  }

  // Skips white space and then `c` when it comes next.
  bool consume(char c) {
    skipSpace();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Skips a string, quotes included.
  bool skipString() {
    if (peek() != '"') return false;
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') ++pos_;  // the escaped character, which may be a quote
    }
    return false;
  }

  // Skips one value that starts here.
  bool skipValue() {
    char c = peek();
    if (c == '"') return skipString();
    if (c == '[' || c == '{') {
      std::size_t depth = 0;
      do {
        if (pos_ >= text_.size()) return false;
        c = text_[pos_];
        if (c == '"') {
          if (!skipString()) return false;
          continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        ++pos_;
      } while (depth > 0);
      return true;
    }
    std::size_t from = pos_;
    while (pos_ < text_.size() && !isJsonSpace(c = text_[pos_]) && c != ',' && c != ']' && c != '}') ++pos_;
    return pos_ > from;
  }

 private:
  std::string_view text_;
  std::size_t pos_;
};

// Whether the key's text (quotes included) names "args", also when written with escapes.
bool isArgsKey(std::string_view quoted) {
  if (quoted == "\"args\"") return true;
  if (quoted.find('\\') == std::string_view::npos) return false;
  auto key = base::ParseJson(quoted);
  return key && key->is_string() && key->get_ref<const std::string&>() == "args";
}

// The text of each element of the top-level "args" array, exactly as it appears in `text`.
base::Result<std::vector<std::string>> rawArguments(std::string_view text) {
  const base::Error lost("arguments could not be delimited");
  // The parser skips a leading byte-order mark.
  Scanner s(text, text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  if (!s.consume('{')) return base::Fail(lost);
  std::optional<std::size_t> argsAt;
  if (!s.consume('}')) {
    for (;;) {
      s.skipSpace();
      std::size_t keyAt = s.pos();
      if (!s.skipString()) return base::Fail(lost);
      bool isArgs = isArgsKey(s.since(keyAt));
      if (!s.consume(':')) return base::Fail(lost);
      s.skipSpace();
      if (isArgs) argsAt = s.pos();  // of a repeated key the last counts, as in the parser
      if (!s.skipValue()) return base::Fail(lost);
      if (s.consume(',')) continue;
      if (s.consume('}')) break;
      return base::Fail(lost);
    }
  }

  std::vector<std::string> args;
  if (!argsAt) return args;
  Scanner a(text, *argsAt);
  if (!a.consume('[')) return base::Fail(lost);
  if (a.consume(']')) return args;
  for (;;) {
    a.skipSpace();
    std::size_t at = a.pos();
    if (!a.skipValue()) return base::Fail(lost);
    args.emplace_back(a.since(at));
    if (a.consume(',')) continue;
    if (a.consume(']')) break;
    return base::Fail(lost);
  }
  return args;
}

}  // namespace

const base::Error& Malformed() {
  static const base::Error e("malformed request");
  return e;
}

std::string ID() { return base::RandomHex(16); }

void to_json(OrderedJson& j, const PublishInfo& p) {
  j = OrderedJson{{"url", p.URL}, {"jwt", p.JWT}, {"topic", p.Topic}, {"v", p.Version}};
}

void from_json(const Json& j, PublishInfo& p) {
  requireObject(j, "publish info");
  orThrow(j, readPublishInfo(j, p));
}

void to_json(OrderedJson& j, const Request& r) {
  j = OrderedJson{{"id", r.ID}, {"method", r.Method}};
  if (!r.Args.empty()) {
    OrderedJson args = OrderedJson::array();
    for (const auto& a : r.Args) {
      // base::ParseJson first: it refuses nesting too deep to write back out.
      args.push_back(base::ParseJson(a) ? OrderedJson::parse(a, nullptr, false) : OrderedJson(nullptr));
      if (args.back().is_discarded()) args.back() = nullptr;
    }
    j["args"] = std::move(args);
  }
  if (r.Pub) j["pub"] = *r.Pub;
  if (r.Resume) j["resume"] = *r.Resume;
}

void to_json(OrderedJson& j, const Event& e) {
  j = OrderedJson{{"id", e.ID}, {"seq", e.Seq}, {"kind", e.Kind}, {"file", e.File}, {"data", e.Data}, {"stub", e.Stub}};
}

void from_json(const Json& j, Event& e) {
  requireObject(j, "event");
  for (auto r : {readString(j, "id", e.ID), readInt64(j, "seq", e.Seq), readString(j, "kind", e.Kind),
                 readString(j, "file", e.File), readString(j, "data", e.Data), readBool(j, "stub", e.Stub)}) {
    orThrow(j, r);
  }
}

void to_json(OrderedJson& j, const ErrorReply& e) { j = OrderedJson{{"Msg", e.Msg}}; }

void from_json(const Json& j, ErrorReply& e) {
  requireObject(j, "error reply");
  orThrow(j, readString(j, "Msg", e.Msg));
}

base::Result<Request> ParseRequest(std::string_view text) {
  auto value = base::ParseJson(text);
  if (!value) return base::Fail(malformed(value.error().Message()));
  const Json& j = *value;
  if (!j.is_object()) return base::Fail(malformed("want a JSON object, got " + describe(j)));

  Request r;
  for (auto ok : {readString(j, "id", r.ID), readString(j, "method", r.Method)}) {
    if (!ok) return base::Fail(malformed(ok.error().Message()));
  }
  if (const Json* args = Member(j, "args")) {
    if (!args->is_array()) return base::Fail(malformed(wrongKind("args", "an array", *args).Message()));
    auto raw = rawArguments(text);
    if (!raw) return base::Fail(malformed(raw.error().Message()));
    if (raw->size() != args->size()) return base::Fail(malformed("arguments could not be delimited"));
    r.Args = std::move(*raw);
  }
  if (const Json* pub = Member(j, "pub")) {
    if (!pub->is_object()) return base::Fail(malformed(wrongKind("pub", "an object", *pub).Message()));
    PublishInfo p;
    if (auto ok = readPublishInfo(*pub, p); !ok) return base::Fail(malformed("\"pub\": " + ok.error().Message()));
    r.Pub = std::move(p);
  }
  if (Member(j, "resume") != nullptr) {
    std::int64_t resume = 0;
    if (auto ok = readInt64(j, "resume", resume); !ok) return base::Fail(malformed(ok.error().Message()));
    r.Resume = resume;
  }
  return r;
}

namespace detail {

base::Error missingArgument(const Request& request, std::size_t i) {
  return base::Error::WrapAs(request.Method + ": missing argument " + std::to_string(i), Malformed());
}

base::Error badArgument(const Request& request, std::size_t i, std::string why) {
  return base::Error::Wrap(request.Method + " argument " + std::to_string(i) + ": ",
                           base::Error::WrapAs(std::move(why), Malformed()));
}

// A string may be huge, and a container nested too deep to print.
std::string describe(const Json& v) {
  if (v.is_number() || v.is_boolean()) return v.dump();
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return v.type_name();
}

std::string wholeNumberProblem(const Json& v, std::intmax_t lo, std::uintmax_t hi) {
  if (!v.is_number()) return "want a whole number, got " + describe(v);
  if (!v.is_number_integer()) return "want a whole number, got " + v.dump();
  bool fits = v.is_number_unsigned()
                  ? std::cmp_less_equal(v.get<std::uint64_t>(), hi)
                  : std::cmp_greater_equal(v.get<std::int64_t>(), lo) && std::cmp_less_equal(v.get<std::int64_t>(), hi);
  if (fits) return {};
  return "want a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", got " + v.dump();
}

}  // namespace detail

}  // namespace sablekit::protocol
