// Fuzz target over the data port's request reading and its upload route: an input is the bytes a
// client sends on one connection (any number of requests: headers, chunked bodies with
// extensions and trailers, "Expect: 100-continue"), fed to a real session over a local socket
// pair, after which the client closes its sending side. A stub handler runs the real Host, Origin
// and target checks; "/upload" then goes the server's own way: the real upload route of a
// signed-in agent stages the posted file, and the committing threads settle it and commit it into
// a real queue in a temporary folder (on a memory file system where there is one; its worker
// never runs; the jobs are cleared after each input; the folder goes at exit), or give it up when
// its client has closed the connection before (the last request of an input, mostly). A request
// header "X-Fuzz-Fault: <call> <n>" makes the nth file-system call of that kind from then on fail
// (an I/O error; "<call> <n> full" or "<call> <n> quota": a full disk or quota), so that the
// queue's failures are answered too. Other routes count the body bytes
// that reach them. No route may get more body than its limit. The sign-in asks a loopback
// stand-in of the server who the user is. With QP_FUZZ_SEEDS=<folder> it first writes valid and
// hostile requests there, up to the real limits.
// fuzz-max-len: 131072. scripts/fuzz mutates inputs of up to 128 KiB: room for a header at its
// limit and a small route's body over its limit, while the corpus stays small; the larger seeds
// (an upload body over its limit sent whole) are replayed whole in the tests and written cut to
// that length for libFuzzer, which would cut them on loading anyway.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/files.h"
#include "sablekit/base/filesystem.h"
#include "src/agent/agent.h"
#include "src/agent/queue.h"
#include "src/config/store.h"
#include "src/localapi/data_internal.h"
#include "src/localapi/server.h"
#include "src/localapi/session_internal.h"

// Defined by libFuzzer only: null in the replay build, which runs the seeds without it.
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*test)(const std::uint8_t*, std::size_t))
    __attribute__((weak));

namespace {

namespace agent = quillpost::agent;
namespace base = sablekit::base;
namespace localapi = quillpost::localapi;
namespace detail = localapi::detail;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using Local = net::local::stream_protocol;

// The length scripts/fuzz gives libFuzzer, from the "fuzz-max-len" line above.
constexpr std::size_t kFuzzMaxLen = 131072;

constexpr int kPort = 14600;
const std::string kHost = "Host: localhost:14600\r\n";

class CountingExchange final : public detail::Exchange {
 public:
  explicit CountingExchange(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t BodyLimit() const override { return limit_; }
  void Body(std::string_view bytes) override {
    received_ += bytes.size();
    if (received_ > limit_) std::abort();  // a body over its limit reached the route
  }
  detail::Response Answer(const detail::Header&, bool) override {
    return detail::Text(http::status::ok, std::to_string(received_));
  }

 private:
  const std::uint64_t limit_;
  std::uint64_t received_ = 0;
};

// The process's file system, of which one call can be made to fail on cue (an I/O error, as a
// failing disk gives). Faults are armed by a request's header and dropped after each input.
class FaultySeam final : public base::FileSystem {
 public:
  // The kinds of call a fault can aim at, by the header's names.
  enum class Call { kRead, kCreate, kWrite, kSync, kClose, kRename, kRemove, kList, kMakeDir, kSyncDir, kStat, kLock };

