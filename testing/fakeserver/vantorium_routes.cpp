// The document side of the Vantorium REST API over the in-memory model.
#include <strings.h>

#include <charconv>

#include "testing/fakeserver/fake_server.h"

namespace qp_testing::fakeserver {

namespace {

using sablekit::base::Json;

Response message(int status, const std::string& text) { return JsonResponse({{"message", text}}, status); }

// One clause of the server's filter language: "field:op:value" ("name:i:Inbox", "parent:n:7").
struct Clause {
  std::string field;
  std::string op;
  std::string value;
};

std::vector<Clause> parseFilter(const std::string& filter) {
  std::vector<Clause> clauses;
  std::size_t start = 0;
  while (start < filter.size()) {
    auto bar = filter.find('|', start);
    if (bar == std::string::npos) bar = filter.size();
    std::string text = filter.substr(start, bar - start);
    auto c1 = text.find(':');
    auto c2 = c1 == std::string::npos ? std::string::npos : text.find(':', c1 + 1);
    if (c2 != std::string::npos)
      clauses.push_back({text.substr(0, c1), text.substr(c1 + 1, c2 - c1 - 1), text.substr(c2 + 1)});
    start = bar + 1;
  }
  return clauses;
}

bool matches(const Json& item, const std::vector<Clause>& clauses) {
  for (const auto& c : clauses) {
    if (!item.contains(c.field)) return false;
    const Json& v = item[c.field];
    if (c.op == "n") {
      if (!v.is_number() || std::to_string(v.get<std::int64_t>()) != c.value) return false;
    } else if (!v.is_string()) {
      return false;
    } else if (c.op == "i") {
      auto s = v.get<std::string>();
      if (s.size() != c.value.size() || ::strncasecmp(s.data(), c.value.data(), s.size()) != 0) return false;
    } else if (v.get<std::string>() != c.value) {
      return false;
    }
  }
  return true;
}

Json filtered(const std::vector<Json>& items, const Request& request) {
  auto clauses = parseFilter(request.QueryValue("filter"));
  Json result = Json::array();
  for (const auto& item : items) {
    if (matches(item, clauses)) result.push_back(item);
  }
  return Json{{"result", result}, {"cursor", ""}};
}

// One page of a listing; the cursor is the offset of the next page. A cursor that is not such an
// offset (not a number, or past the end) is the client's error.
Response page(const std::vector<Json>& items, int page_size, const Request& request) {
  std::size_t offset = 0;
  if (auto cursor = request.QueryValue("cursor"); !cursor.empty()) {
    auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), offset);
    if (ec != std::errc() || end != cursor.data() + cursor.size() || offset > items.size()) {
      return message(400, "bad cursor");
    }
  }
  std::size_t size = page_size > 0 ? static_cast<std::size_t>(page_size) : items.size();
  std::size_t stop = items.size() - offset > size ? offset + size : items.size();
  Json result = Json::array();
  for (std::size_t i = offset; i < stop; ++i) result.push_back(items[i]);
  std::string next = stop < items.size() ? std::to_string(stop) : "";
  return JsonResponse(Json{{"result", result}, {"cursor", next}});
}

std::optional<Json> parseBody(const Request& request) {
  auto body = sablekit::base::ParseJson(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  return *body;
}

std::optional<std::int64_t> parseId(const std::string& text) {
  try {
    std::size_t used = 0;
    auto id = std::stoll(text, &used);
    if (used == text.size()) return id;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

void InstallVantoriumRoutes(FakeServer& server) {
  FakeServer* s = &server;
  // Every route checks the credentials first.
  auto route = [s](const std::string& method, const std::string& pattern,
                   std::function<Response(Model&, const Request&, const Params&)> fn) {
    s->Route(method, pattern, [s, fn](const Request& request, const Params& params) {
      Response out;
      s->Update([&](Model& m) {
        if (!m.token.empty() &&
            (request.Header("Authorization") != m.token || request.Header("X-Org-ID") != m.org_id)) {
          out = message(401, "unauthorized");
          return;
        }
        out = fn(m, request, params);
      });
      return out;
    });
  };

  route("GET", "/api/me", [](Model& m, const Request&, const Params&) { return JsonResponse(m.me); });
  route("GET", "/api/docTypes",
        [](Model& m, const Request& r, const Params&) { return page(m.doc_types, m.page_size, r); });
  route("GET", "/api/stores", [](Model& m, const Request& r, const Params&) { return page(m.stores, m.page_size, r); });

  route("GET", "/api/folders", [](Model& m, const Request& r, const Params&) {
    std::vector<Json> all;
    for (const auto& f : m.folders) all.push_back(FolderJson(f));
    return JsonResponse(filtered(all, r));
  });
  route("POST", "/api/folders", [](Model& m, const Request& r, const Params&) {
    auto body = parseBody(r);
    if (!body) return message(400, "folder must be a JSON object");
    const Json* name = sablekit::base::Member(*body, "name");
    if (!name || !name->is_string() || name->get<std::string>().empty()) return message(400, "folder name required");
    const Json* code = sablekit::base::Member(*body, "code");
    if (code && !code->is_string()) return message(400, "folder code must be text");
    const Json* parent = sablekit::base::Member(*body, "parent");
    if (parent && !parent->is_number_integer()) return message(400, "folder parent must be a whole number");
    // The id is taken only once the folder is known to be valid.
    Folder f{m.next_id++, name->get<std::string>(), code ? code->get<std::string>() : "",
             parent ? parent->get<std::int64_t>() : 0};
    m.folders.push_back(f);
    return JsonResponse(FolderJson(f));
  });

  route("POST", "/api/documents", [](Model& m, const Request& r, const Params&) {
    auto body = parseBody(r);
    if (!body) return message(400, "document must be a JSON object");
    (*body)["id"] = m.next_id++;
    m.documents.push_back(*body);
    return JsonResponse(*body);
  });
  route("GET", "/api/documents",
        [](Model& m, const Request& r, const Params&) { return JsonResponse(filtered(m.documents, r)); });
  route("PATCH", "/api/documents/{id}", [](Model& m, const Request& r, const Params& p) {
    auto body = parseBody(r);
    if (!body) return message(400, "document must be a JSON object");
    auto id = parseId(p.at("id"));
    for (auto& d : m.documents) {
      if (id && d.value("id", std::int64_t{0}) == *id) {
        for (const auto& [key, value] : body->items()) {
          if (key != "id") d[key] = value;
        }
        return JsonResponse(d);
      }
    }
    return message(404, "document not found");
  });
  route("GET", "/api/documents/{id}/pages", [](Model& m, const Request&, const Params& p) {
    auto id = parseId(p.at("id"));
    for (const auto& d : m.documents) {
      if (id && d.value("id", std::int64_t{0}) == *id) {
        auto it = m.pages.find(*id);
        return JsonResponse(it == m.pages.end() ? Json::array() : Json(it->second));
      }
    }
    return message(404, "document not found");
  });

  route("POST", "/api/rpc/EmailAlert", [](Model& m, const Request& r, const Params&) {
    auto body = parseBody(r);
    if (!body) return message(400, "alert must be a JSON object");
    m.email_alerts.push_back(*body);
    return JsonResponse(Json::object());
  });
}

}  // namespace qp_testing::fakeserver
