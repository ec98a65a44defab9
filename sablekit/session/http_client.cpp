#include "sablekit/session/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <functional>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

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

 private:
  static constexpr std::size_t kMaxIdle = 8;
  static void destroy(Slot s) {
    curl_easy_cleanup(s.easy);
    curl_multi_cleanup(s.multi);
  }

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

struct Transfer {
  HTTPResponse response;
  std::size_t max_body = 0;
  std::string_view body;      // what is left to send
  std::string_view full_body;
  bool may_resend = false;    // the method is idempotent
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->max_body - t->response.Body.size();
  if (len > room) {
    t->response.Body.append(data, room);
    t->response.Truncated = true;
    return 0;  // stops the transfer; the body read so far is the answer
  }
  t->response.Body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each answer (an interim 100 included) starts with its status line; keep only the last's headers.
  if (line.starts_with("HTTP/")) {
    t->response.Headers.clear();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  };
  t->response.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return line.size();
}

size_t onSend(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = std::min(size * n, t->body.size());
  std::memcpy(buffer, t->body.data(), len);
  t->body.remove_prefix(len);
  return len;
}

// libcurl sends a request again on a fresh connection when a reused one closes without an answer.
// That is safe only for idempotent methods: a POST the server may already have acted on would
// otherwise create its document or folder twice. Refusing the rewind makes that case an error.
int onRewind(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->may_resend || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t->body = t->full_body;
  return CURL_SEEKFUNC_OK;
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
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// What error texts show of an address: everything before the query and fragment.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& request) const {
  const std::string prefix = request.Method + " " + withoutQuery(request.URL) + ": ";
  if (!isToken(request.Method)) return base::Fail("invalid HTTP method \"" + request.Method + "\"");
  if (hasControl(request.URL)) return base::Fail(prefix + "control character in address");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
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

  auto [call, cancel] = base::WithTimeout(ctx, *clock_, timeout_);
  // Ending the call's context when Do returns also stops its time-out timer.
  struct EndCall {
    std::function<void()>& cancel;
    ~EndCall() { cancel(); }
  } end_call{cancel};
  Transfer transfer;
  transfer.max_body = request.MaxBody;

  Slot slot = pool().Take();
  if (slot.multi == nullptr || slot.easy == nullptr) {
    if (slot.multi != nullptr) curl_multi_cleanup(slot.multi);
    if (slot.easy != nullptr) curl_easy_cleanup(slot.easy);
    return base::Fail(prefix + "cannot set up the HTTP client");
  }
  CURL* easy = slot.easy;
  curl_easy_reset(easy);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  if (request.Method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" || !request.Body.empty()) {
    transfer.body = transfer.full_body = request.Body;
    transfer.may_resend = request.Method == "GET" || request.Method == "PUT" || request.Method == "DELETE";
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onSend);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onRewind);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = slot.multi;
  curl_multi_add_handle(slot.multi, easy);
  std::optional<CURLcode> result;
  {
    auto registration = call.OnDone([waker] { waker->Wake(); });
    while (!call.Done()) {
      int running = 0;
      if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result || running == 0) break;
      curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    }
    waker->Detach();
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection, so a cancelled call leaves nothing behind.
  curl_multi_remove_handle(slot.multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  pool().Give(slot);

  if (!result && !call.Done()) result = CURLE_FAILED_INIT;
  bool complete = result && (*result == CURLE_OK || (*result == CURLE_WRITE_ERROR && transfer.response.Truncated));
  if (!complete && call.Done()) {
    if (auto err = ctx.Err()) return base::Wrap(prefix, *err);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    return base::Wrap(prefix, base::Error::WrapAs("time-out of " + std::to_string(ms) + " ms exceeded",
                                                  base::DeadlineExceeded()));
  }
  if (!complete) return base::Fail(prefix + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(*result)));
  transfer.response.StatusCode = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace sablekit::session