  // The nth call of `call` from now on fails with `err`.
  void Arm(Call call, std::uint64_t n, int err) {
    std::lock_guard lock(mu_);
    armed_[call] = {n, err};
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_.clear();
  }
  // "<call> <n>[ full| quota]" as a header gives it; false when it names no call.
  bool ArmFrom(std::string_view text) {
    static const std::map<std::string_view, Call> names = {
        {"read", Call::kRead},     {"create", Call::kCreate},   {"write", Call::kWrite},   {"sync", Call::kSync},
        {"close", Call::kClose},   {"rename", Call::kRename},   {"remove", Call::kRemove}, {"list", Call::kList},
        {"mkdir", Call::kMakeDir}, {"syncdir", Call::kSyncDir}, {"stat", Call::kStat},     {"lock", Call::kLock}};
    auto space = text.find(' ');
    if (space == std::string_view::npos) return false;
    auto it = names.find(text.substr(0, space));
    if (it == names.end()) return false;
    std::uint64_t n = 0;
    auto digits = text.substr(space + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || n == 0 || n > 64) return false;
    const std::string_view kind(end, static_cast<std::size_t>(digits.data() + digits.size() - end));
    const int err = kind == " full" ? ENOSPC : kind == " quota" ? EDQUOT : kind.empty() ? EIO : 0;
    if (err == 0) return false;
    Arm(it->second, n, err);
    return true;
  }

  base::Result<std::string> ReadFile(const fs::path& p, std::size_t max) override {
    if (auto r = fault(Call::kRead, p); !r) return base::Fail(r.error());
    return fs_.ReadFile(p, max);
  }
  base::Result<std::unique_ptr<base::WritableFile>> Create(const fs::path& p, base::CreateMode how,
                                                           unsigned mode) override {
    if (auto r = fault(Call::kCreate, p); !r) return base::Fail(r.error());
    auto file = fs_.Create(p, how, mode);
    if (!file) return file;
    return std::unique_ptr<base::WritableFile>(std::make_unique<File>(*this, p, std::move(*file)));
  }
  base::Result<void> Rename(const fs::path& from, const fs::path& to) override {
    if (auto r = fault(Call::kRename, from); !r) return r;
    return fs_.Rename(from, to);
  }
  base::Result<void> Remove(const fs::path& p) override {
    if (auto r = fault(Call::kRemove, p); !r) return r;
    return fs_.Remove(p);
  }
  base::Result<std::vector<std::string>> List(const fs::path& dir) override {
    if (auto r = fault(Call::kList, dir); !r) return base::Fail(r.error());
    return fs_.List(dir);
  }
  base::Result<void> MakeDir(const fs::path& dir, unsigned mode) override {
    if (auto r = fault(Call::kMakeDir, dir); !r) return r;
    return fs_.MakeDir(dir, mode);
  }
  base::Result<void> SyncDir(const fs::path& dir) override {
    if (auto r = fault(Call::kSyncDir, dir); !r) return r;
    return fs_.SyncDir(dir);
  }
  base::Result<base::FileInfo> Stat(const fs::path& p) override {
    if (auto r = fault(Call::kStat, p); !r) return base::Fail(r.error());
    return fs_.Stat(p);
  }
  base::Result<std::unique_ptr<base::FileLock>> Lock(const fs::path& p, unsigned mode) override {
    if (auto r = fault(Call::kLock, p); !r) return base::Fail(r.error());
    return fs_.Lock(p, mode);
  }

 private:
  class File final : public base::WritableFile {
   public:
    File(FaultySeam& seam, fs::path path, std::unique_ptr<base::WritableFile> file)
        : seam_(seam), path_(std::move(path)), file_(std::move(file)) {}
    base::Result<void> Write(std::string_view data) override {
      if (auto r = seam_.fault(Call::kWrite, path_); !r) return r;
      return file_->Write(data);
    }
    base::Result<void> Sync() override {
      if (auto r = seam_.fault(Call::kSync, path_); !r) return r;
      return file_->Sync();
    }
    base::Result<void> Close() override {
      if (auto r = seam_.fault(Call::kClose, path_); !r) return r;
      return file_->Close();
    }

   private:
    FaultySeam& seam_;
    const fs::path path_;
    std::unique_ptr<base::WritableFile> file_;
  };

  base::Result<void> fault(Call call, const fs::path& p) {
    std::lock_guard lock(mu_);
    auto it = armed_.find(call);
    if (it == armed_.end() || --it->second.first > 0) return {};
    const int err = it->second.second;
    armed_.erase(it);
    return base::Fail(base::Error::FromErrno(err, "injected fault", p.string()));
  }

