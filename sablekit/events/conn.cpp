#include "sablekit/events/conn.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>

#include "sablekit/base/url.h"
#include "sablekit/events/wire_internal.h"

namespace sablekit::events {

using base::Json;
using namespace std::chrono_literals;

namespace {

constexpr int kCloseNormal = 1000;
constexpr int kCloseGoingAway = 1001;
constexpr int kCloseBadToken = 4401;
constexpr std::size_t kWriteStep = 65536;  // each this many bytes of a frame add a second to its limit

// The error with its "token=" value masked, still recognisable by Is/As.
base::Error masked(const base::Error& e) {
  std::string text = Redact(e.Message());
  return text == e.Message() ? e : base::Error::WrapAs(std::move(text), e);
}

// Local time as "2006-01-02T15:04:05Z07:00".
std::string localTime(base::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

int closeCodeOf(const base::Error& e) {
  const CloseStatus* s = e.As<CloseStatus>();
  return s ? s->Code : 0;
}

}  // namespace

const base::Error& NotConnected() {
  static const base::Error e("events: not connected");
  return e;
}

const base::Error& Forbidden() {
  static const base::Error e("events: forbidden");
  return e;
}

// ---- text helpers ----

std::string Redact(std::string_view text) {
  constexpr std::string_view kKey = "token=";
  std::string out;
  for (;;) {
    auto at = text.find(kKey);
    if (at == std::string_view::npos) return out.append(text);
    auto start = at + kKey.size();
    auto end = text.find_first_of("&\" ", start);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(0, start)).append("…");
    text.remove_prefix(end);
  }
}

std::pair<std::string, std::string> SplitToken(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u) return {url, ""};
  std::optional<std::string> token;
  std::vector<std::pair<std::string, std::string>> rest;
  for (auto& [key, value] : u->Query()) {
    if (key != "token") {
      rest.emplace_back(key, value);
    } else if (!token) {
      token = value;
    }
  }
  if (!token) return {url, ""};
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [key, value] : rest) {
    if (!query.empty()) query += "&";
    query += base::QueryEscape(key) + "=" + base::QueryEscape(value);
  }
  u->raw_query = query;
  u->force_query = false;
  return {u->String(), *token};
}

