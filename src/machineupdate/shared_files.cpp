// The files the updater shares with the per-user agents and keeps for itself, the task definition
// and the systemd units, and the report's texts.
#include <sys/stat.h>

#include "sablekit/base/files.h"
#include "sablekit/base/json.h"
#include "sablekit/base/random.h"
#include "src/machineupdate/machineupdate_internal.h"
#include "src/platform/identity.h"
#include "src/platform/systemd.h"

namespace quillpost::machineupdate {

namespace fs = std::filesystem;
namespace base = sablekit::base;

namespace {

// Largest read accepted for a profile's org file, passed to ReadUserFile as its size limit; a
// valid id is at most 20 digits plus surrounding blanks.
constexpr std::size_t kMaxOrgFile = 32;
constexpr std::size_t kMaxScanningFile = 4096;
// A scanning marker counts only if modified within this window, so a few missed renewals by an
// agent that rewrites it every few seconds do not end the scan.
constexpr auto kScanningFresh = std::chrono::minutes(2);

// Escapes all five XML special characters so the program path cannot close the Command element or
// inject markup into the task definition.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Strips the same six blanks as the C-locale isspace, independent of the current locale, so a
// trailing newline in the org file does not spoil the id.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts 1 to 20 ASCII digits only; anything else makes Organisation skip that profile.
bool isOrgID(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Writes the low byte first, giving little-endian units that match the FF FE byte order mark
// ToUTF16LE starts with.
void putUnit(std::string& out, char16_t u) {
  out.push_back(static_cast<char>(u & 0xff));
  out.push_back(static_cast<char>(u >> 8));
}

}  // namespace

std::string TaskXML(const fs::path& program) {
  // The declaration names UTF-16, so this text must be stored in that encoding, as ToUTF16LE
  // produces, or the declaration will not match the bytes.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Author>Orvantel</Author>\n"
         "    <Description>Keeps the all-users Quillpost up to date.</Description>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <CalendarTrigger>\n"
         "      <StartBoundary>2026-01-01T02:00:00</StartBoundary>\n"
         "      <RandomDelay>PT2H</RandomDelay>\n"
         "      <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>\n"
         "    </CalendarTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"System\">\n"
         "      <UserId>S-1-5-18</UserId>\n"
         "      <RunLevel>HighestAvailable</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <RunOnlyIfNetworkAvailable>true</RunOnlyIfNetworkAvailable>\n"
         "    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>\n"
         "  </Settings>\n"
         "  <Actions Context=\"System\">\n"
         "    <Exec>\n"
         "      <Command>" +
         xmlEscape(program.string()) +
         "</Command>\n"
         "      <Arguments>--machine-update</Arguments>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

base::Result<std::string> ServiceUnit(const fs::path& program) {
  // ExecLine's failure is passed on instead of writing a unit with a broken ExecStart line.
  auto exec = platform::ExecLine({program.string(), "--machine-update"});
  if (!exec) return base::Fail(exec.error());
  return "[Unit]\n"
         "Description=Keeps the all-users Quillpost up to date.\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=" +
         *exec +
         "\n"
         "TimeoutStartSec=2h\n"
         "KillMode=process\n";
}

// Persistent=true makes systemd run a missed daily check at next boot, and the random delay
// spreads machines over two hours.
std::string TimerUnit() {
  return "[Unit]\n"
         "Description=Daily update check of the all-users Quillpost\n"
         "\n"
         "[Timer]\n"
         "OnCalendar=*-*-* 02:00:00\n"
         "RandomizedDelaySec=2h\n"
         "Persistent=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

std::string ToUTF16LE(std::string_view utf8) {
  std::string out = "\xff\xfe";
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0xfffd;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      // The lead byte decides the sequence length; a length of 0 or a sequence cut short at the
      // end leaves cp as U+FFFD and consumes one byte, so decoding resumes at the next byte.
      std::size_t need = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b <= 0xdf ? 2 : 0;
      if (need != 0 && i + need <= utf8.size()) {
        char32_t v = b & (need == 2 ? 0x1f : need == 3 ? 0x0f : 0x07);
        bool ok = true;
        for (std::size_t k = 1; k < need; ++k) {
          auto c = static_cast<unsigned char>(utf8[i + k]);
          if ((c & 0xc0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (c & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        bool minimal = (need == 3 && v >= 0x800) || (need == 4 && v >= 0x10000) || need == 2;
        if (ok && minimal && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
          cp = v;
          len = need;
        }
      }
    }
    // Example: U+1F600 minus 0x10000 is 0xF600, giving high unit 0xD83D and low unit 0xDE00; by
    // contrast C3 A9 decodes to 0xE9 and is written as E9 00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      putUnit(out, static_cast<char16_t>(0xd800 + (cp >> 10)));
      putUnit(out, static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      putUnit(out, static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

fs::path UserDataDir(const fs::path& profile) { return profile / ".config" / "Vantorium" / "Quillpost2"; }

// The org file with the latest modification time wins; on equal times the earlier profile in the
// list is kept, and an empty string is returned when no profile holds a valid id.
std::string Organisation(const std::vector<platform::UserAccount>& profiles) {
  std::string best;
  std::optional<base::WallTime> bestTime;
  for (const auto& p : profiles) {
    auto f = platform::ReadUserFile(UserDataDir(p.home) / "org", p.uid, kMaxOrgFile);
    if (!f) continue;
    std::string_view id = trim(f->content);
    if (!isOrgID(id)) continue;
    if (!bestTime || f->modified > *bestTime) {
      best = std::string(id);
      bestTime = f->modified;
    }
  }
  return best;
}

bool AnyoneScanning(const std::vector<platform::UserAccount>& profiles, base::WallTime now) {
  for (const auto& p : profiles) {
    auto f = platform::ReadUserFile(UserDataDir(p.home) / "scanning", p.uid, kMaxScanningFile);
    if (!f) continue;
    // A time in the future also counts as scanning, so clock skew errs toward treating someone as
    // scanning.
    if (f->modified > now || now - f->modified < kScanningFresh) return true;
  }
  return false;
}

std::string InstallID(const fs::path& workDir) {
  fs::path file = workDir / "install-id";
  // An existing id is reused if the file holds at least 8 characters, keeping the install's
  // identity across runs; shorter content is replaced.
  if (auto text = base::ReadFile(file, base::DefaultFileSystem(), 4096); text && text->size() >= 8) {
    return text->substr(0, 8);
  }
  std::string id = base::RandomHex(8);
  // A failed write is no reason to stop: this run uses the new id.
  (void)base::WriteFileAtomic(file, id, 0644);
  // Keeps the id at 8 characters whatever length RandomHex returns, matching what a later read of
  // the file yields.
  return id.substr(0, 8);
}

std::string ReportMessage(const Config& config, std::string_view org, std::string_view installID,
                          std::string_view event) {
  // Example: AppName Quillpost, Version 2.1, org 123, id ab12cd34 and event started give
  // "Quillpost v2.1[123 ab12cd34 linux/amd64] - machine update: started" for those OS and arch
  // values; an empty org leaves a space after the bracket.
  return config.AppName + " v" + config.Version + "[" + std::string(org) + " " + std::string(installID) + " " +
         std::string(platform::kOS) + "/" + std::string(platform::kArch) + "] - machine update: " + std::string(event);
}

std::string ReportBody(std::string_view level, std::string_view message) {
  // The ordered object keeps level before msg, giving {"logs":[{"level":...,"msg":...}]}.
  base::OrderedJson line = base::OrderedJson::object();
  line["level"] = std::string(level);
  line["msg"] = std::string(message);
  base::OrderedJson body = base::OrderedJson::object();
  body["logs"] = base::OrderedJson::array({line});
  return base::Marshal(body);
}

std::string UserAgent(const Config& config) {
  std::string_view name = config.AppName;
  // Only one suffix is removed, so Quillpost.exe with version 2.1 yields Quillpost/2.1.
  if (name.ends_with(".exe") || name.ends_with(".app")) name.remove_suffix(4);
  return std::string(name) + "/" + config.Version;
}

}  // namespace quillpost::machineupdate
