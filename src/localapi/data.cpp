#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "sablekit/base/json.h"
#include "sablekit/log/log.h"
#include "sablekit/pipeline/codec/jpeg.h"
#include "sablekit/session/session.h"
#include "sablekit/uploads/queue.h"
#include "src/localapi/data_internal.h"

namespace quillpost::localapi::detail {
namespace {

constexpr std::size_t kMaxPageFile = 64u * 1024 * 1024;
constexpr std::string_view kPageGone = "the scanned page is no longer available";

Answer json(int status, std::string_view message) {
  return Answer{status, "application/json", base::Marshal(base::Json{{"message", message}}) + "\n"};
}

// A base-10 integer as the document id: unparsable is 0, beyond the 64-bit range the nearest end.
std::int64_t parseDocID(std::string_view s) {
  bool negative = s.starts_with('-');
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : 0;
}

// The extension of a file name: from its last "." on, "" when there is none.
std::string_view extension(std::string_view name) {
  auto dot = name.find_last_of("./");
  return dot == std::string_view::npos || name[dot] == '/' ? std::string_view{} : name.substr(dot);
}

// A cached page by key, turned by `rotation` degrees; a failure is the status to answer.
std::variant<std::string, int> cachedPage(const agent::Agent& agent, std::string_view key, std::string_view rotation) {
  std::string name = agent::CacheName(key);
  if (!IsPagePath("/" + name)) return 400;
  if (agent.CacheDir.empty()) return 404;
  auto page = ReadPage(agent.CacheDir / name);
  if (!page) return 404;
  int r = AtoiOrZero(rotation);
  if (r % 360 == 0) return std::move(page->data);
  auto turned = sablekit::pipeline::TransformJPEG(page->data, 0, r, 92);
  if (!turned) return 500;
  return std::move(*turned);
}

// The bytes of posted files being staged, by all uploads of the process.
class StagingCount {
 public:
  // Counts n more bytes in, unless that would pass kMaxStaging.
  bool Add(std::uint64_t n) {
    std::lock_guard lock(mu_);
    if (n > kMaxStaging - bytes_) return false;
    bytes_ += n;
    return true;
  }
  void Remove(std::uint64_t n) {
    std::lock_guard lock(mu_);
    bytes_ -= n;
  }
  static StagingCount& Uploads() {
    static StagingCount count;
    return count;
  }

 private:
  std::mutex mu_;
  std::uint64_t bytes_ = 0;  // guarded by mu_
};

// "staging limit reached": the uploads being staged hold kMaxStaging.
const base::Error& stagingFull() {
  static const base::Error e("staging limit reached");
  return e;
}

std::string localTimeName(base::WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf) + ".jpg";
}

}  // namespace

Answer BusyAnswer() { return json(503, kBusyText); }
Answer StoppingAnswer() { return json(503, kStoppingText); }

bool IsPagePath(std::string_view path) {
  constexpr std::string_view head = "/Scan-", tail = ".jpg";
  if (path.size() < head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) return false;
  std::string_view key = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (key.empty() || key.size() > 64) return false;
  return std::ranges::all_of(key, [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; });
}

int AtoiOrZero(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::optional<PageFile> ReadPage(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<PageFile> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxPageFile) {
    PageFile f;
    f.mtime = st.st_mtime;
    f.data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < f.data.size()) {
      ssize_t n = ::read(fd, f.data.data() + got, f.data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == f.data.size()) out = std::move(f);
  }
  ::close(fd);
  return out;
}

std::optional<Answer> RefuseUpload(agent::Agent& agent, std::string_view method, const base::URL& target,
                                   const Pairing& from) {
  if (method != "POST") return Answer{405, "text/plain; charset=utf-8", "method not allowed\n"};
  auto queue = agent.Queue();
  auto signedIn = agent.Session();
  if (!queue || !signedIn) return json(400, agent::kNotSignedInText);
  // Pages go into the signed-in user's documents only from a browser paired with that server.
  const std::string server = sablekit::session::Origin(signedIn->BaseURL);
  if (server.empty() || server != sablekit::session::Origin(from.Origin)) return json(403, kOtherServerText);
  if (parseDocID(target.QueryValue("docid")) <= 0) return json(400, "missing document");
  return std::nullopt;
}

Upload::Upload(agent::Agent& agent, base::Clock& clock, std::string_view method, base::URL target,
               std::string_view contentType, Pairing from)
    : agent_(agent),
      clock_(clock),
      method_(method),
      target_(std::move(target)),
      from_(std::move(from)),
      key_(target_.QueryValue("key")) {
  // Values beyond the barcode fields' bound are not kept: no field the route reads may be longer.
  auto form = FormReader::Open(contentType, *this, kMaxBarcodeField);
  if (form) form_ = std::move(*form);
}

Upload::~Upload() { dropStaged(); }

void Upload::dropStaged() {
  staged_.reset();
  StagingCount::Uploads().Remove(std::exchange(counted_, 0));
}