base::Result<Incoming> DecodeIncoming(std::string_view frame) {
  Incoming in;
  if (frame == "pong") {
    in.kind = Incoming::Kind::Pong;
    return in;
  }
  constexpr const char* kPrefix = "events: bad message from the server: ";
  auto parsed = base::ParseJson(frame);
  if (!parsed) return base::Wrap(kPrefix, parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail(std::string(kPrefix) + "not a JSON object");
  auto wrongType = [&](const char* member) {
    return base::Fail(std::string(kPrefix) + "\"" + member + "\" has the wrong type");
  };
  const Json* id = base::Member(j, "id");
  const Json* ok = base::Member(j, "ok");
  const Json* error = base::Member(j, "error");
  const Json* delivered = base::Member(j, "delivered");
  const Json* topic = base::Member(j, "topic");
  if (id && !id->is_number_integer()) return wrongType("id");
  if (ok && !ok->is_boolean()) return wrongType("ok");
  if (error && !error->is_string()) return wrongType("error");
  if (delivered && !delivered->is_number_integer()) return wrongType("delivered");
  if (topic && !topic->is_string()) return wrongType("topic");
  if (id) {
    in.kind = Incoming::Kind::Ack;
    in.id = id->get<std::int64_t>();
    if (ok) in.ack.Ok = ok->get<bool>();
    if (error) in.ack.Error = error->get<std::string>();
    if (delivered) in.ack.Delivered = delivered->get<std::int64_t>();
    return in;
  }
  if (topic) {
    in.kind = Incoming::Kind::TopicMessage;
    in.topic = topic->get<std::string>();
    auto m = j.find("message");
    in.message = m == j.end() ? "null" : base::Marshal(*m);
  }
  return in;
}

bool ClockSkewed(const base::Error& err) {
  const CertificateError* c = err.As<CertificateError>();
  return c && (c->VerifyResult == X509_V_ERR_CERT_HAS_EXPIRED || c->VerifyResult == X509_V_ERR_CERT_NOT_YET_VALID);
}

// ---- the connection ----

// A one-slot queue for the acknowledgement of one request.
struct Conn::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Ack> ack;  // guarded by mu
  bool closed = false;     // guarded by mu; the socket went away

  void Put(Ack a) {
    std::lock_guard lock(mu);
    if (!ack && !closed) ack = std::move(a);
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

// What wakes the loop of one attempt.
struct Conn::Signals {
  std::mutex mu;
  std::condition_variable cv;
  base::MonoTime last_frame;          // guarded by mu
  bool ping_due = false;              // guarded by mu
  bool silence_check = false;         // guarded by mu
  bool ended = false;                 // guarded by mu; the attempt's context ended
  std::optional<base::Error> reader;  // guarded by mu; why the reader stopped

  void Raise(bool Signals::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

struct Conn::Task {
  std::jthread thread;
  std::atomic<bool> done{false};
};

Conn::Conn(Options options)
    : options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : base::RealClock()),
      log_(options_.Log ? *options_.Log : log::Default()) {
  auto [life, end] = base::WithCancel(base::Context::Background());
  life_ = life;
  end_life_ = end;
}

std::unique_ptr<Conn> New(Options options) { return std::make_unique<Conn>(std::move(options)); }

Conn::~Conn() {
  end_life_();
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void Conn::Run(const base::Context& ctx) {
  base::Duration backoff = 1s;
  bool previous_ready = true;  // the first failure is logged
  bool previous_immediate = false;
  while (!ctx.Done()) {
    const base::MonoTime start = clock_.Monotonic();
    std::int64_t ready_before;
    {
      std::lock_guard lock(mu_);
      ready_before = ready_;
    }
    AttemptEnd end = session(ctx);
    if (ctx.Done()) return;

    bool became_ready;
    {
      std::lock_guard lock(mu_);
      became_ready = ready_ > ready_before;
    }
    if (!became_ready) {
      // One warning per unbroken row of failures; the callback hears of every one.
      if (previous_ready) {
        std::string text = end.error.Message();
        if (ClockSkewed(end.error)) {
          text += " (this computer's clock is wrong: it is " + localTime(clock_.Now()) + " here)";
        }
        logger().Warn("events connect failed; retrying", {{"error", text}});
      }
      if (options_.OnConnectFailed) options_.OnConnectFailed(end.error);
    }
    previous_ready = became_ready;

    if (clock_.Since(start) > timings_.stable) backoff = 1s;
    base::Duration wait;
    if (end.close_code == kCloseBadToken && !previous_immediate) {
      // The token ran out: dial again at once, which renews it. A second refusal in a row backs off.
      wait = base::Duration::zero();
      previous_immediate = true;
    } else {
      wait = backoff;
      backoff = std::min<base::Duration>(backoff * 2, timings_.backoff_max);
      previous_immediate = false;
    }
    logger().Debug("events reconnecting", {{"in", wait}, {"error", end.error}});
    clock_.Sleep(ctx, wait);
  }
}

Conn::AttemptEnd Conn::session(const base::Context& ctx) {
  std::shared_ptr<Wire> wire;
  {
    auto [open_ctx, cancel_open] = base::WithTimeout(ctx, clock_, timings_.open);
    base::Result<std::string> url =
        options_.Dial ? options_.Dial(open_ctx) : base::Result<std::string>(base::Fail("events: no Dial callback"));
    if (!url) {
      cancel_open();
      return {masked(url.error())};
    }
    auto [address, token] = SplitToken(*url);
    if (token.empty() && options_.Token) token = options_.Token();
    auto opened = Wire::Open(
        open_ctx,
        WireOptions{
            .URL = address,
            .Token = token,
            .UserAgent = options_.UserAgent,
            .CAFile = options_.CAFile,
            .ReadLimit = static_cast<std::uint64_t>(options_.ReadLimit > 0 ? options_.ReadLimit : kDefaultReadLimit),
        });
    cancel_open();
    if (!opened) return {masked(opened.error())};
    wire = std::move(*opened);
  }

  auto signals = std::make_shared<Signals>();
  signals->last_frame = clock_.Monotonic();
  std::jthread reader([this, wire, signals] { read(wire, signals); });

  // Ends the attempt: forgets the socket, closes it (with a close frame when code is set),
  // and waits for the reader.
  auto finish = [&](base::Error error, int code) -> AttemptEnd {
    drop(wire);
    if (code != 0) {
      close(wire, code);
    } else {
      wire->Abort();
    }
    reader.join();
    // A write that failed because the server had just closed the socket says less than the
    // server's close code, which decides how soon to dial again (4401).
    int server_code = closeCodeOf(error);
    if (server_code == 0) {
      std::lock_guard lock(signals->mu);
      if (signals->reader) server_code = closeCodeOf(*signals->reader);
    }
    return {masked(error), server_code};
  };
  auto readerError = [&]() -> std::optional<base::Error> {
    std::lock_guard lock(signals->mu);
    return signals->reader;
  };

  std::set<std::string> topics;
  {
    std::lock_guard lock(mu_);
    current_ = wire;
    topics = topics_;
  }
  if (!topics.empty()) {
    auto acked = request(ctx, wire, [&](std::int64_t id) { return base::Marshal(Json{{"id", id}, {"sub", topics}}); });
    if (!acked) {
      // A socket the server closed (4401, say) fails the request as "not connected"; the
      // server's reason is the better account of the attempt.
      std::optional<base::Error> why = readerError();
      if (why && acked.error().Is(NotConnected())) return finish(*why, 0);
      return finish(acked.error(), kCloseGoingAway);
    }
  }
  // The keep-alive runs from the moment the socket is ready, before anyone hears of it.
  auto arm = [&](base::Duration d, bool Signals::*flag) {
    return clock_.AfterFunc(d, [signals, flag] { signals->Raise(flag); });
  };
  std::shared_ptr<base::Timer> ping_timer = arm(timings_.ping, &Signals::ping_due);
  std::shared_ptr<base::Timer> silence_timer = arm(timings_.dead, &Signals::silence_check);
  {
    std::lock_guard lock(mu_);
    ++ready_;
  }
  if (options_.OnConnect) options_.OnConnect();
  auto ended = ctx.OnDone([signals] { signals->Raise(&Signals::ended); });

  base::Error error("events: attempt ended");
  int close_code = 0;
  std::unique_lock lock(signals->mu);
  for (;;) {
    signals->cv.wait(lock,
                     [&] { return signals->reader || signals->ended || signals->ping_due || signals->silence_check; });
    if (signals->ended) {
      error = ctx.Err().value_or(base::Canceled());
      close_code = kCloseNormal;
      break;
    }
    if (signals->reader) {
      error = *signals->reader;
      break;
    }
    if (signals->silence_check) {
      signals->silence_check = false;
      base::Duration quiet = clock_.Since(signals->last_frame);
      if (quiet >= timings_.dead) {
        error = base::Error("events: no answer from the server");
        close_code = kCloseGoingAway;
        break;
      }
      silence_timer = arm(timings_.dead - quiet, &Signals::silence_check);
    }
    if (signals->ping_due) {
      signals->ping_due = false;
      lock.unlock();
      auto sent = write(ctx, wire, "ping");
      lock.lock();
      if (!sent) {
        error = ctx.Done() ? ctx.Err().value_or(base::Canceled()) : sent.error();
        break;
      }
      ping_timer = arm(timings_.ping, &Signals::ping_due);
    }
  }
  lock.unlock();
  ping_timer->Stop();
  silence_timer->Stop();

  drop(wire);
  if (options_.OnDisconnect) options_.OnDisconnect(masked(error));
  return finish(error, close_code);
}

void Conn::read(const std::shared_ptr<Wire>& wire, const std::shared_ptr<Signals>& signals) {
  auto stop = [&](base::Error e) {
    // Requests waiting on this socket learn at once that no acknowledgement will come.
    drop(wire);
    std::lock_guard lock(signals->mu);
    signals->reader = std::move(e);
    signals->cv.notify_all();
  };
  for (;;) {
    auto frame = wire->Read();
    if (!frame) return stop(frame.error());
    {
      std::lock_guard lock(signals->mu);
      signals->last_frame = clock_.Monotonic();
    }
    auto in = DecodeIncoming(*frame);
    if (!in) {
      // One bad frame says nothing about the next: dropping the socket would lose the requests
      // sent while it reconnects. Logged once, so a stream of them cannot flood the log.
      if (!ignored_logged_.exchange(true)) logger().Warn("events message ignored", {{"error", in.error()}});
      continue;
    }
    switch (in->kind) {
      case Incoming::Kind::Ack: {
        std::shared_ptr<Slot> slot;
        {
          std::lock_guard lock(mu_);
          if (auto it = pending_.find(in->id); it != pending_.end()) {
            slot = it->second;
            pending_.erase(it);
          }
        }
        if (slot) slot->Put(in->ack);
        break;
      }
      case Incoming::Kind::TopicMessage:
        if (options_.OnMessage) options_.OnMessage(in->topic, in->message);
        break;
      case Incoming::Kind::Pong:
      case Incoming::Kind::Other:
        break;
    }
  }
}

base::Result<Ack> Conn::request(const base::Context& ctx, const std::shared_ptr<Wire>& wire,
                                const std::function<std::string(std::int64_t id)>& frame) {
  const std::int64_t id = ++next_id_;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    if (!wire || current_ != wire) return base::Fail(NotConnected());
    pending_[id] = slot;
  }
  struct Unregister {
    Conn* conn;
    std::int64_t id;
    std::shared_ptr<Slot> slot;
    ~Unregister() {
      std::lock_guard lock(conn->mu_);
      if (auto it = conn->pending_.find(id); it != conn->pending_.end() && it->second == slot) conn->pending_.erase(it);
    }
  } unregister{this, id, slot};

  // Not bound to the caller's context: a frame cut off half-way would end the connection for
  // everyone. The attempt ending cuts it off instead.
  if (auto sent = write(base::Context::Background(), wire, frame(id)); !sent) return base::Fail(sent.error());

  auto [ack_ctx, cancel] = base::WithTimeout(ctx, clock_, timings_.ack);
  auto wake = ack_ctx.OnDone([slot] { slot->Wake(); });  // declared before the lock: released after it
  std::optional<Ack> ack;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->ack || slot->closed || ack_ctx.Done(); });
    ack = slot->ack;
  }
  cancel();
  if (!ack) {
    if (ack_ctx.Done() && !slot->closed) return base::Fail(*ack_ctx.Err());
    return base::Fail(NotConnected());
  }
  if (ack->Error == "forbidden") return base::Fail(Forbidden());
  if (!ack->Error.empty()) return base::Fail("events: " + ack->Error);
  return *ack;
}

