#include "sablekit/session/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "sablekit/base/connect_check.h"
#include "sablekit/base/url.h"

namespace sablekit::session {

namespace {

// One transfer slot: a multi handle (which owns the connection cache) and its easy handle. A slot
// serves one call at a time, so no libcurl state is ever shared between threads.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Idle slots, most recently used last so that a warm connection is taken first.
class SlotPool {
 public:
  SlotPool() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~SlotPool() {
    for (auto& s : idle_) destroy(s);
  }

  Slot Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Slot s = idle_.back();
        idle_.pop_back();
        return s;
      }
    }
    return Slot{curl_multi_init(), curl_easy_init()};
  }

  void Give(Slot s) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(s);
        return;
      }
    }
    destroy(s);
  }

  static void destroy(Slot s) {
    if (s.easy != nullptr) curl_easy_cleanup(s.easy);
    if (s.multi != nullptr) curl_multi_cleanup(s.multi);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;

  std::mutex mu_;
  std::vector<Slot> idle_;  // guarded by mu_
};

SlotPool& pool() {
  static SlotPool p;
  return p;
}

// Lets a Context's end wake a transfer that waits in curl_multi_poll, without ever touching the
// multi handle after the transfer gave it back.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the transfer is over
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Ends a call (through `expire`) when the clock passes a deadline that the call moves as it makes
// progress. Arm and the destructor run on the calling thread; the timer fires on the clock's.
// A call's own context: a child of the caller's with the client's time-out (none when it is zero or
// less), ended when the call returns, which also stops its time-out timer.
class CallContext {
 public:
  CallContext(const base::Context& parent, base::Clock& clock, base::Duration timeout)
      : pair_(timeout > base::Duration::zero() ? base::WithTimeout(parent, clock, timeout) : base::WithCancel(parent)) {
  }
  ~CallContext() { pair_.second(); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const base::Context& Get() const { return pair_.first; }
  std::function<void()>& Cancel() { return pair_.second; }

 private:
  std::pair<base::Context, std::function<void()>> pair_;
};

class Watchdog {
 public:
  Watchdog(base::Clock& clock, std::function<void()> expire) : clock_(clock), state_(std::make_shared<State>()) {
    state_->expire = std::move(expire);
  }
  ~Watchdog() { Arm(base::Duration::zero(), ""); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Replaces the deadline with now + d (none when d is zero or less); `why` becomes the reason.
  void Arm(base::Duration d, std::string why) {
    std::uint64_t gen;
    {
      std::lock_guard lock(state_->mu);
      gen = ++state_->gen;
      state_->why = std::move(why);
    }
    if (timer_) timer_->Stop();
    timer_.reset();
    if (d <= base::Duration::zero()) return;
    timer_ = clock_.AfterFunc(d, [s = state_, gen] {
      {
        std::lock_guard lock(s->mu);
        if (s->gen != gen || s->expired) return;
        s->expired = s->why;
      }
      s->expire();
    });
  }

  // The reason of the deadline that passed, if one did.
  std::optional<std::string> Expired() const {
    std::lock_guard lock(state_->mu);
    return state_->expired;
  }

 private:
  // Shared with the timer, which may fire after the call returned.
  struct State {
    std::mutex mu;
    std::uint64_t gen = 0;               // guarded by mu; bumped by every Arm
    std::string why;                     // guarded by mu
    std::optional<std::string> expired;  // guarded by mu
    std::function<void()> expire;        // set before the first timer
  };

  base::Clock& clock_;
  std::shared_ptr<State> state_;
  std::shared_ptr<base::Timer> timer_;  // calling thread only
};

// One call's state, shared with libcurl's callbacks (which all run on the calling thread).
struct Transfer {
  CURL* easy = nullptr;
  std::string_view method;
  std::string host;  // of the address, for the connection check