Answer Upload::notQueued(const base::Error& why) const {
  auto log = agent_.Log ? *agent_.Log : sablekit::log::Default();
  log.Warn("upload not queued", {{"error", why}});
  // Each says why: trying again helps only when other uploads were in the way.
  if (why.Is(AgentStopping())) return StoppingAnswer();
  // Its client may only have ended its sending side and still wait for the answer.
  if (why.Is(ClientGone())) return json(400, kClientClosedText);
  if (why.Is(stagingFull()) || why.Is(base::DeadlineExceeded()) || why.Is(base::Canceled())) {
    return BusyAnswer();
  }
  auto code = why.Code();
  if (why.Is(sablekit::uploads::DiskNearlyFull()) || code == std::errc::no_space_on_device ||
      code.value() == EDQUOT) {
    return json(500, kDiskFullText);
  }
  return json(500, kNotQueuedText);
}

void Upload::Body(std::string_view bytes) {
  if (form_) form_->Feed(bytes);
}

void Upload::Value(std::string name, std::string value, bool oversized) {
  std::optional<Field>* field = name == "barcodes" ? &barcodes_ : name == "barcode_miss" ? &barcodeMiss_ : nullptr;
  if (field != nullptr && !*field) *field = Field{std::move(value), oversized};
}

void Upload::FileBegin(std::string field, std::string fileName) {
  inFile_ = false;
  if (field != "file" || fileBegun_ || !key_.empty()) return;
  fileBegun_ = inFile_ = true;
  fileName_ = std::move(fileName);
  queue_ = agent_.Queue();
  if (!queue_) {
    stageErr_ = base::Error(std::string(agent::kNotSignedInText));
    return;
  }
  auto staged = queue_->Stage(base::Context::Background());  // waits for nothing
  if (staged) {
    staged_ = std::move(*staged);
  } else {
    stageErr_ = staged.error();
  }
}

void Upload::FileData(std::string_view bytes) {
  if (!inFile_) return;
  if (head_.size() < kSniffLength) head_.append(bytes.substr(0, kSniffLength - head_.size()));
  if (!staged_) return;
  // A page that cannot be staged whole is refused; what it staged goes at once.
  if (!StagingCount::Uploads().Add(bytes.size())) {
    stageErr_ = stagingFull();
    dropStaged();
    return;
  }
  counted_ += bytes.size();
  if (auto r = staged_->Write(bytes); !r) {
    stageErr_ = r.error();
    dropStaged();
  }
}

std::optional<Answer> Upload::Settle(bool bodyTooLarge) {
  // A refusal leaves nothing staged.
  struct DropUnlessSettled {
    Upload& upload;
    bool settled = false;
    ~DropUnlessSettled() {
      if (!settled) upload.dropStaged();
    }
  } drop{*this};
  const base::URL& url = target_;
  // Checked again: the user may have signed out while the body came.
  if (auto refusal = RefuseUpload(agent_, method_, url, from_)) return std::move(*refusal);
  auto queue = agent_.Queue();
  if (!queue) return json(400, agent::kNotSignedInText);
  std::string scanner = url.QueryValue("scanner");
  if (scanner == "undefined" || scanner == "null") scanner.clear();

  // The form as a whole: body fields win over query parameters of the same name. A body that
  // cannot be read leaves the query alone.
  const bool formRead = !bodyTooLarge && form_ && form_->Finish();
  auto formValue = [&](const std::optional<Field>& field, std::string_view name) {
    return formRead && field ? *field : Field{url.QueryValue(name)};
  };

  sablekit::uploads::Data data{
      .Document = parseDocID(url.QueryValue("docid")), .Scanner = scanner, .Meta = {{"cid", from_.ID}}};
  const Field barcodes = formValue(barcodes_, "barcodes");
  if (barcodes.oversized || barcodes.value.size() > kMaxBarcodeField) return json(400, "barcodes too long");
  const Field miss = formValue(barcodeMiss_, "barcode_miss");
  if (miss.oversized || miss.value.size() > kMaxBarcodeField) return json(400, "barcode_miss too long");
  data.BarcodeMiss = miss.value;
  if (!barcodes.value.empty()) {
    auto list = base::ParseJson(barcodes.value);
    if (list && list->is_array() && std::ranges::all_of(*list, [](const base::Json& v) { return v.is_string(); })) {
      for (const auto& v : *list) data.Barcodes.push_back(v.get<std::string>());
    }
  }

  if (!key_.empty()) {
    auto page = cachedPage(agent_, key_, url.QueryValue("r"));
    if (const int* status = std::get_if<int>(&page)) return json(*status, kPageGone);
    data.Bytes = std::move(std::get<std::string>(page));
    data.Name = url.QueryValue("name");
    if (!data.Name.empty() && extension(data.Name) != ".jpg") data.Name += ".jpg";
  } else {
    if (!formRead || !fileBegun_) return json(400, "missing file");
    data.Name = fileName_;
  }
  if (data.Name.empty() || data.Name == "blob") data.Name = localTimeName(clock_.Now());
  data.ContentType = sablekit::uploads::ContentType(data.Name);
  if (data.ContentType.empty()) data.ContentType = SniffContentType(key_.empty() ? head_ : data.Bytes);
  if (extension(data.Name).empty() && data.ContentType == "image/jpeg") data.Name += ".jpg";

  // The page is on the disk before any wait for other producers begins.
  if (key_.empty() && !stageErr_) {
    if (auto r = staged_->Finish(); !r) stageErr_ = r.error();
  }
  commitTo_ = std::move(queue);
  settled_ = std::move(data);
  drop.settled = true;
  return std::nullopt;
}

