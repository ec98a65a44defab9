/*
 * Builds and reads the ".url" shortcut files that sit beside watched files. Writing goes from
 * DocumentAddress or ErrorAddress through ShortcutText to WriteShortcut. ReadLinkState recovers
 * from such a file what those addresses carry: the document id, the message, and the "Attempts: n"
 * line that ErrorAddress appends. SafeNamePart separately turns barcode text into a part of a file
 * name.
 */
#include "src/watch/shortcut.h"

#include <sys/stat.h>

#include <charconv>
#include <limits>

#include "sablekit/base/files.h"
#include "sablekit/base/url.h"

namespace quillpost::watch {

namespace base = sablekit::base;

namespace {

std::string_view trimOrigin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits as a number, saturating: an absurd attempt count still counts as "many".
std::int64_t digitsValue(std::string_view digits) {
  // Callers pass only a non-empty run of digits, so the parse cannot fail for any reason other
  // than range: "99999999999999999999" gives the int64 maximum.
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return v;
}

std::string_view leadingDigits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  return s.substr(0, n);
}

}  // namespace

std::string ShortcutPath(std::string_view file) {
  auto sep = file.find_last_of("/\\");
  auto dot = file.rfind('.');
  // A dot counts only after the last separator: "a.b/scan" gives "a.b/scan.url", and ".hidden"
  // gives ".url".
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) file = file.substr(0, dot);
  return std::string(file) + ".url";
}

std::string ShortcutText(std::string_view address, std::string_view iconFile) {
  std::string out = "[InternetShortcut]\r\nURL=";
  out += address;
  out += "\r\n";
  if (!iconFile.empty()) {
    out += "IconIndex=0\r\nIconFile=";
    out += iconFile;
    out += "\r\n";
  }
  return out;
}

std::string DocumentAddress(std::string_view origin, std::int64_t doc) {
  return std::string(trimOrigin(origin)) + "/documents?doc=" + std::to_string(doc);
}

std::string ErrorAddress(std::string_view origin, std::string_view message, std::int64_t attempt) {
  std::string text(message);
  // The count goes into the message itself, after a newline. The whole text is escaped into "msg",
  // which is where ReadLinkState finds it again.
  text += "\nAttempts: " + std::to_string(attempt);
  return std::string(trimOrigin(origin)) + "/error?msg=" + base::QueryEscape(text);
}

base::Result<void> WriteShortcut(const std::string& path, std::string_view address, std::string_view iconFile) {
  return base::WriteFileAtomic(path, ShortcutText(address, iconFile), 0644);
}

LinkState ReadLinkState(const std::string& path) {
  LinkState st;
  struct stat info {};
  // Mod is set from stat on its own, so a shortcut that exists but cannot be read still reports
  // its time.
  if (::stat(path.c_str(), &info) == 0) {
    st.Mod = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  }
  // Shortcuts are a few hundred bytes; a huge one is not ours and reads as unreadable.
  auto text = base::ReadFile(path, base::DefaultFileSystem(), 1 << 20);
  if (!text) return st;

  std::string address;
  std::string_view rest = *text;
  // Only the first "URL=" line is used. LF and CR LF line ends are both accepted.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("URL=")) {
      address = trimSpace(line.substr(4));
      break;
    }
  }

  // A textual search that takes the first "doc=" followed by a digit: in "?doc=x&doc=42" the first
  // match has no digits, so the result is 42.
  for (std::size_t at = address.find("doc="); at != std::string::npos; at = address.find("doc=", at + 1)) {
    auto digits = leadingDigits(std::string_view(address).substr(at + 4));
    if (!digits.empty()) {
      st.Doc = digitsValue(digits);
      break;
    }
  }

  // An address that does not parse leaves Msg empty, and Attempts then stays 1.
  if (auto url = base::ParseURL(address)) st.Msg = url->QueryValue("msg");

  std::string_view msg = st.Msg;
  // Takes the first message line that starts "Attempts: " followed by digits. A matching line
  // without digits is passed over.
  while (true) {
    auto nl = msg.find('\n');
    std::string_view line = msg.substr(0, nl);
    if (line.starts_with("Attempts: ")) {
      auto digits = leadingDigits(line.substr(10));
      if (!digits.empty()) {
        st.Attempts = digitsValue(digits);
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    msg.remove_prefix(nl + 1);
  }
  return st;
}

std::string SafeNamePart(std::string_view text) {
  // A QR code holds thousands of characters; a file name takes 255 bytes.
  if (text.size() > kMaxNamePart) {
    // text[n] is the first byte dropped. While it is a UTF-8 continuation byte, the cut moves
    // back, so no character is split. For a 3-byte character at bytes 119 to 121, n goes from 120
    // to 119, and 119 bytes are kept.
    std::size_t n = kMaxNamePart;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  // Checked after replacement, so the result can never name the current or parent folder.
  if (out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

}  // namespace quillpost::watch