  // Sending.
  std::string_view body;  // what is left to send
  std::string_view full_body;
  const HTTPBodyReader* reader = nullptr;  // instead of body
  std::uint64_t sent = 0;                  // bytes the reader gave so far
  bool may_resend = false;                 // the method is idempotent
  int attempts = 0;                        // requests sent so far, a repeat on a fresh connection included
  bool resend_refused = false;             // libcurl wanted to send a non-idempotent request again

  // The answer.
  int status = 0;
  HTTPHeaders headers;
  bool headers_done = false;
  bool stopped = false;                // a callback ended the transfer on purpose
  std::optional<base::Error> failure;  // a callback's own failure (a full disk, the byte cap)

  // Called once the final answer's headers are in; false stops the transfer.
  std::function<bool(Transfer&)> on_headers;
  // Called with each piece of the body; false stops the transfer.
  std::function<bool(Transfer&, std::string_view)> on_data;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (len == 0 || !t->on_data) return len;
  if (!t->on_data(*t, std::string_view(data, len))) {
    t->stopped = true;
    return 0;  // ends the transfer with a write error, which the caller reads as a stop
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each answer (an interim 100 included) starts with its status line; keep only the last's
  // headers. Lines after the final answer's headers are trailers, which nothing here reads.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headers_done = false;
    return line.size();
  }
  if (t->headers_done) return line.size();
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return line.size();  // the end of an interim answer
    t->status = static_cast<int>(status);
    t->headers_done = true;
    if (t->on_headers && !t->on_headers(*t)) {
      t->stopped = true;
      return 0;
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return line.size();
}

size_t onSend(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->reader != nullptr) {
    std::uint64_t left = t->reader->Size - t->sent;
    if (left == 0) return 0;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * n, left));
    auto got = t->reader->Read(t->sent, buffer, want);
    if (!got || *got == 0 || *got > want) {
      t->failure = got ? base::Error(*got == 0 ? "request body ended early" : "request body reader overran its buffer")
                       : got.error();
      return CURL_READFUNC_ABORT;
    }
    t->sent += *got;
    return *got;
  }
  size_t len = std::min(size * n, t->body.size());
  std::memcpy(buffer, t->body.data(), len);
  t->body.remove_prefix(len);
  return len;
}

