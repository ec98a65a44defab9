// Scans: the busy check, the settings merge, the worker pool with in-order delivery, the outcome
// and the "scan finished" record.
#include <map>
#include <thread>

#include "sablekit/base/files.h"
#include "sablekit/protocol/protocol.h"
#include "sablekit/remotelog/remotelog.h"
#include "src/agent/agent.h"
#include "src/agent/page_processor.h"

namespace quillpost::agent {

struct Agent::ScanStats {
  std::mutex mu;
  int pages = 0;           // guarded by mu
  int barcodes = 0;        // guarded by mu
  int uploadFailed = 0;    // guarded by mu
  int dpi = 0;             // guarded by mu
  bool firstMiss = false;  // guarded by mu
  std::atomic<std::int64_t> blank{0};
  std::atomic<std::int64_t> failed{0};
};

namespace {

// "1 page could not be read." or "<n> pages could not be read."
std::string unreadableText(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " page" : " pages") + " could not be read.";
}

}  // namespace

ScanResult Agent::Scan(const base::Context& ctx, const std::string& device, const ScanOptions& opts,
                       const std::function<void(const Page&)>& onPage) {
  const auto start = clock().Monotonic();
  ScanStats stats;
  auto counted = [&](const Page& page) {
    {
      std::lock_guard lock(stats.mu);
      ++stats.pages;
      if (!page.Result.Barcodes.empty()) ++stats.barcodes;
      if (!page.Result.BarcodeMiss.empty()) stats.firstMiss = true;
      if (opts.DirectUpload && page.Result.FileID == 0) ++stats.uploadFailed;
    }
    if (onPage) onPage(page);
  };
  ScanResult out;
  bool stopped = false;
  out.Err = scan(ctx, device, opts, stats, counted, out.Results, stopped);

  std::string outcome;
  const bool canceled = stopped || ctx.Done() || (out.Err && out.Err->Is(base::Canceled()));
  int pages = 0;
  {
    std::lock_guard lock(stats.mu);
    pages = stats.pages;
  }
  if (scansEnded_.load()) {
    // The agent's stop cut it short (or it came during the stop): the peer is told so in words.
    outcome = "canceled";
    out.Err = UserError::Make(std::string(kStoppingText));
  } else if (canceled) {
    // A stopped scan is "canceled" whatever the back end said, and never "no pages".
    outcome = "canceled";
    if (!out.Err || out.Err->As<UserError>() != nullptr || out.Err->Is(scan::NoPaper())) out.Err = base::Canceled();
  } else if ((out.Err && out.Err->Is(scan::NoPaper())) ||
             (!out.Err && pages == 0 && stats.blank.load() == 0 && stats.failed.load() == 0)) {
    out.Err = UserError::Make(std::string(kNoPagesText));
    outcome = "no_pages";
  } else {
    outcome = out.Err ? "error" : "ok";
  }
  // Pages that could not be read are told wherever the reply has room for it: in an error's text.
  // A scan of none but unreadable pages is an error, not an empty success.
  if (const std::int64_t failed = stats.failed.load(); failed > 0 && !canceled && !scansEnded_.load()) {
    if (out.Err) {
      const std::string& text = out.Err->Message();
      out.Err = base::Error::WrapAs(text + (text.ends_with('.') ? " " : ". ") + unreadableText(failed), *out.Err);
    } else if (pages == 0) {
      out.Err = UserError::Make(unreadableText(failed) + " Scan the pages again.");
      outcome = "error";
    }
  }

  std::lock_guard lock(stats.mu);
  std::vector<sablekit::log::Attr> attrs{
      {"device", device},
      {"outcome", outcome},
      {"pages", stats.pages},
      {"blank", stats.blank.load()},
      {"failed", stats.failed.load()},
      {"barcode_pages", stats.barcodes},
      {"first_page_miss", stats.firstMiss},
      {"upload_failed", stats.uploadFailed},
      {"direct_upload", opts.DirectUpload},
      {"mode", opts.Mode},
      {"dpi", stats.dpi},
      {"effort", std::string(pipeline::EffortString(pipeline::ParseEffort(opts.ScanOption.BarcodeEffort)))},
      {"blank_threshold", opts.BlankThreshold.Int()},
      {"enforce", opts.ScanOption.Enforce},
      {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(clock().Since(start)).count()},
  };
  if (out.Err) attrs.push_back({"error", *out.Err});
  auto log = logger();
  sablekit::remotelog::Notice(&log, "scan finished", std::move(attrs));
  return out;
}