base::Result<void> Conn::write(const base::Context& ctx, const std::shared_ptr<Wire>& wire, std::string_view frame) {
  // A peer that stops reading must not hold a writer for ever: 10 s, plus 1 s per 64 KiB.
  const base::Duration limit = timings_.ack + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(
                                                  static_cast<double>(frame.size()) / static_cast<double>(kWriteStep)));
  std::lock_guard lock(write_mu_);
  auto [write_ctx, cancel] = base::WithTimeout(ctx, clock_, limit);
  auto sent = wire->Write(write_ctx, frame);
  bool timed_out = write_ctx.Done() && !ctx.Done();
  cancel();
  if (!sent && timed_out) {
    return base::Fail("events: write of " + std::to_string(frame.size()) +
                      " bytes timed out; the server is not reading (connection closed)");
  }
  return sent;
}

void Conn::drop(const std::shared_ptr<Wire>& wire) {
  std::lock_guard lock(mu_);
  if (!wire || current_ != wire) return;
  current_.reset();
  for (auto& [id, slot] : pending_) slot->Close();
  pending_.clear();
}

void Conn::close(const std::shared_ptr<Wire>& wire, int code) {
  // A close frame may not overlap a frame being written. A writer that is finishing its frame
  // gets a moment (real time: it bounds shutting down, it is not a protocol timing); one that is
  // stuck is cut off.
  std::unique_lock lock(write_mu_, std::chrono::milliseconds(500));
  if (lock.owns_lock()) {
    wire->Close(code);
  } else {
    wire->Abort();
  }
}

