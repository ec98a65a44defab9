/*
 * Implements the update check, the package download and the hand-off to the installer. Check joins
 * the feed base with the version file and reads at most kMaxVersionFile bytes. It validates them
 * with ParseVersionFile and ranks them against the running version with Compare, which works on
 * digit strings so that no number can overflow. Download reuses an earlier copy whose signature
 * verifies when the answer states its exact size; otherwise the HTTP client streams the body into
 * the folder. Install verifies again before starting the platform installer, and Checker repeats
 * Check on its clock and keeps the newest outcome under a mutex for Last.
 */
#include "src/update/update.h"
#include "src/update/update_internal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include "sablekit/base/files.h"
#include "src/deps/installer.h"
#include "src/platform/installer.h"

namespace quillpost::update {

namespace base = sablekit::base;
namespace session = sablekit::session;
namespace fs = std::filesystem;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Strips ASCII white space at both ends only; an all-blank input becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The version's numbers as digit strings without leading zeros ("" is 0), so that numbers of any
// length compare without overflow: a longer string is the larger number.
std::vector<std::string_view> numbers(std::string_view v) {
  v = trim(v);
  // Only one leading v is dropped, so "vv1" leaves a single non-digit piece that counts as 0.
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string_view> out;
  while (true) {
    auto dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    // A piece with any non-digit, or an empty one as in "1..2", becomes "" and so counts as 0;
    // zero stripping then turns "007" into "7" and "0" into "".
    if (!allDigits(piece)) piece = {};
    while (piece.starts_with('0')) piece.remove_prefix(1);
    out.push_back(piece);
    // Every dot starts one more piece, so a trailing dot adds an empty piece: "1.2.3." gives four
    // pieces, the last one 0.
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int compareNumber(std::string_view a, std::string_view b) {
  // With leading zeros gone, more digits means a larger number: "10" against "9" returns 1 on
  // length alone. Equal lengths compare as text, since digits sort like their values.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// "v" and three dot-separated runs of ASCII digits, nothing else.
bool isVersion(std::string_view s) {
  if (!s.starts_with('v')) return false;
  s.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (!allDigits(s.substr(0, dot))) return false;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return true;
}

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL become \xNN, so the quoted text in an error message holds no
        // raw control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

std::string joinURL(std::string_view base_url, std::string_view name) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/" + std::string(name);
}

std::optional<std::uint64_t> statedLength(const session::HTTPHeaders& headers) {
  for (const auto& [k, v] : headers) {
    // Header names match case-insensitively; the length test skips most names before lowering.
    if (k.size() != 14) continue;
    std::string lower;
    for (char c : k) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower != "content-length") continue;
    std::string_view t = trim(v);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The first content-length header decides: a malformed or empty value gives nullopt rather
    // than looking at later headers.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string shortMessage(std::uint64_t got, std::uint64_t stated) {
  return "download update: got " + std::to_string(got) + " of " + std::to_string(stated) + " bytes";
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  auto x = numbers(a);
  auto y = numbers(b);
  std::size_t n = std::max(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view p = i < x.size() ? x[i] : std::string_view{};
    std::string_view q = i < y.size() ? y[i] : std::string_view{};
    if (int c = compareNumber(p, q); c != 0) return c;
  }
  return 0;
}

base::Result<std::string> ParseVersionFile(std::string_view body) {
  std::string_view text = trim(body);
  if (!isVersion(text)) return base::Fail("version check: unexpected " + quoted(text));
  return std::string(text);
}

Checked Check(const base::Context& ctx, const session::HTTPClient* client, std::string_view base_url,
              std::string_view version_file, std::string_view package, std::string_view current) {
  // Built once on first use and shared by every call made without a client.
  static const session::HTTPClient kDefault(std::chrono::seconds(15));
  Checked out;
  out.Value.Current = std::string(current);
  // Filled before the request, so a failed check still carries Current and DownloadURL.
  out.Value.DownloadURL = joinURL(base_url, package);
  session::HTTPRequest req;
  req.URL = joinURL(base_url, version_file);
  req.Headers = {{"Cache-Control", "no-cache"}};
  // The tests show a longer body reaching the parser cut to 64 bytes, which then fails as
  // unexpected text.
  req.MaxBody = kMaxVersionFile;
  auto got = (client != nullptr ? *client : kDefault).Do(ctx, req);
  if (!got) {
    out.Err = got.error();
    return out;
  }
  if (got->StatusCode != 200) {
    out.Err = base::Error("version check: HTTP " + std::to_string(got->StatusCode));
    return out;
  }
  auto latest = ParseVersionFile(got->Body);
  if (!latest) {
    out.Err = latest.error();
    return out;
  }
  out.Value.Latest = std::move(*latest);
  // Compare ignores the leading v, so Latest "v2.0.10" against current "2.0.9" gives 1 and Newer
  // is true.
  out.Value.Newer = Compare(out.Value.Latest, current) > 0;
  return out;
}

base::Result<fs::path> Download(const base::Context& ctx, const session::HTTPClient* client, std::string_view url,
                                const fs::path& folder, const Trust& trust, const Progress& progress) {
  static const session::HTTPClient kDefault(std::chrono::minutes(30));
  if (auto made = base::MakeDirs(folder, 0700); !made) return base::Fail(made.error());
  // The name is the last path element before any query or fragment: ".../Quillpost2.msi?x=1" gives
  // "Quillpost2.msi". Refusing "." and ".." keeps the target inside folder.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return base::Fail("download update: no file name in the address");
  fs::path target = folder / name;

  // Only a copy that proves itself is reused: a same-length file may be a torn or forged one.
  std::optional<std::uint64_t> earlier;
  // lstat does not follow links, so a symbolic link at the target never counts as an earlier copy.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      deps::VerifySigned(target, trust.Subject, trust.RootsPEM)) {
    earlier = static_cast<std::uint64_t>(st.st_size);
  }

  session::HTTPRequest req;
  req.URL = std::string(url);
  session::DownloadTarget dest;
  dest.Path = target;
  dest.MaxBytes = kMaxPackage;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> stated;
  dest.Progress = [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
    received = bytes;
    if (progress) progress(bytes, total);
  };
  bool reused = false;
  dest.OnHeaders = [&](int status, const session::HTTPHeaders& headers) {
    // Recorded for every answer, so the cut-short test below can use it even when nothing is
    // reused.
    stated = statedLength(headers);
    if (status != 200 || !earlier) return true;
    // Returning false stops the body from being read. This happens only for a 200 answer whose
    // stated length equals the verified copy's size.
    if (stated && *stated == *earlier) {
      reused = true;
      return false;
    }
    return true;
  };
  auto got = (client != nullptr ? *client : kDefault).Download(ctx, req, dest);
  if (!got) {
    const base::Error& e = got.error();
    if (e.Is(session::TooLarge())) return base::Fail("download update: too large");
    // The answer ended before its stated length: the connection, not the caller, the time limit
    // or the disk, cut it short.
    bool cut_short = stated && received < *stated && !ctx.Done() && !e.Is(base::DeadlineExceeded()) && !e.Code();
    // A stated 1000 bytes with 500 received gives "download update: got 500 of 1000 bytes".
    if (cut_short) return base::Fail(shortMessage(received, *stated));
    return base::Fail(e);
  }
  if (got->StatusCode != 200) return base::Fail("download update: HTTP " + std::to_string(got->StatusCode));
  // A reused answer took no body, so this returns before the Saved test.
  if (reused) return target;
  if (!got->Saved) return base::Fail("download update: nothing received");
  return target;
}

base::Result<void> Install(const fs::path& package, const InstallOptions& options) {
  // The signature is checked again here, independently of any check made by Download.
  if (!deps::VerifySigned(package, options.Signer.Subject, options.Signer.RootsPEM)) {
    return base::Fail("the update is not signed by " + std::string(kMaker));
  }
  fs::path system_dir = options.SystemDir.empty() ? platform::SystemProgramsDir() : options.SystemDir;
  fs::path temp_dir = options.TempDir.empty() ? platform::UserTempDir() : options.TempDir;
  return platform::StartPackageInstall(system_dir, package, temp_dir / "Quillpost2-update.log");
}

void Checker::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    Checked c = Check(ctx, HTTP, Base, Files.VersionFile, Files.Package, Current);
    // A check cut short by cancellation is neither stored nor reported.
    if (ctx.Done()) return;
    {
      std::lock_guard lock(mu_);
      last_ = c;
    }
    // OnChecked runs after the lock is released, so it may call Last without deadlock.
    if (OnChecked) OnChecked(c);
    // Sleep returning false means the context ended during the wait.
    if (!Clock->Sleep(ctx, Interval)) return;
  }
}

std::optional<Checked> Checker::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace quillpost::update
