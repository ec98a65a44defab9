/*
 * Writes the XDG desktop files behind the shell, edits the user's mimeapps.list, picks scheme
 * links out of launch arguments and starts a browser. Entry values pass through oneLine so that no
 * value spans lines, and Exec values are built by ExecLine. writeEntry creates the directory with
 * mode 0700 and then writes the file atomically with mode 0600. SetDefaultHandler reads the whole
 * list, changes at most one line or adds its group, and writes back only when the text differs.
 */
#include "src/shell/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sablekit/base/files.h"
#include "src/platform/process.h"

namespace quillpost::shell {

namespace fs = std::filesystem;

namespace {

// The variable is used only when it holds an absolute path: for XDG_CONFIG_HOME="cfg" with
// HOME=/home/u the result is /home/u/.config. When HOME is unset the fallback hangs off "/".
fs::path xdgDir(const char* var, const fs::path& fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && v[0] == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / fallback;
}

// The characters that force quoting in a desktop entry's Exec value.
bool needsQuoting(std::string_view arg) {
  // An empty argument is quoted as "" so that it is not lost from the command line.
  if (arg.empty()) return true;
  for (char c : arg) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// Desktop entry values are single lines: a line break would start a new key.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// The directory is made first, since the atomic write needs it to exist.
base::Result<void> writeEntry(const fs::path& dir, const fs::path& file, const std::string& text) {
  if (auto r = sablekit::base::MakeDirs(dir, 0700); !r) return r;
  return sablekit::base::WriteFileAtomic(file, text, 0600);
}

}  // namespace

std::string LoginItemFile(std::string_view id) { return std::string(id) + ".desktop"; }
std::string URLHandlerFile(std::string_view id) { return std::string(id) + "-url.desktop"; }

fs::path DefaultAutostartDir() { return xdgDir("XDG_CONFIG_HOME", ".config") / "autostart"; }
fs::path DefaultApplicationsDir() { return xdgDir("XDG_DATA_HOME", ".local/share") / "applications"; }

// Each argument passes through three escapings in turn: "%" is doubled, then quoting is applied
// when needed, then the whole line's backslashes are doubled. For a"b this gives "a\"b" and then
// "a\\"b".
std::string ExecLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& raw : argv) {
    std::string arg;
    for (char c : raw) {
      if (c == '%') arg += '%';
      arg += c;
    }
    if (!out.empty()) out += ' ';
    // The quoting decision looks at the raw argument, because a doubled "%" never needs quotes.
    if (!needsQuoting(raw)) {
      out += arg;
      continue;
    }
    out += '"';
    for (char c : arg) {
      // Inside quotes these four characters keep a special meaning, so each gets a backslash.
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // The value itself is read with backslash escapes, so each backslash is written twice.
  std::string escaped;
  for (char c : oneLine(out)) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

base::Result<bool> LoginItemOn(const fs::path& dir, std::string_view id) {
  const fs::path file = dir / LoginItemFile(id);
  std::ifstream in(file);
  if (!in) {
    std::error_code ec;
    // A file that is simply absent reads as off. If the file exists but cannot be opened, or the
    // check itself fails, the result is an error.
    if (!fs::exists(file, ec) && !ec) return false;
    return base::Fail("read " + file.string() + ": cannot open");
  }
  std::string line;
  while (std::getline(in, line)) {
    // Lines must match exactly. Any other content, including an empty file, reads as on.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

base::Result<void> SetLoginItem(const fs::path& dir, std::string_view id, std::string_view name, const fs::path& exe,
                                const std::vector<std::string>& args, bool on) {
  const fs::path file = dir / LoginItemFile(id);
  if (!on) {
    std::error_code ec;
    // fs::remove with an error code reports no error for a missing file, so turning off an entry
    // that is already off succeeds.
    fs::remove(file, ec);
    if (ec) return base::Fail(base::Error::FromErrorCode(ec, "remove", file.string()));
    return {};
  }
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream text;
  text << "[Desktop Entry]\nType=Application\nName=" << oneLine(name) << "\nExec=" << ExecLine(argv)
       << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return writeEntry(dir, file, text.str());
}

base::Result<fs::path> InstallURLHandler(const fs::path& applicationsDir, std::string_view id, std::string_view name,
                                         std::string_view scheme, const fs::path& exe) {
  const fs::path file = applicationsDir / URLHandlerFile(id);
  std::ostringstream text;
  // %u is appended after ExecLine so that it is not doubled. The desktop puts the link in its
  // place.
  text << "[Desktop Entry]\nType=Application\nName=" << oneLine(name) << "\nExec=" << ExecLine({exe.string()})
       << " %u\nNoDisplay=true\nTerminal=false\nMimeType=x-scheme-handler/" << oneLine(scheme) << ";\n";
  if (auto r = writeEntry(applicationsDir, file, text.str()); !r) return std::unexpected(r.error());
  return file;
}

fs::path DefaultMimeAppsList() { return xdgDir("XDG_CONFIG_HOME", ".config") / "mimeapps.list"; }

base::Result<void> SetDefaultHandler(const fs::path& mimeApps, std::string_view scheme, std::string_view entry) {
  constexpr std::string_view kGroup = "[Default Applications]";
  const std::string key = "x-scheme-handler/" + oneLine(scheme);
  const std::string line = key + "=" + oneLine(entry);

  std::string before;
  std::error_code ec;
  if (fs::exists(mimeApps, ec)) {
    auto read = sablekit::base::ReadFile(mimeApps);
    if (!read) return std::unexpected(read.error());
    // The existing text is kept as `before` so the result can be compared with it before any
    // write.
    before = std::move(*read);
  }
  std::vector<std::string> lines;
  std::istringstream in(before);
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  auto trimmed = [](std::string_view l) {
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    return l;
  };
  // The key is the trimmed text before the first "=". Lines without "=" are excluded at the
  // search, since their whole text would count as the key.
  auto keyOf = [&](std::string_view l) { return trimmed(l.substr(0, l.find('='))); };

  auto group = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return trimmed(l) == kGroup; });
  if (group == lines.end()) {
    // A blank line separates the new group from a preceding non-blank line.
    if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(kGroup);
    lines.push_back(line);
  } else {
    // The group ends at the next line that starts with "[" once trimmed, or at the end of the
    // file.
    auto end = std::find_if(group + 1, lines.end(), [&](const std::string& l) { return trimmed(l).starts_with("["); });
    auto have = std::find_if(group + 1, end,
                             [&](const std::string& l) { return l.find('=') != std::string::npos && keyOf(l) == key; });
    if (have != end) {
      *have = line;
    } else {
      // After the group's last entry, before the blank lines that end it.
      auto at = end;
      while (at != group + 1 && trimmed(*(at - 1)).empty()) --at;
      lines.insert(at, line);
    }
  }
  std::string after;
  for (const auto& l : lines) after += l + "\n";
  // Output identical to the file's text leaves the file and its modification time untouched.
  if (after == before) return {};
  if (auto r = sablekit::base::MakeDirs(mimeApps.parent_path(), 0700); !r) return r;
  return sablekit::base::WriteFileAtomic(mimeApps, after, 0600);
}

std::vector<std::string> SchemeLaunches(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> out;
  if (scheme.empty()) return out;
  for (const auto& a : args) {
    // The colon must come right after the scheme. A bare "vantorium-quillpost" or "/tmp/x" is
    // skipped here.
    if (a.size() <= scheme.size() || a[scheme.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      // The unsigned char cast keeps tolower defined for bytes above 127.
      same =
          same && std::tolower(static_cast<unsigned char>(a[i])) == std::tolower(static_cast<unsigned char>(scheme[i]));
    }
    if (same) out.push_back(a);
  }
  return out;
}

base::Result<void> OpenWith(const std::vector<std::string>& command, const std::string& url) {
  if (command.empty()) return base::Fail("no browser command");
  fs::path program = command[0];
  if (command[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    // When PATH is unset, the search uses /usr/bin and then /bin. Empty entries are skipped, and
    // the first executable candidate wins.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string d;
    program.clear();
    while (std::getline(dirs, d, ':')) {
      if (d.empty()) continue;
      fs::path candidate = fs::path(d) / command[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
    if (program.empty()) return base::Fail("open " + command[0] + ": not found");
  }
  std::vector<std::string> args(command.begin() + 1, command.end());
  // The url is passed as one argument, after the command's own arguments, and is never parsed by a
  // shell.
  args.push_back(url);
  return platform::StartDetached(program, args);
}

}  // namespace quillpost::shell