Answer Upload::Commit(const base::Context& ctx) {
  // Whatever the answer, nothing stays staged past it.
  struct Drop {
    Upload& upload;
    ~Drop() { upload.dropStaged(); }
  } drop{*this};
  if (!settled_ || !commitTo_) return json(500, kNotQueuedText);  // not settled: a caller's mistake
  auto id = !key_.empty() ? commitTo_->EnqueueData(ctx, *settled_)
            : stageErr_   ? base::Result<std::string>(base::Fail(*stageErr_))
                          : commitTo_->EnqueueStaged(ctx, std::move(staged_), *settled_);
  settled_.reset();
  commitTo_.reset();
  if (!id) return notQueued(id.error());
  return Answer{200, "text/plain; charset=utf-8", std::move(*id)};
}

Answer Upload::Finish(bool bodyTooLarge) {
  if (auto refusal = Settle(bodyTooLarge)) return std::move(*refusal);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kQueueWait);
  return Commit(ctx);
}

Answer Upload::Abandon(const base::Error& why) {
  dropStaged();
  settled_.reset();
  commitTo_.reset();
  return notQueued(why);
}

const base::Error& ClientGone() {
  static const base::Error e = base::Error::WrapAs("the client closed the connection", base::Canceled());
  return e;
}

const base::Error& AgentStopping() {
  static const base::Error e = base::Error::WrapAs("the agent is stopping", base::Canceled());
  return e;
}

Committer::Committer(base::Clock& clock, int threads)
    : clock_(clock), stop_(base::WithCancel(base::Context::Background())) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Committer::~Committer() { Stop(); }

void Committer::Submit(std::unique_ptr<Upload> upload, bool bodyTooLarge, const base::Context& peer, Reply reply) {
  Job job;
  job.upload = std::move(upload);
  job.bodyTooLarge = bodyTooLarge;
  job.reply = std::move(reply);
  job.peer = peer;
  auto [alive, end] = base::WithCancel(peer);
  job.alive = alive;
  job.deadline = clock_.Monotonic() + kQueueWait;
  job.waiting = base::WithDeadline(alive, clock_, job.deadline).first;
  {
    std::lock_guard lock(mu_);
    job.id = nextID_++;
  }
  job.stopLink = stop_.first.OnDone(end);
  job.expiry = job.waiting.OnDone([this, id = job.id] { giveUp(id); });
  const std::uint64_t id = job.id;
  const base::Context waiting = job.waiting;
  bool listed = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      pending_.push_back(std::move(job));
      wake_.notify_one();
      listed = true;
    }
  }
  if (!listed) return job.reply(job.upload->Abandon(AgentStopping()));
  // One whose time, client or port ended before it was listed found nothing to give up then: it
  // is answered now, not once a thread is free (giveUp takes a job only once).
  if (waiting.Done()) giveUp(id);
}

base::Error Committer::whyEnded(const Job& job) const {
  if (job.peer.Done()) return ClientGone();
  if (stop_.first.Done()) return AgentStopping();
  auto err = job.waiting.Err();
  return err ? *err : base::Canceled();
}

void Committer::giveUp(std::uint64_t id) {
  std::optional<Job> job;
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find_if(pending_, [id](const Job& j) { return j.id == id; });
    if (it == pending_.end()) return;  // begun: its thread sees the end
    job = std::move(*it);
    pending_.erase(it);
  }
  job->reply(job->upload->Abandon(whyEnded(*job)));
}

void Committer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_.second();  // the uploads not begun are answered now, by giveUp
  wake_.notify_all();
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    left.swap(pending_);
  }
  for (auto& job : left) job.reply(job.upload->Abandon(AgentStopping()));
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Committer::work() {
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and every upload answered
      job = std::move(pending_.front());
      pending_.pop_front();
    }
    serve(*job);
  }
}

void Committer::serve(Job& job) {
  // Its time up, its client gone or the port stopping: answered before any disk work.
  if (job.waiting.Done()) return job.reply(job.upload->Abandon(whyEnded(job)));
  const base::MonoTime start = clock_.Monotonic();
  if (auto refusal = job.upload->Settle(job.bodyTooLarge)) return job.reply(std::move(*refusal));
  // Its own disk time does not count against it; that of the uploads ahead of it never did.
  auto [ctx, cancel] = base::WithDeadline(job.alive, clock_, job.deadline + clock_.Since(start));
  Answer answer = job.upload->Commit(ctx);
  // A commit cut short says what cut it: the client going, or the port stopping.
  if (answer.Status == 503 && (job.peer.Done() || stop_.first.Done())) {
    answer = job.peer.Done() ? json(400, kClientClosedText) : StoppingAnswer();
  }
  job.reply(std::move(answer));
}

}  // namespace quillpost::localapi::detail