// libcurl sends a request again on a fresh connection when a reused one closes without an answer.
// That is safe only for idempotent methods: a POST the server may already have acted on would
// otherwise create its document or folder twice. A body has to be rewound first, and refusing
// the rewind refuses the repeat.
int onRewind(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->may_resend || offset != 0 || origin != SEEK_SET) {
    t->resend_refused = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body = t->full_body;
  t->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// Runs once the connection is made and just before each request goes out on it, a repeat
// included. A request without a body needs no rewind, so this is where its repeat is refused.
// The process's connection check runs here too, before a byte of the request is sent.
int onPrereq(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts > 1 && !t->may_resend) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  auto checked = base::CheckConnected(base::ConnectedEnds{.host = t->host,
                                                          .local_ip = local_ip,
                                                          .local_port = static_cast<std::uint16_t>(local_port),
                                                          .remote_ip = remote_ip,
                                                          .remote_port = static_cast<std::uint16_t>(remote_port)});
  if (!checked) {
    t->failure = checked.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Methods that mean the same when received twice (RFC 9110), and so may be repeated.
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

std::string headerValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The start of every error text of a call: method and redacted address.
std::string errorPrefix(const HTTPRequest& request) {
  return request.Method + " " + base::Redacted(request.URL) + ": ";
}

// Checks the request and builds its header list; nothing is sent when this fails.
base::Result<Slist> prepare(const HTTPRequest& request, const std::string& prefix) {
  if (!isToken(request.Method)) return base::Fail("invalid HTTP method \"" + request.Method + "\"");
  if (hasControl(request.URL)) return base::Fail(prefix + "control character in address");
  auto url = base::ParseURL(request.URL);
  if (!url || url->scheme.empty()) return base::Fail(prefix + "not an absolute address");
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail(prefix + "unsupported scheme \"" + url->scheme + "\" (only http and https)");
  }
  if (url->Hostname().empty()) return base::Fail(prefix + "no host in address");

  Slist headers;
  for (const auto& [name, value] : request.Headers) {
    if (!isToken(name)) return base::Fail(prefix + "invalid header name \"" + name + "\"");
    if (hasControl(value)) return base::Fail(prefix + "control character in the value of header \"" + name + "\"");
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl would otherwise wait for "100 Continue" before sending larger bodies, and label a body
  // it was given no type for as a form.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  bool typed = false;
  for (const auto& h : request.Headers) typed = typed || ::strcasecmp(h.first.c_str(), "Content-Type") == 0;
  if (!typed) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  if (!headers) return base::Fail(prefix + "out of memory");
  return headers;
}

// How a transfer ended: libcurl's result (none when the call's context ended first) and text.
struct Outcome {
  std::optional<CURLcode> result;
  std::string message;
  // Finished as a whole, or stopped on purpose by a callback.
  bool complete() const { return result && *result == CURLE_OK; }
};

// Runs one transfer on a pooled slot until it ends or `call` ends.
Outcome run(const base::Context& call, const HTTPRequest& request, const curl_slist* headers,
            const HTTPClientOptions& options, Transfer& transfer) {
  Slot slot = pool().Take();
  if (slot.multi == nullptr || slot.easy == nullptr) {
    SlotPool::destroy(slot);
    return Outcome{CURLE_FAILED_INIT, "cannot set up the HTTP client"};
  }
  CURL* easy = slot.easy;
  transfer.easy = easy;
  transfer.method = request.Method;
  if (auto url = base::ParseURL(request.URL)) transfer.host = url->Hostname();
  curl_easy_reset(easy);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A name lookup runs on a thread of libcurl's that cannot be interrupted; without this, ending
  // a call during a lookup waits for the resolver's own time-out (seconds) before returning.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.CAFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.CAFile.c_str());
  // The answer of a proxy's CONNECT is not the server's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  transfer.may_resend = isIdempotent(request.Method);
  if (request.Method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" || !request.Body.empty() || request.BodyReader.Read) {
    transfer.body = transfer.full_body = request.Body;
    std::uint64_t length = request.Body.size();
    if (request.BodyReader.Read) {
      transfer.reader = &request.BodyReader;
      length = request.BodyReader.Size;
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onSend);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onRewind);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = slot.multi;
  curl_multi_add_handle(slot.multi, easy);
  Outcome out;
  {
    auto registration = call.OnDone([waker] { waker->Wake(); });
    while (!call.Done()) {
      int running = 0;
      if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
        out.result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) out.result = msg->data.result;
      }
      if (out.result || running == 0) break;
      curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    }
    waker->Detach();
  }
  if (!out.result && !call.Done()) out.result = CURLE_FAILED_INIT;
  if (transfer.status == 0) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.status = static_cast<int>(status);
  }
  if (out.result && *out.result == CURLE_WRITE_ERROR && transfer.stopped && !transfer.failure) out.result = CURLE_OK;
  if (out.result && *out.result != CURLE_OK) out.message = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(*out.result);
  // Removing an unfinished transfer closes its connection, so a cancelled call leaves nothing
  // behind; with the quick exit above, a lookup still under way is left to finish on its own.
  curl_multi_remove_handle(slot.multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  transfer.easy = nullptr;
  pool().Give(slot);
  return out;
}

