#include "sablekit/applog/applog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "sablekit/base/files.h"
#include "sablekit/base/random.h"
#include "sablekit/log/text.h"

namespace sablekit::applog {

namespace fs = std::filesystem;

// The open log file. Writes after Close fail, and the logger drops them.
class LogFile final : public log::Writer {
 public:
  static base::Result<std::shared_ptr<LogFile>> Open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
    return std::make_shared<LogFile>(fd);
  }

  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() override { Close(); }

  base::Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return base::Fail(base::Error::FromErrno(EPIPE, "write"));
    return base::WriteAll(fd_, data);
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
};

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

}  // namespace

std::string InstallID(const fs::path& dir) {
  fs::path file = dir / "install-id";
  if (auto text = base::ReadFile(file)) {
    std::string id = trimSpace(*text);
    if (id.size() >= 8) return id;
  }
  std::string id = base::RandomHex(16);
  (void)base::WriteFile(file, id + "\n", 0600);
  return id;
}

void Logs::Close() {
  if (file) file->Close();
}

base::Result<std::unique_ptr<Logs>> Setup(Options options) {
  if (auto r = base::MakeDirs(options.dir, 0700); !r) return base::Fail(r.error());
  auto file = LogFile::Open(options.dir / (options.name + ".log"));
  if (!file) return base::Fail(file.error());

  auto logs = std::make_unique<Logs>(Logs{
      .logger = log::Logger(
          std::make_shared<log::TextHandler>(*file, log::TextOptions{.level = options.level, .name_notice = true})),
      .installID = InstallID(options.dir),
      .product = options.product,
      .version = options.version,
      .file = *file,
  });
  log::SetDefault(logs->logger);

  ::unlink((options.dir / (options.name + ".debug.log")).c_str());

  std::vector<log::Attr> attrs = {
      {"version", options.version},
      {"os", options.os},
      {"arch", options.arch},
      {"install", logs->installID},
  };
  for (auto& a : options.attrs) attrs.push_back(std::move(a));
  logs->logger.Notice("started", std::move(attrs));
  return logs;
}

}  // namespace sablekit::applog
