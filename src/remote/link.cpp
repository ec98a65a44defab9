/*
 * Keeps one pairing connected to its events service. run renews the credentials when needed, then
 * uses a socket (runSocket) or an event stream (runSSE). Each transport starts keepFresh on a side
 * task through go, which renews the credentials on a fixed schedule. setStatus records and logs
 * each change of state, and hello and event publish through send. creds, conn, restream and status
 * are shared across these threads under r_.mu_. The destructor cancels ctx_ and joins run and
 * every side task.
 */
#include <chrono>
#include <cstdio>

#include "sablekit/sse/events_socket.h"
#include "sablekit/sse/stream.h"
#include "src/remote/link_internal.h"

namespace quillpost::remote {

namespace {

// True only for an API error with HTTP status 401, which the callers treat as an expired pairing.
bool is401(const base::Error& err) {
  const auto* api = err.As<pairing::APIError>();
  return api != nullptr && api->Status == 401;
}

// Encodes a value; nullopt when it cannot be (invalid UTF-8 in a text, say).
template <class J>
std::optional<std::string> encode(const J& value) {
  // Marshal throws on values it cannot encode; the exception becomes nullopt.
  try {
    return base::Marshal(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Link::Link(Remote& r, pairing::Client client_, pairing::Credentials creds_, std::string code_, Record rec_,
           remote::Status status_)
    : rec(std::move(rec_)),
      client(std::move(client_)),
      code(std::move(code_)),
      creds(std::move(creds_)),
      status(std::move(status_)),
      r_(r) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Link::~Link() {
  // Cancelling first makes run and the side tasks see ctx_ ended and return; joining without it
  // could wait on run's loop indefinitely.
  cancel_();
  Join();
}

void Link::Start() {
  // Counted before the thread exists, so running_ never reads zero while the task is about to
  // start.
  running_.fetch_add(1);
  task_ = std::jthread([this] {
    run();
    running_.fetch_sub(1);
  });
}

void Link::Join() {
  if (task_.joinable()) task_.join();
  // Repeats because threads being joined can call go and add new tasks, for example the dial
  // callback on expiry; it stops only when a swap finds the list empty.
  for (;;) {
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& [done, thread] : tasks) thread.join();
  }
}

void Link::go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.fetch_add(1);
  // Declared before the lock, so these finished threads are joined after the lock is released.
  std::vector<std::jthread> finished;
  std::lock_guard lock(tasks_mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // done is set just after fn returns, so joining such a thread does not wait on its work.
    if (it->first->load()) {
      finished.push_back(std::move(it->second));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.emplace_back(done, std::jthread([this, done, fn = std::move(fn)] {
                        fn();
                        done->store(true);
                        running_.fetch_sub(1);
                      }));
  // finished threads are joined here, after their work ended, when the vector goes away.
}

std::string Link::requestTopic() const {
  std::lock_guard lock(r_.mu_);
  return creds.RequestTopic();
}

std::string Link::expiredMessage() const {
  return browser() ? "Pairing expired. Click Connect scanner in Vantorium to pair again."
                   : "Pairing expired. Open the scanner on the remote desktop to pair again.";
}

// 0 without a DataPort function; helloData then leaves out the data entry.
int Link::dataPort() const { return r_.DataPort ? r_.DataPort() : 0; }

void Link::run() {
  // A non-empty code means the credentials were just issued, so the first pass skips the renewal.
  bool fresh = !code.empty();
  sse::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(30));
  auto& clock = r_.clock();
  while (!ctx_.Done()) {
    if (!fresh) {
      if (auto ok = renew(ctx_); !ok) {
        if (ctx_.Done()) return;
        // An expired pairing sets the error status, tells the Remote and ends the link for good.
        if (is401(ok.error())) {
          setStatus(ctx_, kError, expiredMessage());
          r_.expired(rec.ID);
          return;
        }
        r_.renewFailed(*this, "pairing renew failed", ok.error());
        // Sleep returns false when ctx_ ends, which ends run.
        if (!clock.Sleep(ctx_, backoff.Next())) return;
        continue;
      }
    }
    bool socket;
    {
      std::lock_guard lock(r_.mu_);
      socket = creds.WS.has_value();
    }
    // run ends when the socket's Run returns; reconnects happen inside it, through Dial.
    if (socket) {
      runSocket(ctx_);
      return;
    }
    auto started = clock.Monotonic();
    runSSE(ctx_);
    if (ctx_.Done()) return;
    // A topic change cut the stream on purpose right after a renewal, so it reconnects at once
    // without renewing again.
    if (restreamed_.exchange(false)) {
      fresh = true;
      continue;
    }
    // A stream that lived over 60 s resets the backoff, so its next retry waits 1 s again instead
    // of up to 30 s.
    if (clock.Since(started) > std::chrono::seconds(60)) backoff.Reset();
    if (!clock.Sleep(ctx_, backoff.Next())) return;
    fresh = false;
  }
}

base::Result<void> Link::renew(const base::Context& ctx) {
  // The token goes only to a server that is still ours to trust.
  if (auto ok = r_.trustLoopback(rec.Host); !ok) return ok;
  std::string token;
  {
    std::lock_guard lock(r_.mu_);
    token = creds.AgentToken;
  }
  auto fresh = client.Renew(ctx, token, true);
  if (!fresh) return base::Fail(fresh.error());
  // The renewed credentials must pass the same host checks as the first ones before any of them is
  // used.
  if (auto ok = CheckCredentials(*fresh, r_.AllowedHosts); !ok) return ok;
  if (auto ok = r_.trustLoopback("", &*fresh); !ok) return ok;
  std::string moved;  // the new request topic when the renewal changed it
  std::shared_ptr<events::Conn> socket;
  std::function<void()> restart;
  {
    std::lock_guard lock(r_.mu_);
    if (!fresh->Topic.empty() && fresh->Topic != creds.Topic) {
      moved = fresh->RequestTopic();
      // The socket and restart function are taken under the lock and used only after it is
      // released.
      socket = conn;
      restart = restream;
    }
    creds.EventsURL = fresh->EventsURL;
    creds.WS = fresh->WS;
    if (!fresh->Topic.empty()) creds.Topic = fresh->Topic;
    // An empty token or no Publish in the renewal keeps the current one and its expiry.
    if (!fresh->AgentToken.empty()) {
      creds.AgentToken = fresh->AgentToken;
      creds.AgentExp = fresh->AgentExp;
    }
    if (fresh->Publish) {
      creds.Publish = fresh->Publish;
      creds.PublishExp = fresh->PublishExp;
    }
  }
  r_.renewWorked(*this);
  // Saved only when the agent token changed.
  if (!fresh->AgentToken.empty()) r_.save();
  if (!moved.empty()) {
    // The peer now sends on the new topic. A socket adds it to its subscriptions (at once, or on
    // the socket it is dialling); an event stream is bound to its URL and must reconnect.
    r_.logger().Info("pairing topic changed; resubscribing", {{"host", rec.Host}});
    if (socket) {
      socket->Subscribe({moved});
    } else if (restart) {
      // Set before restart cancels the stream, so run finds the flag when runSSE returns.
      restreamed_.store(true);
      restart();
    }
  }
  return {};
}

void Link::keepFresh(const base::Context& ctx, base::MonoTime from) {
  auto& clock = r_.clock();
  // Due every kRefreshEvery from the transport's start, however late this task began to run.
  for (auto due = from + kRefreshEvery; clock.Sleep(ctx, due - clock.Monotonic()); due += kRefreshEvery) {
    // A failed renewal is reported but the loop goes on; it ends only when Sleep returns false.
    if (auto ok = renew(ctx); !ok && !ctx.Done()) r_.renewFailed(*this, "pairing token refresh failed", ok.error());
  }
}

void Link::runSocket(const base::Context& ctx) {
  // tctx spans this one transport: cancelling it ends keepFresh and the connection.
  auto [tctx, tcancel] = base::WithCancel(ctx);
  // Shared because Dial is copied into the options; only the first dial uses the credentials as
  // they are.
  auto first = std::make_shared<std::atomic<bool>>(true);
  events::Options o;
  o.Dial = [this, first, tctx, tcancel](const base::Context& dctx) -> base::Result<std::string> {
    if (!first->exchange(false)) {
      if (auto ok = renew(dctx); !ok) {
        if (is401(ok.error())) {
          setStatus(tctx, kError, expiredMessage());
          // Cancelling tctx ends this transport; the Remote is told of the expiry from a side task
          // rather than inside the dial callback.
          tcancel();
          go([this] { r_.expired(rec.ID); });
        } else if (!dctx.Done()) {
          r_.renewFailed(*this, "pairing renew failed", ok.error());
        }
        return base::Fail(ok.error());
      }
    }
    std::lock_guard lock(r_.mu_);
    if (!creds.WS) return base::Fail("the Vantorium server has no events Worker");
    return creds.WS->URL;
  };
  o.Token = [this] {
    std::lock_guard lock(r_.mu_);
    return creds.WS ? creds.WS->Token : std::string();
  };
  o.OnMessage = [this, tctx](const std::string& topic, const std::string& message) { dispatch(tctx, topic, message); };
  o.OnConnect = [this, tctx] {
    setStatus(tctx, kConnected, "");
    // Sent from a side task so that the connect callback does not wait up to 10 s on the publish.
    go([this] { hello(); });
  };
  o.OnDisconnect = [this, tctx](const base::Error&) { setStatus(tctx, kConnecting, ""); };
  o.OnConnectFailed = [this, tctx](const base::Error& err) {
    // Only a clock skew is shown as status; other dial failures leave it as it is.
    if (events::ClockSkewed(err)) setStatus(tctx, kConnecting, std::string(kClockText));
  };
  o.Log = r_.logger();
  o.UserAgent = "Quillpost/" + r_.Info.Version;
  o.CAFile = r_.SocketCAFile;
  o.Clock = &r_.clock();
  std::shared_ptr<events::Conn> connection = events::New(std::move(o));
  connection->Subscribe({requestTopic()});
  {
    std::lock_guard lock(r_.mu_);
    // Published under the lock so that send and renew use the socket while it runs.
    conn = connection;
  }
  go([this, tctx, from = r_.clock().Monotonic()] { keepFresh(tctx, from); });
  setStatus(ctx, kConnecting, "");
  connection->Run(tctx);
  {
    std::lock_guard lock(r_.mu_);
    // Cleared so that send falls back to the publishers and hello stops claiming ws.
    conn.reset();
  }
  tcancel();
}

void Link::runSSE(const base::Context& ctx) {
  setStatus(ctx, kConnecting, "");
  auto [tctx, tcancel] = base::WithCancel(ctx);
  go([this, tctx, from = r_.clock().Monotonic()] { keepFresh(tctx, from); });
  std::string url;
  {
    std::lock_guard lock(r_.mu_);
    url = creds.EventsURL;
    // Lets renew cut this stream when the topic changes, since the stream is bound to its URL.
    restream = tcancel;
  }
  sse::StreamOptions options;
  options.clock = &r_.clock();
  options.http = r_.StreamHTTP;
  auto end = sse::Stream(
      tctx, url,
      [&] {
        setStatus(ctx, kConnected, "");
        hello();
      },
      [&](std::string_view data) {
        // Only a JSON object with a string topic and a message is dispatched; anything else is
        // dropped without a log.
        if (!data.starts_with("{")) return;
        auto value = base::ParseJson(data);
        if (!value || !value->is_object()) return;
        const base::Json* topic = base::Member(*value, "topic");
        const base::Json* message = base::Member(*value, "message");
        if (topic == nullptr || !topic->is_string() || message == nullptr) return;
        // The message is passed on as its encoded JSON text, so an object message reaches dispatch
        // as text.
        auto text = encode(*message);
        if (!text) return;
        dispatch(ctx, topic->get<std::string>(), *text);
      },
      options);
  {
    std::lock_guard lock(r_.mu_);
    restream = nullptr;
  }
  // No log when stopping or when a topic change ended the stream on purpose.
  if (!ctx.Done() && !restreamed_.load()) {
    r_.logger().Info("pairing stream ended", {{"error", end ? std::string() : end.error().Message()}});
  }
  tcancel();
}

void Link::setStatus(const base::Context& ctx, std::string_view state, const std::string& error) {
  remote::Status copy;
  std::string previous;
  bool first = false, restored = false;
  base::WallTime down{};
  bool ws;
  auto now = r_.clock().Now();
  bool stopping;
  {
    std::lock_guard lock(r_.mu_);
    // A transport that has ended writes no status, so a late callback cannot overwrite a newer
    // one.
    if (ctx.Done()) return;
    stopping = r_.stopping_;
    previous = status.State;
    status.State = std::string(state);
    status.Error = error;
    status.Since = now;
    copy = status;
    // Example: connected at t0, dropped to connecting at t1 (downSince = t1), connected again at
    // t2: restored, logged with down_ms = t2 - t1.
    if (state == kConnected) {
      first = !wasUp;
      restored = wasUp && downSince != base::WallTime{};
      down = downSince;
      wasUp = true;
      downSince = {};
    } else if (previous == kConnected && state == kConnecting) {
      downSince = now;
    }
    ws = conn != nullptr;
  }
  // Logged only when the state changes; r_.changed still gets every update.
  if (previous != state) {
    const std::string label = browser() ? "browser" : "remote desktop";
    auto log = r_.logger();
    if (state == kConnected && first) {
      log.Notice("paired with a " + label,
                 {{"host", rec.Host}, {"label", rec.Label}, {"org", rec.OrgName}, {"ws", ws}});
    } else if (state == kConnected && restored) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - down).count();
      log.Notice("pairing restored", {{"kind", label}, {"host", rec.Host}, {"down_ms", ms}});
    } else if (state == kConnecting && previous == kConnected && !stopping) {
      log.Warn("pairing connection lost; reconnecting", {{"kind", label}, {"host", rec.Host}});
    } else if (state == kError) {
      log.Warn("pairing failed", {{"kind", label}, {"host", rec.Host}, {"error", error}});
    }
  }
  r_.changed(copy);
}

std::string Link::helloData() {
  base::OrderedJson j;
  j["code"] = code;
  j["platform"] = r_.Info.Platform;
  j["version"] = r_.Info.Version;
  j["name"] = r_.Info.Name;
  // Without an Agent the capabilities are an empty object.
  j["caps"] = r_.Agent != nullptr ? base::OrderedJson(r_.Agent->Capabilities()) : base::OrderedJson::object();
  bool ws;
  {
    std::lock_guard lock(r_.mu_);
    ws = conn != nullptr;
  }
  if (ws) j["ws"] = true;
  if (browser()) {
    // Only browser pairings with a data port above 0 send the port and data token.
    if (int port = dataPort(); port > 0) j["data"] = {{"port", port}, {"token", rec.DataToken}};
  }
  // "{}" when the hello cannot be encoded.
  return encode(j).value_or("{}");
}

void Link::hello() { send("hello", "hello", helloData()); }

void Link::event(const base::Json& value) {
  auto text = encode(value);
  if (!text) return;
  // fetch_add returns the old value, so the first event is "ev-1", the next "ev-2".
  auto n = events_.fetch_add(1) + 1;
  send("ev-" + std::to_string(n), "event", *text);
}

void Link::send(const std::string& id, const std::string& kind, const std::string& data) {
  std::string topic;
  std::shared_ptr<events::Conn> socket;
  std::optional<protocol::PublishInfo> pub;
  {
    std::lock_guard lock(r_.mu_);
    topic = creds.Topic;
    socket = conn;
    pub = creds.Publish;
  }
  // The socket is tried first with a 10 s limit; without a socket, or when that publish fails, an
  // HTTP publisher sends the message.
  if (socket) {
    base::OrderedJson j = protocol::Event{.ID = id, .Seq = 0, .Kind = kind, .File = "", .Data = data, .Stub = false};
    auto [pctx, pcancel] = base::WithTimeout(ctx_, r_.clock(), std::chrono::seconds(10));
    auto sent = socket->Publish(pctx, topic, events::RawJSON{base::Marshal(j)});
    pcancel();
    if (sent) return;
  }
  protocol::Request request;
  request.ID = id;
  request.Pub = pub;
  sse::PublisherOptions options;
  options.ctx = publishers_.Context();
  options.max_inline = kMaxInline;
  options.clock = &r_.clock();
  options.http = r_.StreamHTTP;
  auto publisher = sse::New(request, std::move(options));
  // When no publisher can be made the message is dropped without a report.
  if (!publisher) return;
  publisher->Kind(kind, data);
  // publishers_ keeps the publisher until it finishes, under its own context.
  publishers_.Adopt(std::move(publisher));
}

}  // namespace quillpost::remote