base::Result<int> Conn::publish(const base::Context& ctx, const std::string& topic, std::string message_json) {
  std::shared_ptr<Wire> wire;
  {
    std::lock_guard lock(mu_);
    wire = current_;
  }
  if (!wire) return base::Fail(NotConnected());
  std::string topic_json;
  try {
    topic_json = base::Marshal(Json(topic));
  } catch (const Json::exception& e) {
    return base::Fail(std::string("events: publish: topic: ") + e.what());
  }
  auto ack = request(ctx, wire, [&](std::int64_t id) {
    return "{\"id\":" + std::to_string(id) + ",\"pub\":{\"topic\":" + topic_json + ",\"message\":" + message_json +
           "}}";
  });
  if (!ack) return base::Fail(ack.error());
  return static_cast<int>(ack->Delivered);
}

base::Result<int> Conn::Publish(const base::Context& ctx, const std::string& topic, const Json& message) {
  std::string text;
  try {
    text = base::Marshal(message);
  } catch (const Json::exception& e) {
    return base::Fail(std::string("events: publish: message: ") + e.what());
  }
  return publish(ctx, topic, std::move(text));
}

base::Result<int> Conn::Publish(const base::Context& ctx, const std::string& topic, const RawJSON& message) {
  if (auto parsed = base::ParseJson(message.text); !parsed) {
    return base::Wrap("events: publish: message is not JSON: ", parsed.error());
  }
  return publish(ctx, topic, message.text);
}

void Conn::Subscribe(const std::vector<std::string>& topics) {
  std::vector<std::string> added;
  std::shared_ptr<Wire> wire;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : topics) {
      if (topics_.insert(t).second) added.push_back(t);
    }
    wire = current_;
  }
  if (added.empty() || !wire) return;
  reapTasks();
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(std::move(task));
  }
  // Its own limit, independent of any caller; a failure leaves the topics in the set for the
  // next socket.
  t->thread = std::jthread([this, wire, added, t] {
    auto [ctx, cancel] = base::WithTimeout(life_, clock_, timings_.ack);
    auto acked = request(ctx, wire, [&](std::int64_t id) { return base::Marshal(Json{{"id", id}, {"sub", added}}); });
    cancel();
    if (!acked) logger().Warn("events subscription change failed", {{"error", masked(acked.error())}});
    t->done = true;
  });
}

void Conn::reapTasks() {
  std::vector<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lock(tasks_mu_);
    auto keep = std::partition(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->done; });
    std::move(keep, tasks_.end(), std::back_inserter(finished));
    tasks_.erase(keep, tasks_.end());
  }
  // Destroying them joins threads that have finished their work.
}

}  // namespace sablekit::events
