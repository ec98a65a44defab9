/*
 * Renders each log record as one line of space-separated key=value pairs and writes it through a
 * Writer. TextFormat carries a group prefix and the already rendered text of attributes added with
 * WithAttrs, so Format only appends time, level, message, that text and the record's own
 * attributes. Values are written by kind: strings are quoted only when needed, and floats,
 * durations and times have compact forms of their own. Every TextHandler derived from one root
 * shares its writer and mutex, so whole lines from derived loggers reach the writer one at a time.
 */
#include "sablekit/log/text.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "sablekit/base/files.h"

namespace sablekit::log {

namespace {

// One code point decoded from UTF-8; -1 with size 1 for a byte that does not start a valid sequence.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

// The caller must pass i < s.size(); cont checks bounds, so a sequence cut off by the end of s is
// invalid. Example: "\xC3\xA9" gives (0x03 << 6) | 0x29 = 0xE9 with size 2.
Rune decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  // Starting at 0xC2 rejects the overlong two-byte forms of ASCII led by 0xC0 and 0xC1.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Values below 0x800 are overlong and the 0xD800–0xDFFF surrogates are not characters, so both
    // fall through as invalid.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  // Size 1 lets the caller step over just the bad byte and try again at the next one.
  return {0, 1, false};
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Controls, format characters,
// separators other than the space, private use and non-characters are not printable; unassigned
// code points count as printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;          // private use
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;               // non-characters at the end of each plane
  if (r >= 0xE0000 && r <= 0xE007F) return false;         // tags
  if (r >= 0xF0000) return false;                          // private use planes
  return true;
}

bool needsQuoting(std::string_view s) {
  // An empty value is written as "" so that it stays visible after the '='.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    // A space, '=' or '"' left bare would make the key=value pairs ambiguous to split.
    if (!r.valid || r.value == ' ' || r.value == '=' || r.value == '"' || !isPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

void appendHex(std::string& out, const char* lead, unsigned long v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", lead, width, v);
  out += buf;
}

// Double quotes with backslash escapes; printable non-ASCII characters stay as they are.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (!r.valid) {
      // A byte that does not start valid UTF-8 is escaped as itself, so a lone 0xFF is written as
      // \xff.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (isPrint(r.value)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (r.value) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.value < 0x80) {
            appendHex(out, "\\x", r.value, 2);
          } else if (r.value < 0x10000) {
            appendHex(out, "\\u", r.value, 4);
          } else {
            appendHex(out, "\\U", r.value, 8);
          }
      }
    }
    i += r.size;
  }
  out += '"';
}

void appendString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out += s;
  }
}

// Shortest text that reads back as the same number: plain decimal for exponents from -4 to 5,
// otherwise "d.ddde+XX".
void appendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The sign comes from signbit, so -0.0 is written as "-0".
  if (std::signbit(f)) out += '-';
  f = std::fabs(f);
  if (f == 0) {
    out += '0';
    return;
  }
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back exactly; 1234.5
  // gives "1.2345e+03", so the digits are "12345" and the exponent is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = sci.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  int exp = 0;
  // The parse starts one past the exponent's sign, which to_chars always writes in scientific
  // form.
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // The exponent keeps at least two digits: 1.5e-7 is written "1.5e-07".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    // Past the end of the digits, zeros are filled in: "12" with exponent 5 gives "120000" and no
    // fraction.
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<std::size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    // With dp ≤ 0 the first positions are leading zeros: 0.00012 has digits "12" and dp -3, giving
    // "0.00012".
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[static_cast<std::size_t>(i)];
  }
}

// "1h2m3.5s", "300ms", "1.5µs", "0s": the largest units first, trailing zeros of fractions dropped.
void appendDuration(std::string& out, base::Duration d) {
  char buf[32];
  // The text is built from the end of buf backwards, with w as the index of its first character.
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic stays defined even for the most negative count.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  // Writes the low `prec` digits of v as a fraction (trailing zeros dropped) and returns v without them.
  auto frac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      unsigned digit = static_cast<unsigned>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  };

  if (u < 1'000'000'000) {
    if (u == 0) {
      out += "0s";
      return;
    }
    buf[--w] = 's';
    int prec;
    // Below a second the unit follows the size, and prec low digits become the fraction: 1500 ns
    // has prec 3, frac prints ".5" and returns 1, giving "1.5µs".
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two bytes go in reverse order because the buffer fills from the end.
      buf[--w] = '\xB5';  // "µ" in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    buf[--w] = 's';
    // From one second up, the nine nanosecond digits become the seconds' fraction: 3723.5 s leaves
    // 3723, that is 3 s, then 62 minutes, that is 2 m, and then 1 h, giving "1h2m3.5s".
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

void appendTime(std::string& out, base::WallTime t) {
  using namespace std::chrono;
  // floor rather than truncation keeps the millisecond field between 0 and 999 for times before
  // the epoch.
  auto ms = floor<milliseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(ms);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  ::localtime_r(&tt, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  out.append(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>((ms - secs).count()));
  out += buf;
  // tm_gmtoff is in seconds east of UTC; 19800 becomes 330 minutes and then "+05:30", and an
  // offset of zero is written as "Z".
  long offset = local.tm_gmtoff / 60;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", offset / 60, offset % 60);
  out += buf;
}

void appendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::Error: appendString(out, v.String()); break;
    case Value::Kind::Int64: out += std::to_string(v.Int64()); break;
    case Value::Kind::Uint64: out += std::to_string(v.Uint64()); break;
    case Value::Kind::Float64: appendFloat(out, v.Float64()); break;
    case Value::Kind::Bool: out += v.Bool() ? "true" : "false"; break;
    case Value::Kind::Duration: appendDuration(out, v.Duration()); break;
    case Value::Kind::Time: appendTime(out, v.Time()); break;
    // Nothing is written here because appendAttr expands groups before it ever calls appendValue.
    case Value::Kind::Group: break;  // flattened by appendAttr
  }
}