std::string millis(base::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The error of a transfer that did not complete. `expired` is why the call's own limit ended it,
// when one did.
base::Error failure(const std::string& prefix, const base::Context& ctx, const base::Context& call, const Outcome& out,
                    const Transfer& t, const std::optional<std::string>& expired) {
  if (t.failure) return base::Error::Wrap(prefix, *t.failure);
  if (!out.complete() && call.Done()) {
    if (auto err = ctx.Err()) return base::Error::Wrap(prefix, *err);
    if (expired) return base::Error::Wrap(prefix, base::Error::WrapAs(*expired, base::DeadlineExceeded()));
  }
  if (t.resend_refused) {
    return base::Error(prefix + "connection closed before an answer; not sent again, as " + std::string(t.method) +
                       " is not idempotent");
  }
  return base::Error(prefix + (out.message.empty() ? "transfer failed" : out.message));
}

// A file written beside its target and renamed over it only when complete.
class PartFile {
 public:
  ~PartFile() { Discard(); }

  base::Result<void> Open(const std::filesystem::path& target, unsigned mode) {
    target_ = target;
    std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..")
      return base::Fail("download target \"" + target.string() + "\" is not a file");
    std::filesystem::path dir = target.parent_path();
    std::string templ = (dir / ("." + name + ".part-XXXXXX")).string();
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "create", templ));
    fd_ = fd;
    temp_ = templ;
    if (::fchmod(fd_, mode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", temp_));
    return {};
  }

  base::Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write", temp_));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Flushes the file, renames it into place and flushes the folder so the rename survives a crash.
  base::Result<void> Commit() {
    if (::fsync(fd_) != 0) return base::Fail(base::Error::FromErrno(errno, "sync", temp_));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", temp_));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "rename", target_.string()));
    }
    temp_.clear();
    std::filesystem::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return base::Fail(base::Error::FromErrno(errno, "open", dir.string()));
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0) return base::Fail(base::Error::FromErrno(err, "sync", dir.string()));
    return {};
  }

  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::filesystem::path target_;
  std::string temp_;  // "" once renamed or removed
  int fd_ = -1;
};

}  // namespace

base::Result<HTTPBodyReader> FileBody(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
  // Shared by the reader's copies; closed with the last of them.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path.string()));
  if (!S_ISREG(st.st_mode)) return base::Fail("request body \"" + path.string() + "\" is not a regular file");
  HTTPBodyReader reader;
  reader.Size = static_cast<std::uint64_t>(st.st_size);
  reader.Read = [file, name = path.string()](std::uint64_t offset, char* buf,
                                             std::size_t n) -> base::Result<std::size_t> {
    for (;;) {
      ssize_t got = ::pread(*file, buf, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::Fail(base::Error::FromErrno(errno, "read", name));
      return static_cast<std::size_t>(got);
    }
  };
  return reader;
}

const base::Error& TooLarge() {
  static const base::Error e("answer too large");
  return e;
}

std::string HTTPResponse::Header(std::string_view name) const { return headerValue(Headers, name); }

std::string DownloadResult::Header(std::string_view name) const { return headerValue(Headers, name); }

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request) const {
  const std::string prefix = errorPrefix(request);
  auto headers = prepare(request, prefix);
  if (!headers) return base::Fail(headers.error());

  CallContext call_context(ctx, *clock_, timeout_);
  const base::Context& call = call_context.Get();

  HTTPResponse response;
  Transfer transfer;
  transfer.on_data = [&response, max = request.MaxBody](Transfer&, std::string_view data) {
    size_t room = max - response.Body.size();
    if (data.size() > room) {
      response.Body.append(data.substr(0, room));
      response.Truncated = true;
      return false;  // the body read so far is the answer
    }
    response.Body.append(data);
    return true;
  };
  Outcome out = run(call, request, headers->get(), options_, transfer);
  if (!out.complete()) {
    std::optional<std::string> expired;
    if (call.Done() && !ctx.Done()) expired = "time-out of " + millis(timeout_) + " exceeded";
    return base::Fail(failure(prefix, ctx, call, out, transfer, expired));
  }
  response.StatusCode = transfer.status;
  response.Headers = std::move(transfer.headers);
  return response;
}

