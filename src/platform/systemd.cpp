/*
 * Places the service manager's files under one root. Unit names are checked, then written as files
 * in the unit folder. A timer is enabled by a relative link in timers.target.wants, and removal
 * clears a unit plus its links from every .wants folder. The control program runs with a time
 * limit. ExecLine turns an argument list into one quoted ExecStart= line, doubling "%" everywhere
 * and "$" outside the program path.
 */
#include "src/platform/systemd.h"

#include <cstdlib>

#include "sablekit/base/clock.h"
#include "sablekit/base/files.h"
#include "src/platform/process.h"

namespace quillpost::platform {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

constexpr auto kControlLimit = std::chrono::seconds(30);
constexpr const char* kTimersWants = "timers.target.wants";

// Keeps a unit name to one entry directly in the folder: no empty name, no "." or "..", no slash
// and no NUL, so "../a.service" is refused.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Systemd Systemd::Default() {
  // An empty variable counts as unset, so the root falls back to "/".
  const char* root = std::getenv(kSystemdRootVariable);
  return Systemd(root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/"));
}

bool Systemd::Running() const {
  std::error_code ec;
  // With the error-code form, a missing or unreadable mark reads as not running instead of
  // throwing.
  return fs::is_directory(RunningMark(), ec);
}

base::Result<void> Systemd::WriteUnit(std::string_view name, std::string_view text) const {
  if (!validName(name)) return base::Fail("invalid unit name \"" + std::string(name) + "\"");
  if (auto made = base::MakeDirs(UnitDir(), 0755); !made) return made;
  return base::WriteFileAtomic(UnitDir() / std::string(name), text, 0644);
}

base::Result<void> Systemd::EnableTimer(std::string_view name) const {
  if (!validName(name)) return base::Fail("invalid unit name \"" + std::string(name) + "\"");
  fs::path wants = UnitDir() / kTimersWants;
  if (auto made = base::MakeDirs(wants, 0755); !made) return made;
  fs::path link = wants / std::string(name);
  // The link sits one folder below the unit, so the relative "../a.timer" points back to
  // UnitDir()/a.timer.
  fs::path target = fs::path("..") / std::string(name);
  std::error_code ec;
  // A link that already points at the target is left alone, so enabling twice succeeds; anything
  // else at that path is removed and replaced.
  if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == target) return {};
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (ec) return base::Fail(base::Error::FromErrorCode(ec, "link", link.string()));
  return {};
}

base::Result<void> Systemd::RemoveUnits(const std::vector<std::string>& names) const {
  std::error_code ec;
  std::vector<fs::path> wants;
  // If the unit folder is missing, the error-code form ends the loop at once and no .wants folder
  // is searched.
  for (const auto& entry : fs::directory_iterator(UnitDir(), ec)) {
    if (entry.path().extension() == ".wants") wants.push_back(entry.path());
  }
  for (const auto& name : names) {
    // Names are checked one at a time, so units listed before an invalid name are already removed
    // when it fails.
    if (!validName(name)) return base::Fail("invalid unit name \"" + name + "\"");
    for (const auto& dir : wants) {
      if (auto r = base::RemoveAll(dir / name); !r) return r;
    }
    if (auto r = base::RemoveAll(UnitDir() / name); !r) return r;
  }
  return {};
}

base::Result<void> Systemd::Control(const base::Context& ctx, const std::vector<std::string>& args) const {
  std::string command = "systemctl";
  // The joined string only labels errors; the arguments reach the program as separate words.
  for (const auto& a : args) command += " " + a;
  auto [limited, cancel] = base::WithTimeout(ctx, base::RealClock(), kControlLimit);
  auto ran = RunAndWait(limited, ControlProgram(), args);
  cancel();
  if (!ran) return base::Wrap(command + ": ", ran.error());
  if (*ran != 0) return base::Fail(command + ": exit status " + std::to_string(*ran));
  return {};
}

base::Result<std::string> ExecLine(const std::vector<std::string>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool program = i == 0;
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : words[i]) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) return base::Fail("systemd cannot run a command with a control character");
      // systemd runs no program whose path holds a quote or a backslash, and expands no variables in it.
      if (program && (c == '"' || c == '\'' || c == '\\')) {
        return base::Fail("systemd cannot run a program whose path holds a quote or a backslash: " + words[i]);
      }
      if (c == '\\' || c == '"') line += '\\';
      // For the words "/opt/100%/$HOME" and "100%/$HOME", "%" doubles in both but "$" only in the
      // second, giving "\"/opt/100%%/$HOME\" \"100%%/$$HOME\"".
      if (c == '%' || (c == '$' && !program)) line += c;  // "%%" and "$$" are the literal signs
      line += c;
    }
    line += '"';
  }
  return line;
}

}  // namespace quillpost::platform
