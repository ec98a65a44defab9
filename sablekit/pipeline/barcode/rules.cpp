#include "sablekit/pipeline/barcode/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <utility>

#include "sablekit/pipeline/barcode/code128/code128_symbols.h"
#include "sablekit/pipeline/barcode/template/read.h"

namespace sablekit::pipeline {

namespace {

constexpr std::string_view kStoreCodePrefix = "storeCode";
constexpr std::size_t kMaxHeads = 24;
constexpr std::size_t kMaxClassSize = 4;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

RE2::Options quietOptions() {
  RE2::Options o;  // the default options are RE2's Perl flags
  o.set_log_errors(false);
  return o;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// --- The pattern subset parser ---------------------------------------------------------------
//
// RE2's parse tree is not available from the installed library, so the few shapes that heads
// come from are recognised here, the way RE2 itself simplifies them while parsing: adjacent
// literal characters form one literal; a one-character class is a literal and [Aa] a
// case-insensitive literal; a non-capturing group is merged into the surrounding sequence; an
// alternation whose branches share a literal start is factored (INV|INX is IN[VX]). Anything
// else is one opaque item, which ends the heads.

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

struct Item {
  enum Kind { Literal, FoldLiteral, Class, Begin, StoreCode, Opaque };
  Kind kind = Opaque;
  std::string text;  // Literal: its UTF-8 bytes; StoreCode: the group's sub-expression
  Ranges ranges;     // Class: sorted, merged
};
using Items = std::vector<Item>;

Item opaque() { return Item{}; }
Item literal(char32_t r) {
  Item it{Item::Literal, {}, {}};
  appendUtf8(it.text, r);
  return it;
}

bool isAsciiLetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
char32_t otherCase(char32_t r) { return r ^ 0x20; }

std::size_t classSize(const Ranges& ranges) {
  std::size_t n = 0;
  for (auto [lo, hi] : ranges) n += hi - lo + 1;
  return n;
}

Ranges normalised(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges out;
  for (auto r : ranges) {
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// A class as RE2 keeps it: one character becomes a literal, a letter with its other case a
// case-insensitive literal.
Item classItem(Ranges ranges) {
  ranges = normalised(std::move(ranges));
  std::size_t n = classSize(ranges);
  if (n == 1) return literal(ranges[0].first);
  if (n == 2) {
    char32_t a = ranges[0].first, b = ranges.back().second;
    if (isAsciiLetter(a) && otherCase(a) == b) return Item{Item::FoldLiteral, {}, {}};
  }
  return Item{Item::Class, {}, std::move(ranges)};
}

// A class too large to give heads, whatever its exact contents.
Ranges largeClass() { return {{0, 0x10FFFF}}; }

class PatternParser {
 public:
  explicit PatternParser(std::string_view p) : p_(p) {}

  // The items of the whole pattern, or nullopt when it does not parse.
  std::optional<Items> parse() {
    Items items = alternation();
    if (failed_ || i_ != p_.size()) return std::nullopt;
    return items;
  }

 private:
  bool more() const { return i_ < p_.size(); }
  char peek() const { return p_[i_]; }
  bool eat(char c) {
    if (more() && peek() == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void fail() {
    failed_ = true;
    i_ = p_.size();
  }

  char32_t rune() {
    auto b = static_cast<unsigned char>(p_[i_]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i_ + len > p_.size()) {
      fail();
      return 0;
    }
    char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(p_[i_ + k]) & 0x3F);
    i_ += len;
    return r;
  }

  // Branches separated by "|", up to the end or a closing parenthesis (not consumed).
  Items alternation() {
    std::vector<Items> branches{sequence()};
    while (!failed_ && eat('|')) branches.push_back(sequence());
    if (branches.size() == 1) return std::move(branches[0]);
    return factor(std::move(branches));
  }

  Items sequence() {
    Items items;
    while (more() && !failed_ && peek() != '|' && peek() != ')') {
      bool isGroup = peek() == '(';
      Items atoms = atom();
      if (quantifier()) {
        // A repeated group is one opaque item; in a \Q…\E run the repetition takes the last character.
        if (isGroup) atoms.assign(1, opaque());
        if (!atoms.empty()) atoms.back() = opaque();
      }
      for (auto& a : atoms) {
        if (a.kind == Item::Literal && !items.empty() && items.back().kind == Item::Literal) {
          items.back().text += a.text;
        } else {
          items.push_back(std::move(a));
        }
      }
    }
    return items;
  }

  // Consumes a quantifier after an atom; true when there was one.
  bool quantifier() {
    if (!more()) return false;
    char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++i_;
    } else if (c == '{') {
      std::size_t j = i_ + 1, digits = 0;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j, ++digits;
      if (digits == 0) return false;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
      }
      if (j >= p_.size() || p_[j] != '}') return false;  // "{" that is not a repetition is a literal
      i_ = j + 1;
    } else {
      return false;
    }
    eat('?');  // non-greedy
    return true;
  }

  // One atom; a \Q…\E quotation gives several literals (a quantifier binds to the last).
  Items atom() {
    char c = peek();
    switch (c) {
      case '(':
        return group();
      case '[':
        return {bracketClass()};
      case '^':
        ++i_;
        return {Item{Item::Begin, {}, {}}};
      case '$':
      case '.':
        ++i_;
        return {opaque()};
      case '\\':
        return escape();
      default:
        break;
    }
    char32_t r = rune();
    if (fold_ && isAsciiLetter(r)) return {Item{Item::FoldLiteral, {}, {}}};
    return {literal(r)};
  }

  Items group() {
    ++i_;
    bool savedFold = fold_;
    Items out;
    if (eat('?')) {
      if (p_.substr(i_, 2) == "P<") {
        i_ += 2;
        auto close = p_.find('>', i_);
        if (close == std::string_view::npos) {
          fail();
          return {};
        }
        std::string_view name = p_.substr(i_, close - i_);
        i_ = close + 1;
        std::size_t start = i_;
        alternation();
        std::string sub(p_.substr(start, i_ - start));
        if (name.starts_with(kStoreCodePrefix)) {
          out.push_back(Item{Item::StoreCode, savedFold ? "(?i:" + sub + ")" : sub, {}});
        } else {
          out.push_back(opaque());
        }
      } else {
        bool on = true;
        while (more() && peek() != ')' && peek() != ':') {
          char f = p_[i_++];
          if (f == '-') {
            on = false;
          } else if (f == 'i') {
            fold_ = on;
          } else if (f != 'm' && f != 's' && f != 'U') {
            fail();
            return {};
          }
        }
        if (eat(')')) return {};  // (?i) holds to the end of the enclosing group, across "|"
        if (!eat(':')) {
          fail();
          return {};
        }
        out = alternation();  // a non-capturing group merges into the surrounding sequence
      }
    } else {
      alternation();
      out.push_back(opaque());  // unnamed capture: heads stop here
    }
    if (!eat(')')) {
      fail();
      return {};
    }
    fold_ = savedFold;
    return out;
  }

  // An escape outside a class.
  Items escape() {
    ++i_;
    if (!more()) {
      fail();
      return {};
    }
    char c = peek();
    if (c == 'A') {
      ++i_;
      return {Item{Item::Begin, {}, {}}};
    }
    if (c == 'Q') {
      ++i_;
      Items out;
      while (more() && p_.substr(i_, 2) != "\\E") out.push_back(literal(rune()));
      i_ = std::min(p_.size(), i_ + 2);
      return out;
    }
    if (c == 'z' || c == 'b' || c == 'B' || c == 'C') {
      ++i_;
      return {opaque()};
    }
    Ranges ranges;
    if (!escapeInto(ranges)) return {};
    if (fold_ && classSize(ranges) == 1 && isAsciiLetter(ranges[0].first)) return {Item{Item::FoldLiteral, {}, {}}};
    return {classItem(std::move(ranges))};
  }

  // Reads an escape (after the backslash) as the set of characters it stands for.
  bool escapeInto(Ranges& ranges) {
    char c = p_[i_++];
    switch (c) {
      case 'd':
        ranges.push_back({'0', '9'});
        return true;
      case 'w':
        ranges.insert(ranges.end(), {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
        return true;
      case 's':
        ranges.insert(ranges.end(), {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}});
        return true;
      case 'D':
      case 'W':
      case 'S':
      case 'p':
      case 'P':
        if ((c == 'p' || c == 'P') && more()) {
          if (eat('{')) {
            auto close = p_.find('}', i_);
            i_ = close == std::string_view::npos ? p_.size() : close + 1;
          } else {
            ++i_;
          }
        }
        ranges = largeClass();
        return true;
      case 'a':
        ranges.push_back({7, 7});
        return true;
      case 'f':
        ranges.push_back({'\f', '\f'});
        return true;
      case 't':
        ranges.push_back({'\t', '\t'});
        return true;
      case 'n':
        ranges.push_back({'\n', '\n'});
        return true;
      case 'r':
        ranges.push_back({'\r', '\r'});
        return true;
      case 'v':
        ranges.push_back({'\v', '\v'});
        return true;
      case 'x': {
        char32_t r = 0;
        if (eat('{')) {
          while (more() && peek() != '}') r = r * 16 + hexValue(p_[i_++]);
          if (!eat('}')) fail();
        } else {
          for (int k = 0; k < 2 && more(); ++k) r = r * 16 + hexValue(p_[i_++]);
        }
        ranges.push_back({r, r});
        return !failed_;
      }
      default:
        break;
    }
    if (c >= '0' && c <= '7') {
      char32_t r = c - '0';
      for (int k = 0; k < 2 && more() && peek() >= '0' && peek() <= '7'; ++k) r = r * 8 + (p_[i_++] - '0');
      ranges.push_back({r, r});
      return true;
    }
    --i_;
    char32_t r = rune();  // an escaped punctuation character stands for itself
    ranges.push_back({r, r});
    return !failed_;
  }

  char32_t hexValue(char h) {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    fail();
    return 0;
  }

  Item bracketClass() {
    ++i_;
    bool negated = eat('^');
    Ranges ranges;
    bool first = true;
    while (more() && !failed_ && (first || peek() != ']')) {
      first = false;
      if (p_.substr(i_, 2) == "[:") {
        auto close = p_.find(":]", i_);
        if (close == std::string_view::npos) {
          fail();
          break;
        }
        std::string_view name = p_.substr(i_ + 2, close - i_ - 2);
        i_ = close + 2;
        if (name == "blank") {
          ranges.insert(ranges.end(), {{'\t', '\t'}, {' ', ' '}});
        } else {
          ranges = largeClass();
        }
        continue;
      }
      Ranges one;
      if (eat('\\')) {
        if (!more() || !escapeInto(one)) break;
      } else {
        char32_t r = rune();
        one.push_back({r, r});
      }
      if (one.size() == 1 && one[0].first == one[0].second && p_.substr(i_, 1) == "-" && p_.substr(i_ + 1, 1) != "]" &&
          i_ + 1 < p_.size()) {
        ++i_;
        char32_t hi;
        if (eat('\\')) {
          Ranges end;
          if (!escapeInto(end)) break;
          hi = end[0].first;
        } else {
          hi = rune();
        }
        one[0].second = hi;
      }
      ranges.insert(ranges.end(), one.begin(), one.end());
    }
    if (!eat(']')) {
      fail();
      return opaque();
    }
    if (negated) return Item{Item::Class, {}, largeClass()};
    if (fold_) {
      Ranges folded = ranges;
      for (auto [lo, hi] : ranges) {
        for (char32_t r = std::max<char32_t>(lo, 'A'); r <= std::min<char32_t>(hi, 'z'); ++r) {
          if (isAsciiLetter(r)) folded.push_back({otherCase(r), otherCase(r)});
        }
      }
      ranges = std::move(folded);
    }
    return classItem(std::move(ranges));
  }

  // An alternation as RE2 factors it: a literal start common to every branch comes out in front
  // (recursively), and branches that are single characters merge into one class. What is left
  // over is an alternation, which gives no heads.
  static Items factor(std::vector<Items> branches) {
    Items out;
    while (true) {
      // A common leading anchor, or a common leading literal.
      if (std::all_of(branches.begin(), branches.end(),
                      [](const Items& b) { return !b.empty() && b[0].kind == Item::Begin; })) {
        out.push_back(Item{Item::Begin, {}, {}});
        for (auto& b : branches) b.erase(b.begin());
        continue;
      }
      std::string common;
      bool allLiteral = std::all_of(branches.begin(), branches.end(),
                                    [](const Items& b) { return !b.empty() && b[0].kind == Item::Literal; });
      if (allLiteral) {
        common = branches[0][0].text;
        for (const auto& b : branches) {
          std::size_t n = 0;
          while (n < common.size() && n < b[0].text.size() && common[n] == b[0].text[n]) ++n;
          common.resize(n);
        }
        while (!common.empty() && (static_cast<unsigned char>(common.back()) & 0xC0) == 0x80) common.pop_back();
        if (!common.empty() && (static_cast<unsigned char>(common.back()) & 0x80)) common.pop_back();
      }
      if (common.empty()) break;
      out.push_back(Item{Item::Literal, common, {}});
      for (auto& b : branches) {
        b[0].text.erase(0, common.size());
        if (b[0].text.empty()) b.erase(b.begin());
      }
    }
    bool single = std::all_of(branches.begin(), branches.end(), [](const Items& b) {
      if (b.size() != 1) return false;
      if (b[0].kind == Item::Class) return true;
      return b[0].kind == Item::Literal && runeCount(b[0].text) == 1;
    });
    if (single) {
      Ranges merged;
      for (const auto& b : branches) {
        if (b[0].kind == Item::Class) {
          merged.insert(merged.end(), b[0].ranges.begin(), b[0].ranges.end());
        } else {
          PatternParser one(b[0].text);
          char32_t r = one.rune();
          merged.push_back({r, r});
        }
      }
      out.push_back(classItem(std::move(merged)));
    } else {
      out.push_back(opaque());
    }
    return out;
  }

  static std::size_t runeCount(std::string_view s) {
    return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool fold_ = false;
  bool failed_ = false;
};

// The texts an item can stand for, or none when it cannot give heads.
std::vector<std::string> alternativesOf(const Item& item, std::span<const std::string> storeCodes) {
  std::vector<std::string> alts;
  switch (item.kind) {
    case Item::Literal:
      alts.push_back(item.text);
      break;
    case Item::Class:
      if (classSize(item.ranges) <= kMaxClassSize) {
        for (auto [lo, hi] : item.ranges) {
          for (char32_t r = lo; r <= hi; ++r) appendUtf8(alts.emplace_back(), r);
        }
      }
      break;
    case Item::StoreCode: {
      RE2 whole("^(?:" + item.text + ")$", quietOptions());
      if (!whole.ok()) break;
      for (const auto& code : storeCodes) {
        if (RE2::PartialMatch(code, whole)) alts.push_back(code);
      }
      break;
    }
    case Item::Begin:
    case Item::FoldLiteral:
    case Item::Opaque:
      break;
  }
  return alts;
}

}  // namespace

std::string rewriteNamedGroups(std::string_view expression) {
  std::string out;
  out.reserve(expression.size() + 4);
  bool inClass = false;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    char c = expression[i];
    if (c == '\\' && i + 1 < expression.size()) {
      out += c;
      out += expression[++i];
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < expression.size() && expression[i + 1] == '^') out += expression[++i];
      if (i + 1 < expression.size() && expression[i + 1] == ']') out += expression[++i];
      continue;
    } else if (expression.substr(i, 3) == "(?<" && expression.substr(i, 4) != "(?<=" &&
               expression.substr(i, 4) != "(?<!") {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::vector<std::string> prefixes(std::string_view expression, std::span<const std::string> storeCodes) {
  auto items = PatternParser(expression).parse();
  if (!items) return {};
  std::vector<std::string> heads{""};
  for (const Item& item : *items) {
    if (item.kind == Item::Begin) continue;
    auto alts = alternativesOf(item, storeCodes);
    if (alts.empty() || heads.size() * alts.size() > kMaxHeads) break;
    std::vector<std::string> next;
    next.reserve(heads.size() * alts.size());
    for (const auto& h : heads) {
      for (const auto& a : alts) next.push_back(h + a);
    }
    heads = std::move(next);
  }
  std::erase_if(heads, [](const std::string& h) {
    return std::all_of(h.begin(), h.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
  return heads;
}

std::vector<std::vector<int>> encodeHeads(std::string_view head) {
  std::vector<int> values;
  for (unsigned char b : head) {
    if (b < 0x20 || b > 0x5F) return {};
    values.push_back(b - 32);
  }
  std::vector<std::vector<int>> seqs;
  for (int start : {kCode128StartA, kCode128StartB}) {
    auto& s = seqs.emplace_back(1, start);
    s.insert(s.end(), values.begin(), values.end());
  }
  std::size_t digits = 0;
  while (digits < head.size() && head[digits] >= '0' && head[digits] <= '9') ++digits;
  std::size_t even = digits / 2 * 2;
  if (even < 2) return seqs;
  std::vector<int> c{kCode128StartC};
  for (std::size_t i = 0; i < even; i += 2) c.push_back((head[i] - '0') * 10 + (head[i + 1] - '0'));
  if (even == head.size()) {
    seqs.push_back(std::move(c));
    return seqs;
  }
  for (int toSet : {kCode128SwitchToA, kCode128SwitchToB}) {
    auto& s = seqs.emplace_back(c);
    s.push_back(toSet);
    s.insert(s.end(), values.begin() + static_cast<std::ptrdiff_t>(even), values.end());
  }
  return seqs;
}

Rules::~Rules() = default;

std::shared_ptr<const Rules> NewRules(std::span<const std::string> expressions,
                                      std::span<const std::string> storeCodes) {
  std::shared_ptr<Rules> rules(new Rules());
  for (const auto& code : storeCodes) {
    auto t = trim(code);
    if (!t.empty()) rules->storeCodes_.emplace(t);
  }
  for (const auto& raw : expressions) {
    auto expr = rewriteNamedGroups(trim(raw));
    if (expr.empty()) continue;
    auto re = std::make_unique<RE2>(expr, quietOptions());
    if (!re->ok()) continue;
    rules->formats_.push_back(std::move(re));
    for (auto& head : prefixes(expr, storeCodes)) {
      if (std::find(rules->heads_.begin(), rules->heads_.end(), head) == rules->heads_.end()) {
        rules->heads_.push_back(std::move(head));
      }
    }
  }
  if (rules->formats_.empty()) return nullptr;
  return rules;
}

bool Rules::Match(std::string_view text) const {
  for (const auto& re : formats_) {
    int groups = re->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups) + 1);
    if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size()))) continue;
    bool storeCodesOK = true;
    if (!storeCodes_.empty()) {
      for (const auto& [name, index] : re->NamedCapturingGroups()) {
        if (!name.starts_with(kStoreCodePrefix)) continue;
        // A group that took no part in the match captured nothing, and "" is never a store code.
        std::string_view captured(sub[index].data() == nullptr ? "" : sub[index].data(), sub[index].size());
        if (!storeCodes_.contains(captured)) storeCodesOK = false;
      }
    }
    if (storeCodesOK) return true;
  }
  return false;
}

std::optional<StartRepair> Rules::startRepair(std::span<const int> syms) const {
  const auto count = static_cast<std::ptrdiff_t>(syms.size());
  if (count < 4) return std::nullopt;
  std::map<std::string, StartRepair> best;  // per text, the candidate with the fewest changes
  for (const auto& head : heads_) {
    for (const auto& seq : encodeHeads(head)) {
      const auto len = static_cast<std::ptrdiff_t>(seq.size());
      if (len > count - 5) continue;  // at least 4 data symbols and the check symbol remain
      std::vector<int> cand(seq);
      cand.insert(cand.end(), syms.begin() + len, syms.end());
      if (!checksumOK(cand)) continue;
      auto text = decodeText(cand);
      if (!text || !printable(*text) || !text->starts_with(head) || text->size() < head.size() + 4 || !Match(*text)) {
        continue;
      }
      std::vector<int> fixed;
      for (std::ptrdiff_t i = 0; i < len; ++i) {
        if (cand[i] != syms[i]) fixed.push_back(static_cast<int>(i));
      }
      auto it = best.find(*text);
      if (it != best.end() && it->second.fixed.size() <= fixed.size()) continue;
      best.insert_or_assign(*text, StartRepair{std::move(cand), *text, std::move(fixed)});
    }
  }
  const StartRepair* winner = nullptr;
  bool tie = false;
  for (const auto& [text, r] : best) {
    if (winner == nullptr || r.fixed.size() < winner->fixed.size()) {
      winner = &r;
      tie = false;
    } else if (r.fixed.size() == winner->fixed.size()) {
      tie = true;
    }
  }
  if (winner == nullptr || winner->fixed.empty() || tie) return std::nullopt;
  return *winner;
}

std::pair<parse, bool> Rules::repairStart(const parse& read) const {
  constexpr int kCode128Kind = 0;
  if (read.kind != kCode128Kind) return {read, false};
  auto repair = startRepair(read.syms);
  if (!repair) return {read, false};
  parse out = read;
  out.info = "START " + read.text + " -> " + repair->text + " | " + read.info;
  out.syms = std::move(repair->syms);
  out.text = std::move(repair->text);
  out.fixed = std::move(repair->fixed);
  out.ok = true;
  return {std::move(out), true};
}

}  // namespace sablekit::pipeline
