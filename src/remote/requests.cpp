// The requests a link serves: dispatching to reply streams, the link's own methods, and scans
// with their ping and page replies.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "sablekit/base/url.h"
#include "sablekit/pipeline/codec/jpeg.h"
#include "sablekit/sse/events_socket.h"
#include "src/remote/link_internal.h"

namespace quillpost::remote {

namespace {

// Wraps the text in a protocol ErrorReply and marshals it, giving the Final payload for failed
// requests and for resumes of unknown requests.
std::string errorData(const std::string& text) {
  base::OrderedJson j = protocol::ErrorReply{text};
  return base::Marshal(j);
}

// Turns an exception thrown while marshalling into a failed Result, so callers see an error
// instead of an exception leaving execute.
template <class J>
base::Result<std::string> encodeResult(const J& value) {
  try {
    return base::Marshal(value);
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

// An argument read as a JSON text; "" when missing or not a text.
std::string textArg(const std::vector<std::string>& args, std::size_t i) {
  // Arguments are JSON texts, so a plain string must arrive quoted: an argument "\"abc\"" yields
  // abc, while an unquoted abc fails to parse and yields "".
  if (i >= args.size()) return "";
  auto v = base::ParseJson(args[i]);
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

}  // namespace

// Requests on the request topic are handled in one of three ways. A request whose id is already
// active resumes that stream. A resume of an unknown id gets only the lost-request error. Anything
// else gets a new replier and runs on its own task.
void Link::dispatch(const base::Context& ctx, const std::string& topic, const std::string& message) {
  if (topic != requestTopic()) return;
  // A final answer to a question the agent asked the peer; it asks none.
  if (auto v = base::ParseJson(message); v && v->is_object()) {
    const base::Json* kind = base::Member(*v, "kind");
    const base::Json* id = base::Member(*v, "id");
    if (kind != nullptr && id != nullptr && kind->is_string() && id->is_string() && *kind == "final" &&
        id->get<std::string>().starts_with("rq-")) {
      return;
    }
  }
  // Without an id or a method there is nothing to answer to, so the message is dropped without a
  // reply.
  auto parsed = protocol::ParseRequest(message);
  if (!parsed || parsed->ID.empty() || parsed->Method.empty()) return;
  protocol::Request request = std::move(*parsed);

  std::optional<protocol::PublishInfo> own;
  std::shared_ptr<events::Conn> socket;
  {
    std::lock_guard lock(r_.mu_);
    own = creds.Publish;
    socket = conn;
  }
  // A peer must not steer replies to a server the pairing would not accept itself.
  if (request.Pub && !pairing::AllowedURL(request.Pub->URL, r_.AllowedHosts)) {
    r_.logger().Warn("refused a request's publish address",
                     {{"id", request.ID}, {"url", base::Redacted(request.Pub->URL)}});
    request.Pub.reset();
  }
  // Falls back to the link's own publish info. If that is also unset, replier can only use the
  // socket.
  if (!request.Pub) request.Pub = own;

  std::shared_ptr<sse::Replier> stream;
  std::unique_lock lock(r_.mu_);
  // A repeated id means a retransmission or a resume. The running stream replays from the peer's
  // number, or from -1 when the request carries none.
  if (auto it = active.find(request.ID); it != active.end()) {
    stream = it->second;
    lock.unlock();
    stream->Resume(request.Resume.value_or(-1), request.Pub);
    return;
  }
  // A resume for an id that is not active gets a new replier used only to send the lost-request
  // error. Resume 5 starts it at 6, and a Resume at kMaxFirstSeq starts it at kMaxFirstSeq.
  if (request.Resume && *request.Resume >= 0) {
    lock.unlock();
    // The peer's number is taken as it is only where adding one cannot overflow.
    stream = replier(request, std::min(*request.Resume, sse::kMaxFirstSeq - 1) + 1, socket);
    // With no replier there is no channel to answer on.
    if (!stream) return;
    stream->Final(errorData(std::string(kLostRequestText)));
    // Not active on purpose: a repeated resume gets the same answer. The link keeps it, not the
    // timer: a replier the clock held would outlive the link and go on sending after it ended.
    lock.lock();
    lost.push_back(stream);
    lock.unlock();
    // The empty id tells retireLater to look for this stream in lost rather than in active.
    retireLater(stream, "");
    return;
  }
  // replier takes r_.mu_ itself to read the topic, so it is built with the lock released.
  lock.unlock();
  stream = replier(request, 0, socket);
  if (!stream) {
    r_.logger().Warn("request without a usable reply channel", {{"id", request.ID}, {"method", request.Method}});
    return;
  }
  lock.lock();
  // The lock was released while the replier was built, so the id is checked again before this
  // stream is registered.
  if (auto it = active.find(request.ID); it != active.end()) {
    // The same id arrived on another task meanwhile: that copy runs, this one resumes it.
    auto existing = it->second;
    lock.unlock();
    existing->Resume(request.Resume.value_or(-1), request.Pub);
    return;
  }
  active[request.ID] = stream;
  lock.unlock();
  // The task captures the request and the stream pointer by value, so both outlive this call.
  go([this, ctx, request, stream] { handle(ctx, request, stream); });
}

// A request with a publish address gets a replier at that address. Without one it gets a socket
// replier on the credentials' topic. With neither it gets null. A present socket is attached to
// either kind.
std::shared_ptr<sse::Replier> Link::replier(const protocol::Request& request, std::int64_t first,
                                            const std::shared_ptr<events::Conn>& socket) {
  sse::ReplierOptions options;
  options.max_inline = kMaxInline;
  options.clock = &r_.clock();
  options.http = r_.StreamHTTP;
  std::shared_ptr<sse::Replier> stream;
  if (request.Pub) {
    stream = sse::NewReplierAt(request, first, options);
  } else if (socket) {
    std::string topic;
    {
      std::lock_guard lock(r_.mu_);
      topic = creds.Topic;
    }
    stream = sse::NewSocketReplier(request.ID, topic, first, sse::EventsSocket(socket), options);
  }
  if (stream && socket) stream->SetSocket(sse::EventsSocket(socket));
  return stream;
}

void Link::handle(const base::Context& ctx, const protocol::Request& request,
                  const std::shared_ptr<sse::Replier>& stream) {
  // Ack goes out before the method runs. Final carries either the method's JSON or an ErrorReply.
  // After that the stream stays reachable for kRetireAfter, so late resumes can still replay.
  stream->Ack();
  auto result = execute(ctx, request, *stream);
  stream->Final(result ? *result : errorData(result.error().Message()));
  retireLater(stream, request.ID);
}

void Link::retireLater(const std::shared_ptr<sse::Replier>& stream, const std::string& id) {
  // Weak pointers keep the timer from extending the lifetime of the link or the stream. If either
  // is already gone, the callback does nothing.
  std::weak_ptr<Link> self = weak_from_this();
  std::weak_ptr<sse::Replier> weak = stream;
  r_.clock().AfterFunc(kRetireAfter, [self, weak, id] {
    auto link = self.lock();
    auto s = weak.lock();
    if (!link || !s) return;
    {
      std::lock_guard lock(link->r_.mu_);
      if (id.empty()) {
        std::erase(link->lost, s);
      } else if (auto it = link->active.find(id); it != link->active.end() && it->second == s) {
        link->active.erase(it);
      }
    }
    // Retire runs outside the lock.
    s->Retire();
  });
}

base::Result<std::string> Link::execute(const base::Context& ctx, const protocol::Request& request,
                                        sse::Replier& stream) {
  const std::string& m = request.Method;
  auto* agent = r_.Agent;
  // Hello is answered even without an agent. The five scanner methods fail without one. Everything
  // else goes to OpenWeb or to r_.Dispatch.
  if (m == "Hello") return helloData();
  if ((m == "GetScanners" || m == "DeviceProps" || m == "StartScan" || m == "Scan" || m == "StopScan") &&
      agent == nullptr) {
    return base::Fail("scanning is not available");
  }
  if (m == "GetScanners") {
    auto list = agent->Scanners(ctx);
    if (!list) return base::Fail(list.error());
    base::OrderedJson j = base::OrderedJson::array();
    for (auto& d : *list) j.push_back(d);
    return encodeResult(j);
  }
  if (m == "DeviceProps") {
    auto device = protocol::Arg<std::string>(request, 0);
    if (!device) return base::Fail(device.error());
    auto props = agent->DeviceProps(ctx, *device);
    if (!props) return base::Fail(props.error());
    base::OrderedJson j = base::OrderedJson::array();
    for (auto& p : *props) j.push_back(p);
    return encodeResult(j);
  }
  if (m == "StartScan" || m == "Scan") {
    protocol::Request scan = request;
    // Scan is translated into StartScan. Argument 2 is a comma list of barcode kinds, and argument
    // 3 is a boolean that sets UseBase64. "qr,ean" gives {"qr","ean"} and "a," gives {"a",""},
    // while an empty list adds no Barcodes key.
    if (m == "Scan") {
      base::Json opts = base::Json::object();
      std::vector<std::string> kinds;
      std::string list = textArg(request.Args, 2);
      for (std::size_t start = 0; !list.empty() && start <= list.size();) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        kinds.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      if (!kinds.empty()) opts["Barcodes"] = kinds;
      bool inlined = false;
      if (request.Args.size() > 3) {
        if (auto v = base::ParseJson(request.Args[3]); v && v->is_boolean()) inlined = v->get<bool>();
      }
      opts["UseBase64"] = inlined;
      // The options replace arguments from index 2 on, as a JSON string holding the marshalled
      // object. startScan's textArg unquotes it and parses it again. With fewer than two arguments
      // nothing is appended.
      if (scan.Args.size() > 2) scan.Args.resize(2);
      if (scan.Args.size() == 2) scan.Args.push_back(base::Json(base::Marshal(opts)).dump());
    }
    auto results = startScan(ctx, scan, stream);
    if (!results) return base::Fail(results.error());
    base::OrderedJson j = base::OrderedJson::array();
    for (auto& r : *results) j.push_back(r);
    return encodeResult(j);
  }
  if (m == "StopScan") {
    auto device = protocol::Arg<std::string>(request, 0);
    if (!device) return base::Fail(device.error());
    agent->StopScan(*device);
    return encodeResult(base::Json("OK"));
  }
  if (m == "OpenWeb") return openWeb(request);
  if (!r_.Dispatch) return base::Fail("unknown method " + m);

  // Any other method goes to r_.Dispatch. Each argument is parsed separately, an unparseable one
  // becomes null, and Args falls back to "" if the array cannot be marshalled.
  Call call;
  {
    std::lock_guard lock(r_.mu_);
    call.Pairing = status;
  }
  call.Method = m;
  base::Json args = base::Json::array();
  for (auto& a : request.Args) {
    auto v = base::ParseJson(a);
    args.push_back(v ? *v : base::Json());
  }
  call.Args = encodeResult(args).value_or("");
  // The Page callback holds a reference to the stream, so it may only be called while Dispatch
  // runs.
  call.Page = [this, &stream](const agent::ImageResult& result) { page(stream, result); };
  call.Event = [this](const base::Json& value) { event(value); };
  auto result = r_.Dispatch(ctx, call);
  if (!result) return base::Fail(result.error());
  return encodeResult(*result);
}

base::Result<std::vector<agent::ImageResult>> Link::startScan(const base::Context& ctx,
                                                              const protocol::Request& request, sse::Replier& stream) {
  // The device is argument 1. Argument 2, if present, must be a JSON object decoding into
  // ScanOptions, and its absence leaves the defaults.
  auto device = protocol::Arg<std::string>(request, 1);
  if (!device) return base::Fail(device.error());
  agent::ScanOptions opts;
  if (std::string text = textArg(request.Args, 2); !text.empty()) {
    auto value = base::ParseJson(text);
    if (!value || !value->is_object()) return base::Fail("invalid scan options");
    try {
      value->get_to(opts);
    } catch (const std::exception&) {
      return base::Fail("invalid scan options");
    }
  }

  auto& clock = r_.clock();
  // The pinger keeps the stream alive during the scan. pctx is cancelled first so Sleep returns
  // false, then the thread is joined before return, because it holds references to stream and
  // clock.
  auto [pctx, pcancel] = base::WithCancel(ctx);
  std::jthread pinger([&stream, &clock, pctx = pctx] {
    while (clock.Sleep(pctx, kPingEvery)) stream.Ping();
  });
  int inlined = 0;
  auto scanned = r_.Agent->Scan(ctx, *device, opts, [&](const agent::Page& p) {
    // Counts only the pages that were sent with inline content.
    if (page(stream, pageResult(p, opts))) ++inlined;
  });
  pcancel();
  pinger.join();

  // Only browser links are logged, and the data port is recorded just as present or absent.
  if (inlined > 0 && browser()) {
    int port = dataPort();
    r_.logger().Notice("browser scan pages sent inline", {{"pages", inlined},
                                                          {"page_asked", opts.UseBase64},
                                                          {"direct_upload", opts.DirectUpload},
                                                          {"data_port", port > 0},
                                                          {"host", rec.Host}});
  }
  if (scanned.Err) return base::Fail(*scanned.Err);
  return std::move(scanned.Results);
}

bool Link::page(sse::Replier& stream, const agent::ImageResult& result) {
  // On a marshalling failure nothing is sent and false is returned.
  base::OrderedJson j = result;
  auto data = encodeResult(j);
  if (!data) return false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r_.clock().Now().time_since_epoch()).count();
  // The name joins a millisecond timestamp with a link-wide counter, so 1234 ms and page 7 give
  // "12347.json". The return value tells startScan whether the content went inline.
  auto n = pages_.fetch_add(1) + 1;
  stream.Page(std::to_string(ms) + std::to_string(n) + ".json", *data);
  return !result.Content.empty();
}

agent::ImageResult Link::pageResult(const agent::Page& page, const agent::ScanOptions& opts) {
  agent::ImageResult r = page.Result;
  // A result that already has a FileID is passed through unchanged.
  if (r.FileID != 0) return r;
  bool linked = false;
  // A browser that did not ask for base64 gets a loopback URL on the data port, carrying the cache
  // name and the data token. Otherwise the page's JPEG is shrunk into Content, and a failed shrink
  // leaves Content as the page gave it.
  if (browser() && !opts.UseBase64 && r_.DataPort) {
    if (int port = r_.DataPort(); port > 0) {
      char url[512];
      std::snprintf(url, sizeof url, "http://localhost:%d/%s?t=%s", port, agent::CacheName(r.Key).c_str(),
                    rec.DataToken.c_str());
      r.Url = url;
      linked = true;
    }
  }
  if (!linked) {
    auto shrunk = sablekit::pipeline::ShrinkJPEG(page.JPEG, 1600, 60);
    if (shrunk) r.Content = std::move(*shrunk);
  }
  return r;
}

base::Result<std::string> Link::openWeb(const protocol::Request& request) {
  // The agent user's BaseURL, when set, overrides DefaultOrigin.
  std::string base = r_.DefaultOrigin;
  if (r_.Agent != nullptr) {
    if (auto user = r_.Agent->User(); !user.BaseURL.empty()) base = user.BaseURL;
  }
  auto url = OpenWebURL(request.Args, base);
  if (!url) return base::Fail(url.error());
  if (!r_.OpenURL) return base::Fail("OpenWeb is not available");
  if (auto ok = r_.OpenURL(*url); !ok) return base::Fail(ok.error());
  return encodeResult(base::Json("OK"));
}

// Arguments 0 and 1 (organization and token) are required. Any third argument, even a non-string,
// must be a bare origin: no userinfo, path beyond "/", query or fragment. That origin then gets
// only the token. Without a third argument, the base loses all trailing slashes and gets
// /api/domain with both values escaped.
base::Result<std::string> OpenWebURL(const std::vector<std::string>& args, const std::string& base) {
  std::string org = textArg(args, 0);
  std::string token = textArg(args, 1);
  if (org.empty() || token.empty()) return base::Fail("OpenWeb requires an organization and token");
  if (args.size() > 2) {
    const base::Error bad("OpenWeb session URL must be an HTTPS origin (or loopback HTTP)");
    auto u = base::ParseURL(textArg(args, 2));
    if (!u || u->host.empty() || u->userinfo || !(u->path.empty() || u->path == "/") || !u->raw_query.empty() ||
        u->force_query || !u->fragment.empty()) {
      return base::Fail(bad);
    }
    std::string host = u->Hostname();
    // The loopback check uses Hostname(), while the returned origin keeps u->host as given.
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (!(u->scheme == "https" || (u->scheme == "http" && loopback))) return base::Fail(bad);
    return u->scheme + "://" + u->host + "/?t=" + base::QueryEscape(token);
  }
  std::string origin = base;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/api/domain?org=" + base::QueryEscape(org) + "&t=" + base::QueryEscape(token);
}

}  // namespace quillpost::remote
