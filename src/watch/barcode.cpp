#include "src/watch/barcode.h"

#include <re2/re2.h>

#include <string_view>

namespace quillpost::watch {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The value names of each capture group (index from 1): its name, or its number when unnamed,
// split at "__" so one group can fill several names.
std::vector<std::vector<std::string>> valueNames(const re2::RE2& re) {
  int n = re.NumberOfCapturingGroups();
  std::vector<std::vector<std::string>> out(n + 1);
  const auto& named = re.CapturingGroupNames();
  for (int g = 1; g <= n; ++g) {
    auto it = named.find(g);
    std::string name = it != named.end() ? it->second : std::to_string(g);
    std::size_t at = 0;
    while (true) {
      auto sep = name.find("__", at);
      out[g].push_back(name.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
      if (sep == std::string::npos) break;
      at = sep + 2;
    }
  }
  return out;
}

}  // namespace

std::vector<Format> Formats(const std::vector<vtm::DocType>& docTypes) {
  std::vector<Format> out;
  for (const auto& dt : docTypes) {
    for (const auto& def : dt.AllBarcodes()) {
      if (def.Ignore) continue;
      std::string_view rest = def.Format;
      while (true) {
        auto nl = rest.find('\n');
        auto line = trimSpace(rest.substr(0, nl));
        if (!line.empty()) {
          auto re = std::make_shared<re2::RE2>(re2::StringPiece(line.data(), line.size()), re2::RE2::Quiet);
          if (re->ok()) out.push_back(Format{std::move(re), dt});
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  return out;
}

std::pair<std::vector<Group>, std::vector<std::string>> GroupPages(const std::vector<std::vector<std::string>>& pages,
                                                                   const std::vector<Format>& formats) {
  std::vector<Group> groups;
  std::vector<std::string> all;
  std::vector<int> waiting;
  std::optional<std::size_t> current;  // index of the current code's group

  auto groupFor = [&](const std::string& text, const Format& f) -> std::size_t {
    for (std::size_t i = 0; i < groups.size(); ++i)
      if (groups[i].code == text) return i;
    Group g;
    g.code = text;
    g.docType = f.docType;
    int n = f.re->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> sub(n + 1);
    if (f.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, sub.data(), n + 1)) {
      auto names = valueNames(*f.re);
      for (int i = 1; i <= n; ++i) {
        // An unmatched group is null: it gives "".
        std::string value = sub[i].data() ? std::string(sub[i].data(), sub[i].size()) : std::string();
        for (const auto& name : names[i]) g.values[name] = value;
      }
    }
    groups.push_back(std::move(g));
    return groups.size() - 1;
  };

  for (int page = 0; page < static_cast<int>(pages.size()); ++page) {
    bool decided = false;
    for (const auto& text : pages[page]) {
      all.push_back(text);
      if (decided) continue;
      for (const auto& f : formats) {
        if (!re2::RE2::PartialMatch(text, *f.re)) continue;
        current = groupFor(text, f);
        decided = true;
        break;
      }
    }
    if (decided) {
      auto& g = groups[*current];
      g.pages.insert(g.pages.end(), waiting.begin(), waiting.end());
      waiting.clear();
      g.pages.push_back(page);
    } else if (current) {
      groups[*current].pages.push_back(page);
    } else {
      waiting.push_back(page);
    }
  }
  if (groups.empty()) {
    Group g;
    for (int page = 0; page < static_cast<int>(pages.size()); ++page) g.pages.push_back(page);
    groups.push_back(std::move(g));
  }
  return {std::move(groups), std::move(all)};
}

std::int64_t StoreFor(const std::vector<vtm::Store>& stores, std::map<std::string, std::string>& values) {
  for (const auto& store : stores) {
    for (const auto& [name, pattern] : store.Vars) {
      auto it = values.find(name);
      if (it == values.end()) continue;
      if (it->second == pattern) return store.ID;
      re2::RE2 re(pattern, re2::RE2::Quiet);
      if (re.ok() && re2::RE2::PartialMatch(it->second, re)) return store.ID;
    }
  }
  auto code = values.find("storeCode");
  if (code == values.end()) return 0;
  std::string wanted = code->second;
  values.erase(code);
  for (const auto& store : stores)
    if (store.Code == wanted) return store.ID;
  return 0;
}

}  // namespace quillpost::watch