  base::FileSystem& fs_ = base::DefaultFileSystem();
  std::mutex mu_;
  std::map<Call, std::pair<std::uint64_t, int>> armed_;  // guarded by mu_; calls left until the fault, its errno
};

FaultySeam& seam() {
  static FaultySeam* s = new FaultySeam;  // never destroyed: the queue uses it to the end
  return *s;
}

// A folder for the process's files: on a memory file system where there is one, so that no input
// waits for a disk's syncs. It goes at exit, so that runs do not fill that memory (a crash leaves it).
fs::path scratchFolder(const char* name) {
  struct statfs st {};
  const fs::path shm = "/dev/shm";
  const bool memory = ::statfs(shm.c_str(), &st) == 0 && st.f_type == 0x01021994 /* TMPFS_MAGIC */ &&
                      ::access(shm.c_str(), W_OK | X_OK) == 0;
  std::string pattern = ((memory ? shm : fs::temp_directory_path()) / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  static std::vector<fs::path>* made = new std::vector<fs::path>;  // never destroyed: read at exit
  if (made->empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const fs::path& dir : *made) fs::remove_all(dir, ec);
    });
  }
  made->push_back(pattern);
  return pattern;
}

// Answers every request on a loopback port with the signed-in user, as the server's "me" does;
// the sign-in is the only request the agent makes here. Runs for the life of the process.
class MeServer {
 public:
  MeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("dataport_fuzz: me server");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([fd = fd_] { serve(fd); }).detach();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void serve(int fd) {
    const std::string body = R"({"id":7,"name":"Ada","email":"ada@example.com"})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      for (std::size_t at = 0; at < answer.size();) {
        ssize_t n = ::write(c, answer.data() + at, answer.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
};

// The durable queue with its worker left out: nothing is sent, the jobs stay for the harness to clear.
class UnsentQueue final : public agent::Queue {
 public:
  explicit UnsentQueue(std::shared_ptr<agent::Queue> q) : q_(std::move(q)) {}
  base::Result<std::string> Enqueue(const base::Context& ctx, const sablekit::uploads::Request& r) override {
    return q_->Enqueue(ctx, r);
  }
  base::Result<std::string> EnqueueData(const base::Context& ctx, const sablekit::uploads::Data& d) override {
    return q_->EnqueueData(ctx, d);
  }
  base::Result<std::unique_ptr<sablekit::uploads::Staged>> Stage(const base::Context& ctx) override {
    return q_->Stage(ctx);
  }
  base::Result<std::string> EnqueueStaged(const base::Context& ctx, std::unique_ptr<sablekit::uploads::Staged> staged,
                                          const sablekit::uploads::Data& d) override {
    return q_->EnqueueStaged(ctx, std::move(staged), d);
  }
  void Run(const base::Context&) override {}
  void SetOnDone(std::function<void(const sablekit::uploads::Done&)>) override {}

 private:
  std::shared_ptr<agent::Queue> q_;
};

// A signed-in agent whose queue and page cache are in a temporary folder. Made once and kept for
// the life of the process.
struct SignedIn {
  MeServer me;
  fs::path dir;
  std::unique_ptr<quillpost::config::Store> store;
  agent::Agent agent;

  SignedIn() {
    dir = scratchFolder("dataport-fuzz");
    auto opened = quillpost::config::Open(dir / "config.json");
    if (!opened) std::abort();
    store = std::move(*opened);
    agent.Version = "1.2.3";
    agent.Config = store.get();
    agent.CacheDir = dir / "cache";
    agent.UploadDir = dir / "uploads";
    fs::create_directories(agent.CacheDir);
    std::ofstream(agent.CacheDir / agent::CacheName("p1"), std::ios::binary) << "\xff\xd8\xff\xe0 cached page";
    agent.LoadRules = [](const base::Context&, const sablekit::session::Session&) -> base::Result<agent::RulesPtr> {
      return nullptr;
    };
    agent.OpenQueue = [](const fs::path& root, const sablekit::session::Session& s,
                         std::int64_t user) -> base::Result<std::shared_ptr<agent::Queue>> {
      // A fixed amount of free space, so that no run depends on the machine's disk.
      sablekit::uploads::Options options{.FS = &seam(),
                                         .FreeSpace = [](const fs::path&) -> base::Result<std::uint64_t> {
                                           return std::uint64_t{1} << 40;
                                         }};
      auto q = agent::OpenUploadsQueue(root, s, user, options);
      if (!q) return base::Fail(q.error());
      return std::shared_ptr<agent::Queue>(std::make_shared<UnsentQueue>(std::move(*q)));
    };
    if (!agent.SetSession(base::Context::Background(), me.Origin(), "tok", "org", "", false) || !agent.Queue()) {
      std::fprintf(stderr, "dataport_fuzz: the agent did not sign in\n");
      std::abort();
    }
  }

  // Removes the jobs an input queued, so the queue does not grow over a run.
  void ClearJobs() const {
    std::error_code ec;
    for (const auto& queue : fs::directory_iterator(dir / "uploads", ec)) {
      for (const auto& job : fs::directory_iterator(queue.path(), ec)) {
        if (!job.path().filename().string().starts_with('.')) fs::remove_all(job.path(), ec);
      }
    }
  }
};

SignedIn& signedIn() {
  static SignedIn* s = new SignedIn;  // never destroyed: the queue outlives every input
  return *s;
}

// The committing threads of the server's own kind; they live as long as the process.
detail::Committer& committer() {
  static detail::Committer* c = new detail::Committer(base::RealClock(), 2);
  return *c;
}

// "/upload" through the real route, answered as the server answers it: by the committing threads,
// which settle and commit the page, or give it up once its client has gone. The session still may
// never hand it more than its limit.
class UploadExchange final : public detail::Exchange {
 public:
  explicit UploadExchange(std::unique_ptr<detail::Upload> upload) : upload_(std::move(upload)) {}
  std::uint64_t BodyLimit() const override { return localapi::kMaxUploadBody; }
  void Body(std::string_view bytes) override {
    received_ += bytes.size();
    if (received_ > localapi::kMaxUploadBody) std::abort();
    upload_->Body(bytes);
  }
  detail::Response Answer(const detail::Header&, bool) override { std::abort(); }  // answered by Respond
  void Respond(const detail::Header&, bool bodyTooLarge, const base::Context& peer, Reply reply) override {
    ++submitted_;
    // The connection's context keeps running until the answer is written.
    auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(io_->get_executor());
    committer().Submit(std::move(upload_), bodyTooLarge, peer,
                       [reply = std::move(reply), work](detail::Answer a) mutable {
                         detail::Response res{static_cast<http::status>(a.Status), 11};
                         res.set(http::field::content_type, a.ContentType);
                         res.body() = std::move(a.Body);
                         reply(std::move(res));
                         ++answered_;
                         // The connection goes before the context may end, which ends the input.
                         reply = nullptr;
                         work.reset();
                       });
  }
  // The I/O context of the input being run.
  static inline net::io_context* io_ = nullptr;
  // Uploads submitted and answered, over the process.
  static inline std::atomic<std::uint64_t> submitted_{0}, answered_{0};

 private:
  std::unique_ptr<detail::Upload> upload_;
  std::uint64_t received_ = 0;
};

class StubHandler final : public detail::Handler {
 public:
  std::variant<detail::Response, std::unique_ptr<detail::Exchange>> Admit(const detail::Header& req) override {
    auto checked = detail::CheckRequest(req, kPort, origins_);
    if (auto* refusal = std::get_if<detail::Response>(&checked)) return std::move(*refusal);
    const base::URL& url = std::get<detail::Checked>(checked).url;
    if (url.path != "/upload") return std::make_unique<CountingExchange>(detail::kSmallBody);
    SignedIn& s = signedIn();
    const localapi::Pairing from{"fuzz-pairing", s.me.Origin()};
    const auto m = req.method_string();
    const std::string method(m.data(), m.size());
    const auto type = req[http::field::content_type];
    const auto fault = req["X-Fuzz-Fault"];
    if (!fault.empty()) (void)seam().ArmFrom(std::string_view(fault.data(), fault.size()));
    if (auto refusal = detail::RefuseUpload(s.agent, method, url, from)) {
      return detail::Text(static_cast<http::status>(refusal->Status), refusal->Body);
    }
    return std::make_unique<UploadExchange>(std::make_unique<detail::Upload>(
        s.agent, base::RealClock(), method, url, std::string_view(type.data(), type.size()), from));
  }

 private:
  localapi::Origins origins_{{"https://app.example"}, {}};
};

std::string chunked(std::string_view body, std::size_t chunk, std::string_view extension) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    auto piece = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += size + std::string(extension) + "\r\n" + std::string(piece) + "\r\n";
  }
  return out + "0\r\n";
}

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string post = "POST /upload?docid=5 HTTP/1.1\r\n" + kHost + "X-Quillpost-Token: t\r\n";
  auto upload = [](std::string_view target, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + kHost + std::string(extra) +
           "X-Quillpost-Token: t\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  // A request after an upload keeps the client there while the upload is committed.
  const std::string then = "GET / HTTP/1.1\r\n" + kHost + "\r\n";
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n"
      "\xff\xd8\xff page\r\n--b--\r\n";
  const std::string seeds[] = {
      "GET / HTTP/1.1\r\n" + kHost + "\r\n",
      "GET /Scan-p1.jpg?w=100&t=tok HTTP/1.1\r\n" + kHost + "Origin: https://app.example\r\n\r\n" +
          "GET / HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n",
      "OPTIONS /upload HTTP/1.1\r\n" + kHost + "Origin: https://app.example\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: evil.example:14600\r\n\r\n",
      "GET / HTTP/1.1\r\n" + kHost + "Origin: https://evil.example\r\n\r\n",
      "GET http://localhost:14600/ HTTP/1.1\r\n" + kHost + "\r\n",
      post + "Content-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\nContent-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form,
      post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(form, 7, ";name=\"value\"") + "Trailer-A: 1\r\n\r\n",
      // Uploads that are queued: a posted PDF with barcodes in the body, a cached page by key, and
      // two uploads on one connection.
      upload("/upload?docid=9&scanner=s1&name=x",
             "--b\r\nContent-Disposition: form-data; name=\"barcodes\"\r\n\r\n[\"A1\",\"B2\"]\r\n"
             "--b\r\nContent-Disposition: form-data; name=\"barcode_miss\"\r\n\r\nnone\r\n"
             "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan.pdf\"\r\n"
             "Content-Type: application/pdf\r\n\r\n%PDF-1.4\n1 0 obj<</Type/Page>>endobj\n%%EOF\r\n--b--\r\n"),
      upload("/upload?docid=9&key=p1&name=page&barcodes=%5B%22C3%22%5D", ""),
      upload("/upload?docid=3", form) + upload("/upload?docid=4&scanner=undefined", form),
      upload("/upload?docid=3", form) + then,
      upload("/upload?docid=9&key=p1&r=90", "") + then,
      // The queue failing under an upload: staging, the payload's sync, the record, the commit.
      upload("/upload?docid=3", form, "X-Fuzz-Fault: mkdir 1\r\n") + then,
      upload("/upload?docid=3", form, "X-Fuzz-Fault: write 1\r\n") + then,
      upload("/upload?docid=3", form, "X-Fuzz-Fault: sync 1\r\n") + then,
      upload("/upload?docid=3", form, "X-Fuzz-Fault: sync 2\r\n") + then,
      upload("/upload?docid=3", form, "X-Fuzz-Fault: syncdir 2\r\n") + then,
      upload("/upload?docid=3", form, "X-Fuzz-Fault: rename 3\r\n") + then,
      upload("/upload?docid=9&key=p1", "", "X-Fuzz-Fault: lock 2\r\n") + then,
      // The disk or the user's quota full under the payload: a "disk full" answer, not a plain failure.
      upload("/upload?docid=3", form, "X-Fuzz-Fault: write 1 full\r\n") + then,
      upload("/upload?docid=3", form, "X-Fuzz-Fault: sync 1 quota\r\n") + then,
      // Refused after their body: no file, a file of no known type, a body that ends early.
      upload("/upload?docid=9", "--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--b--\r\n"),
      upload("/upload?docid=9", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n\r\n"
                                "plain text\r\n--b--\r\n"),
      upload("/upload?docid=9", form).substr(0, 200),
      // A header at its limit, and one over it.
      "GET / HTTP/1.1\r\n" + kHost + "X-Pad: " + std::string(detail::kHeaderLimit - 64, 'p') + "\r\n\r\n",
      "GET / HTTP/1.1\r\n" + kHost + "X-Pad: " + std::string(detail::kHeaderLimit, 'p') + "\r\n\r\n",
      // A small route's body at its limit and over it, by length and in chunks.
      "POST / HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(detail::kSmallBody) + "\r\n\r\n" +
          std::string(detail::kSmallBody, 'x'),
      "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n" +
          chunked(std::string(detail::kSmallBody + 1, 'x'), 4096, "") + "\r\n",
      // Framing that is not body: a long chunk extension and a long trailer.
      "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1;" +
          std::string(detail::kHeaderLimit + 10, 'e') + "\r\nx\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nT: " +
          std::string(detail::kHeaderLimit + 10, 't') + "\r\n\r\n",
      // An upload's body over its limit: announced, and sent in chunks.
      post + "Content-Length: " + std::to_string(localapi::kMaxUploadBody + 1) + "\r\n\r\n" + form,
      post + "Transfer-Encoding: chunked\r\n\r\n" +
          chunked(std::string(localapi::kMaxUploadBody + 1, 'u'), 1 << 20, ";x") + "\r\n",
  };
  // libFuzzer cuts every input it loads to the length it mutates, so for it a longer seed is written
  // cut: the whole one would only take room in the corpus folder. The replay runs the seeds whole.
  const bool underLibFuzzer = LLVMFuzzerRunDriver != nullptr;
  int n = 0;
  for (const std::string& s : seeds) {
    const std::string_view bytes = underLibFuzzer ? std::string_view(s).substr(0, kFuzzMaxLen) : std::string_view(s);
    std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static StubHandler handler;
  net::io_context io;
  UploadExchange::io_ = &io;
  Local::socket server(io), client(io);
  net::local::connect_pair(server, client);
  // Short time-outs: every input ends with the client's end of sending, so only a session that
  // stops reading would wait for them.
  auto session = std::make_shared<detail::Session<Local>>(
      handler, detail::SessionTimeouts{std::chrono::seconds(1), std::chrono::seconds(1)}, std::move(server), nullptr);
  session->Start();
  session.reset();
  net::async_write(client, net::buffer(data, size), [&](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    client.shutdown(Local::socket::shutdown_send, ignored);
  });
  std::string answers;
  std::function<void()> read;
  std::array<char, 65536> buf;
  read = [&] {
    client.async_read_some(net::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      answers.append(buf.data(), n);
      if (!ec) read();
    });
  };
  read();
  io.run();
  if (!answers.empty() && !answers.starts_with("HTTP/1.1 ")) std::abort();
  // Every upload was answered (the context ran until each answer came).
  if (UploadExchange::answered_ != UploadExchange::submitted_) std::abort();
  seam().Disarm();
  signedIn().ClearJobs();
  return 0;
}