base::Result<void> HTTPClient::Stream(const base::Context& ctx, const HTTPRequest& request,
                                      const StreamHandler& handler) const {
  const std::string prefix = errorPrefix(request);
  auto headers = prepare(request, prefix);
  if (!headers) return base::Fail(headers.error());

  CallContext call_context(ctx, *clock_, base::Duration::zero());
  const base::Context& call = call_context.Get();
  std::function<void()>& cancel = call_context.Cancel();
  Watchdog watchdog(*clock_, cancel);
  const std::string no_answer = "no answer within " + millis(handler.ConnectTimeout);
  const std::string idle = "nothing received for " + millis(handler.IdleTimeout);

  Transfer transfer;
  transfer.on_headers = [&](Transfer& t) {
    watchdog.Arm(handler.IdleTimeout, idle);
    return !handler.OnHeaders || handler.OnHeaders(t.status, t.headers);
  };
  transfer.on_data = [&](Transfer&, std::string_view data) {
    watchdog.Arm(handler.IdleTimeout, idle);
    return !handler.OnData || handler.OnData(data);
  };
  watchdog.Arm(handler.ConnectTimeout, no_answer);
  Outcome out = run(call, request, headers->get(), options_, transfer);
  auto expired = watchdog.Expired();
  watchdog.Arm(base::Duration::zero(), "");
  if (!out.complete()) return base::Fail(failure(prefix, ctx, call, out, transfer, expired));
  return {};
}

base::Result<DownloadResult> HTTPClient::Download(const base::Context& ctx, const HTTPRequest& request,
                                                  const DownloadTarget& target) const {
  const std::string prefix = errorPrefix(request);
  auto headers = prepare(request, prefix);
  if (!headers) return base::Fail(headers.error());
  if (target.Path.empty()) return base::Fail(prefix + "no download target");

  CallContext call_context(ctx, *clock_, timeout_);
  const base::Context& call = call_context.Get();

  DownloadResult result;
  PartFile file;
  bool saving = false;
  std::optional<std::uint64_t> total;
  const std::string too_large = "answer larger than " + std::to_string(target.MaxBytes) + " bytes";
  Transfer transfer;
  transfer.on_headers = [&](Transfer& t) {
    if (t.status < 200 || t.status > 299) return false;  // only a 2xx body is wanted
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (total && *total > target.MaxBytes) {
      t.failure = base::Error::WrapAs(too_large, TooLarge());
      return false;
    }
    if (target.OnHeaders && !target.OnHeaders(t.status, t.headers)) return false;
    if (auto r = file.Open(target.Path, target.Mode); !r) {
      t.failure = r.error();
      return false;
    }
    saving = true;
    return true;
  };
  transfer.on_data = [&](Transfer& t, std::string_view data) {
    if (!saving) return false;
    if (data.size() > target.MaxBytes - result.Bytes) {
      t.failure = base::Error::WrapAs(too_large, TooLarge());
      return false;
    }
    if (auto r = file.Write(data); !r) {
      t.failure = r.error();
      return false;
    }
    result.Bytes += data.size();
    if (target.Progress) target.Progress(result.Bytes, total);
    return true;
  };
  Outcome out = run(call, request, headers->get(), options_, transfer);
  if (!out.complete() || transfer.failure) {
    std::optional<std::string> expired;
    if (call.Done() && !ctx.Done()) expired = "time-out of " + millis(timeout_) + " exceeded";
    return base::Fail(failure(prefix, ctx, call, out, transfer, expired));
  }
  result.StatusCode = transfer.status;
  result.Headers = std::move(transfer.headers);
  if (saving) {
    // The whole body arrived (libcurl checks it against a stated length): only now is it kept.
    if (auto r = file.Commit(); !r) return base::Fail(base::Error::Wrap(prefix, r.error()));
    result.Saved = true;
  }
  return result;
}

}  // namespace sablekit::session
