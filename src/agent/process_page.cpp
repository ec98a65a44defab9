// One scanned page: analysis, metrics, the page cache and the direct upload.
#include <set>

#include "sablekit/base/files.h"
#include "src/agent/agent.h"
#include "src/agent/upload.h"

namespace quillpost::agent {

namespace {

// The pipeline's blank threshold for a request's: below 0 never low content, above 50 the
// default, 0 to 50 as they are.
int blankThreshold(const Number& n) {
  // Worked values: a request of -3 gives -1, 75 gives 0, and 50 passes through unchanged.
  int t = n.Int();
  if (t < 0) return -1;
  if (t > 50) return 0;
  return t;
}

// duration_cast truncates, so 1999 microseconds reports as 1 ms.
std::int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// PurgeCache removes only names with exactly this prefix and suffix, so changing the pattern here
// leaves cached pages that are never purged.
std::string CacheName(std::string_view pageKey) { return "Scan-" + std::string(pageKey) + ".jpg"; }

// Returns an error only when analysis fails. A blank page gives an empty optional. A failed cache
// write or upload still returns the page, just without the upload fields.
base::Result<std::optional<Page>> Agent::ProcessPage(const base::Context& ctx, const PageJob& job, int index,
                                                     std::string_view data, bool autoCrop) {
  const ScanOptions& req = *job.Request;
  pipeline::Options opts;
  opts.Formats = req.Barcodes;
  opts.MaxWidth = 0;
  opts.Effort = pipeline::ParseEffort(req.ScanOption.BarcodeEffort);
  opts.MinStdDev = blankThreshold(req.BlankThreshold);
  // In "first" mode only page index 0 is searched for barcodes, and every later page skips the
  // search.
  opts.SkipBarcodes = req.Mode == "first" && index > 0;
  opts.AutoCrop = autoCrop;
  opts.Orient = job.Orient;
  opts.OCR = job.Text;
  opts.Rules = job.Rules;

  // When Analyze is set, it takes the place of pipeline::Process.
  auto analysed = Analyze ? Analyze(data, opts) : pipeline::Process(data, opts);
  if (!analysed) return base::Fail(analysed.error());
  pipeline::Result& res = *analysed;
  // Blank pages leave here, before any telemetry, cache write or upload.
  if (res.Blank) return std::optional<Page>();

  // Metrics are filed under the request's org id, or under the signed-in user's org when the
  // request has none.
  std::string category = req.OrgId.empty() ? User().OrgID : req.OrgId;
  auto* tm = Telemetry;
  if (tm != nullptr) {
    tm->Duration(category, "blank_speed", res.BlankTime);
    if (res.BarcodeTime.count() > 0) tm->Duration(category, "barcode_speed", res.BarcodeTime);
    if (res.OCRTime.count() > 0) tm->Duration(category, "ocr_speed", res.OCRTime);
  }

  // One-based page number appended to the scan id with no separator: scan "abc" at index 0 gives
  // key "abc1".
  const std::string key = job.ScanID + std::to_string(index + 1);
  Page page;
  page.Index = index;
  page.JPEG = std::move(res.JPEG);
  page.Result.Key = key;
  page.Result.StdDev = res.StdDev;
  page.Result.Text = res.Text;
  page.Result.Barcodes = res.BarcodeStrings();

  UploadMeta meta{.Name = key, .ContentType = "image/jpeg", .Document = 0, .Scanner = req.Scanner};
  if (res.BarcodeTried) {
    meta.Barcodes = page.Result.Barcodes;
    // The set counts each stage once per page, even when several barcodes were read at the same
    // stage.
    std::set<std::string> stages;
    for (const auto& b : res.Barcodes) {
      if (!b.Stage.empty()) stages.insert(b.Stage);
    }
    if (tm != nullptr) {
      for (const auto& stage : stages) tm->Metric(category, "barcode_read_" + stage + "_count", 1);
      if (index == 0) tm->Metric(category, "barcode_first_page_count", 1);
    }
    // Only a first page on which the search found nothing gets a miss report, attached both to the
    // result and to the upload metadata.
    if (index == 0 && res.Barcodes.empty()) {
      base::OrderedJson miss{
          {"agent", Version},
          {"decoder", "zxing-cpp"},
          {"dpi", std::max(0, req.ScanOption.DPI.Int())},
          {"effort", std::string(pipeline::EffortString(opts.Effort))},
          {"h", res.Height},
          {"ms", wholeMs(res.BarcodeTime)},
          {"stddev", res.StdDev},
          {"types", req.Barcodes},
          {"w", res.Width},
      };
      page.Result.BarcodeMiss = base::Marshal(miss);
      meta.BarcodeMiss = page.Result.BarcodeMiss;
    }
  }

  // Written before the upload starts, so a browser can fetch the page meanwhile. Pages are
  // sensitive: owner-only, and a failure only means the page cannot be served from the cache.
  if (!CacheDir.empty() && base::MakeDirs(CacheDir, 0700)) {
    (void)base::WriteFileAtomic(CacheDir / CacheName(key), page.JPEG, 0600);
  }

  // Uploads only when the job names a target; the start time is taken before the upload object is
  // built, so the reported speed covers all retry attempts.
  if (job.Upload) {
    const auto start = clock().Monotonic();
    FileUpload upload(*job.Upload, meta, page.JPEG, clock());
    File file;
    // file is assigned only when an attempt succeeds, so on failure it stays default and is never
    // read.
    auto r = WithRetry(ctx, clock(), 3, [&]() -> base::Result<void> {
      auto f = upload.Run(ctx);
      if (!f) return base::Fail(f.error());
      file = std::move(*f);
      return {};
    });
    if (r) {
      if (tm != nullptr) tm->UploadSpeed(job.Upload->OrgID, page.JPEG.size(), clock().Since(start));
      page.Result.FileID = file.ID;
      page.Result.Url = file.URL;
      page.Result.Token = file.Token;
    } else {
      logger().Warn("direct upload failed; page kept inline", {{"error", r.error()}});
    }
  }
  return std::optional<Page>(std::move(page));
}

}  // namespace quillpost::agent