std::optional<base::Error> Agent::scan(const base::Context& ctx, const std::string& device, const ScanOptions& opts,
                                       ScanStats& stats, const std::function<void(const Page&)>& onPage,
                                       std::vector<ImageResult>& results, bool& stopped) {
  auto [scanCtx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // Read under the lock that EndScans takes: a scan either is refused here or is in the table
    // EndScans cuts.
    if (scansEnded_.load()) {
      cancel();
      return UserError::Make(std::string(kStoppingText));
    }
    if (scanning_.contains(device)) {
      cancel();
      return UserError::Make(std::string(kBusyText));
    }
    scanning_[device] = cancel;
  }
  // The device is free again and the scan context ends however the scan ends.
  struct Release {
    Agent* agent;
    const std::string& device;
    std::function<void()>& cancel;
    ~Release() {
      {
        std::lock_guard lock(agent->mu_);
        agent->scanning_.erase(device);
      }
      cancel();
    }
  } release{this, device, cancel};

  scan::Settings requested;
  requested.DPI = opts.ScanOption.DPI.Int();
  if (requested.DPI < 0) requested.DPI = 0;  // a resolution of zero or less is unset
  requested.PixelType = opts.ScanOption.PixelType;
  requested.Size = opts.ScanOption.Size.empty() ? opts.Size : opts.ScanOption.Size;
  requested.Threshold = opts.ScanOption.Threshold.Value();
  requested.BitDepthReduction = opts.ScanOption.BitDepthReduction;
  scan::Settings saved = DeviceSettings(device);
  if (saved.DPI < 0) saved.DPI = 0;
  scan::Settings settings = opts.ScanOption.Enforce ? requested.Merge(saved) : saved.Merge(requested);
  settings = settings.Merge(scan::Settings{.DPI = 200});
  {
    std::lock_guard lock(stats.mu);
    stats.dpi = settings.DPI;
  }

  auto upload = uploadSession(opts);
  if (!upload) return upload.error();

  PageJob job;
  job.ScanID = sablekit::protocol::ID().substr(0, 20);
  job.Request = &opts;
  job.Upload = *upload;
  if (OCR != nullptr && (opts.WithOCR || opts.AutoRotate)) {
    if (auto r = OCR->Available(scanCtx); !r) {
      logger().Warn("OCR unavailable", {{"error", r.error()}});
    } else {
      job.Orient = [ocr = OCR](const pipeline::Image& img) { return ocr->Orientation(img); };
      if (opts.WithOCR) job.Text = [ocr = OCR](const pipeline::Image& img) { return ocr->Recognize(img); };
    }
  }
  const session::Session rulesSession = ScanSession(opts);

  // Each page's file, by index, so that a page that cannot be read is named in the log.
  std::mutex filesMu;
  std::map<int, std::string> files;  // guarded by filesMu
  const unsigned processors = Processors > 0 ? Processors : std::thread::hardware_concurrency();
  PageProcessor processor(
      DefaultWorkers(processors),
      [&](int index, std::string data, bool autoCrop) {
        // The rules as cached when the page starts: a load that ends during a long scan serves
        // the pages still to come, and no page waits for one.
        PageJob pageJob = job;
        pageJob.Rules = BarcodeRules(rulesSession);
        auto page = ProcessPage(scanCtx, pageJob, index, data, autoCrop);
        if (!page) return Outcome{std::nullopt, page.error()};
        return Outcome{std::move(*page), std::nullopt};
      },
      [&](int index, Outcome& o) {
        std::string file;
        {
          std::lock_guard lock(filesMu);
          if (auto entry = files.extract(index)) file = std::move(entry.mapped());
        }
        if (o.err) {
          stats.failed.fetch_add(1);
          // A page whose analysis the stop cut short did not fail.
          if (scansEnded_.load()) return;
          std::vector<sablekit::log::Attr> attrs{{"page", index + 1}};
          if (!file.empty()) attrs.push_back({"file", file});
          attrs.push_back({"error", *o.err});
          logger().Warn("page failed", std::move(attrs));
        } else if (!o.page) {
          stats.blank.fetch_add(1);
        } else if (!scansEnded_.load()) {
          // A stopping agent delivers no page: the peer is told the scan ended instead.
          onPage(*o.page);
        }
      });

  if (Backend == nullptr) return scan::NotSupported();
  auto scanned = Backend->Scan(scanCtx, device, settings, [&](const scan::Page& page) {
    if (!page.Path.empty()) {
      std::lock_guard lock(filesMu);
      files[page.Index] = page.Path;
    }
    if (!page.Data.empty()) {
      processor.Submit(page.Index, page.Data, page.AutoCrop);
      return;
    }
    auto data = base::ReadFile(page.Path);
    if (!data) {
      processor.Complete(page.Index, Outcome{std::nullopt, data.error()});
      return;
    }
    processor.Submit(page.Index, std::move(*data), page.AutoCrop);
  });
  // Ended by StopScan or the caller before the back end returned on its own.
  stopped = scanCtx.Done();
  results = processor.Finish();

  if (scanned) return std::nullopt;
  const base::Error& err = scanned.error();
  if (err.Is(base::Canceled())) return err;
  if (err.Is(scan::Busy()) || err.Is(scan::NotFound())) {
    Count("agent_scan_device_error_count");
    return UserError::Make(err.Message());
  }
  Count("agent_scan_error_count");
  return err;
}

base::Result<std::optional<session::Session>> Agent::uploadSession(const ScanOptions& opts) const {
  if (!opts.DirectUpload || opts.Token.empty()) return std::optional<session::Session>();
  auto signedIn = Session();
  std::string base = opts.BaseUrl;
  if (base.empty() && signedIn) base = signedIn->BaseURL;
  session::Session s{.BaseURL = originOf(base),
                     .Token = opts.Token,
                     .OrgID = opts.OrgId.empty() && signedIn ? signedIn->OrgID : opts.OrgId,
                     .UserAgent = UserAgent(),
                     .Clock = Clock};
  if (auto r = s.Validate(); !r) return base::Fail(UserError::Make("Direct upload: " + r.error().Message()));
  return std::optional<session::Session>(std::move(s));
}

void Agent::StopScan(const std::string& device) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = scanning_.find(device); it != scanning_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  if (Backend != nullptr) (void)Backend->Stop(device);
}

void Agent::EndScans() {
  std::vector<std::pair<std::string, std::function<void()>>> running;
  {
    std::lock_guard lock(mu_);
    scansEnded_.store(true);
    running.assign(scanning_.begin(), scanning_.end());
  }
  // The back end first, so that the cancelled context does not ask it for one more page.
  for (const auto& [device, cancel] : running) {
    if (Backend != nullptr) (void)Backend->Abort(device);
    cancel();
  }
}

bool Agent::Scanning() const {
  std::lock_guard lock(mu_);
  return !scanning_.empty();
}

}  // namespace quillpost::agent