// Appends " key=value" for the attribute, or one pair per member of a group. An empty group is
// left out, a group without a key adds its members without a prefix, and an attribute with neither
// key nor value is left out.
void appendAttr(std::string& out, const std::string& prefix, const Attr& a) {
  const Value& v = a.value;
  if (v.kind() == Value::Kind::Group) {
    const auto& members = v.Group();
    if (members.empty()) return;
    // Nesting extends the prefix: under prefix "a.", Group("req", {{"id", 1}}) writes "
    // a.req.id=1".
    std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const Attr& m : members) appendAttr(out, inner, m);
    return;
  }
  // Only an empty key with an empty String value is dropped; any other value with an empty key is
  // still written.
  if (a.key.empty() && v.kind() == Value::Kind::String && v.String().empty()) return;
  out += ' ';
  // The full key goes through appendString too, so a key with a space or '=' is quoted.
  appendString(out, prefix + a.key);
  out += '=';
  appendValue(out, v);
}

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<void> Write(std::string_view data) override { return base::WriteAll(fd_, data); }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  // Made once, on first call, and shared by every caller.
  static const auto stderr_writer = std::make_shared<FdWriter>(STDERR_FILENO);
  return stderr_writer;
}

TextFormat TextFormat::WithAttrs(const std::vector<Attr>& attrs) const {
  TextFormat f = *this;
  // Attributes are rendered now with the current prefix, so a later WithGroup does not move them
  // into its group.
  for (const Attr& a : attrs) appendAttr(f.added_, prefix_, a);
  return f;
}

TextFormat TextFormat::WithGroup(std::string_view name) const {
  TextFormat f = *this;
  // Groups nest by appending: WithGroup("http") and then WithGroup("req") give the prefix
  // "http.req.".
  if (!name.empty()) {
    f.prefix_ += name;
    f.prefix_ += '.';
  }
  return f;
}

std::string TextFormat::Format(const Record& record) const {
  std::string out;
  out.reserve(128 + added_.size());
  if (!options_.omit_time) {
    out += "time=";
    appendTime(out, record.time);
    out += ' ';
  }
  out += "level=";
  // "NOTICE" is written only when name_notice is set and the level is exactly LevelNotice;
  // otherwise LevelName turns level 2 into "INFO+2".
  if (options_.name_notice && record.level == LevelNotice) {
    out += "NOTICE";
  } else {
    out += LevelName(record.level);
  }
  out += " msg=";
  appendString(out, record.message);
  // added_ already holds whole pairs, each with its leading space.
  out += added_;
  for (const Attr& a : record.attrs) appendAttr(out, prefix_, a);
  return out;
}

// A new root handler gets its own mutex, and the handlers derived from it share that mutex.
TextHandler::TextHandler(std::shared_ptr<Writer> out, TextOptions options)
    : out_(std::move(out)), mu_(std::make_shared<std::mutex>()), format_(options) {}

base::Result<void> TextHandler::Handle(const Record& record) const {
  // Formatting happens before the lock is taken, so only the write itself is serialized.
  std::string line = format_.Format(record);
  line += '\n';
  std::lock_guard lock(*mu_);
  return out_->Write(line);
}

std::shared_ptr<const Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  // The new handler shares out_ and mu_ with this one and differs only in its format.
  return std::shared_ptr<const Handler>(new TextHandler(out_, mu_, format_.WithAttrs(attrs)));
}

std::shared_ptr<const Handler> TextHandler::WithGroup(std::string name) const {
  return std::shared_ptr<const Handler>(new TextHandler(out_, mu_, format_.WithGroup(name)));
}

}  // namespace sablekit::log
