// Watched files in folders set to read barcodes: the barcodes choose the document's type, folder,
// store and values, and a file whose pages carry several documents is split into them.
#include <re2/re2.h>
#include <unistd.h>

#include "sablekit/pipeline/barcode/barcode.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/pipeline/codec/decode_image.h"
#include "sablekit/pipeline/codec/jpeg.h"
#include "sablekit/uploads/queued_jobs.h"
#include "src/watch/image_size.h"
#include "src/watch/shortcut.h"
#include "src/watch/spool.h"
#include "src/watch/watcher.h"

namespace quillpost::watch {

namespace pipeline = sablekit::pipeline;

namespace {

// The symbologies read on watched pages, in this order.
const std::vector<std::string>& barcodeFormats() {
  static const std::vector<std::string> formats = {"Code128", "QR", "Code39", "Code39X"};
  return formats;
}

// PDF pages are rendered this wide for barcode reading.
constexpr int kRenderWidth = 2000;
constexpr int kSplitQuality = 85;
// Scanned pages stay well below this (A4 at 600 dpi is 35 million pixels). A larger image is
// refused by its header, before decoding: a strip of many thousand columns compresses to a few
// kilobytes yet decodes to hundreds of megabytes, at every retry.
constexpr std::int64_t kMaxImagePixels = 40'000'000;

// Stops the rendering of a PDF whose first page has no barcode.
const base::Error& bareFirstPage() {
  static const base::Error e("no barcode on the first page");
  return e;
}

std::string stemOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

}  // namespace

void Watcher::fill(const base::Context& ctx, vtm::Client& client, vtm::Document& doc, const Group& group) {
  if (!group.docType) return;
  const auto& dt = *group.docType;
  doc.Type = dt.ID;
  if (!dt.FolderCode.empty()) {
    if (auto folder = client.FolderByCode(ctx, dt.FolderCode); folder && *folder > 0) doc.Folder = *folder;
  }
  auto values = group.values;
  if (values.empty()) return;
  if (auto stores = client.Stores(ctx)) {
    if (auto store = StoreFor(*stores, values); store > 0) doc.Store = store;
  }
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : values)
    if (dt.HasField(name)) fields[name] = value;
  if (!fields.empty()) doc.SetValues(fields);
}

base::Result<bool> Watcher::barcodes(const base::Context& ctx, vtm::Client& client, const Config& cfg,
                                     const std::string& path, const std::string& ext, vtm::Document& doc,
                                     const std::string& origin, const Stamp& stamp,
                                     std::map<std::string, std::int64_t> parts) {
  const bool isPDF = ext == ".pdf";
  const bool isImage =
      ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".tif" || ext == ".tiff";
  // No pages here, or no render child to read them: the plain road.
  if (!(isImage || isPDF) || !PDF) return false;

  // The rules come first: each page's barcodes are read as the page arrives.
  vtm::RuleInputs ruleInputs;
  std::shared_ptr<const pipeline::Rules> rules;
  {
    auto types = client.DocTypes(ctx);
    auto stores = client.Stores(ctx);
    if (types && stores) {
      ruleInputs = vtm::BarcodeRuleInputs(*types, *stores);
      rules = pipeline::NewRules(ruleInputs.Lines, ruleInputs.StoreCodes);
    }
  }
  std::vector<std::vector<std::string>> texts;
  auto read = [&](const pipeline::Image& image) -> base::Result<void> {
    auto found = pipeline::DecodeBarcodesRules(image, barcodeFormats(), 0, pipeline::Effort::Standard, rules);
    if (!found) return base::Fail(found.error());
    std::vector<std::string> page;
    for (const auto& b : *found) page.push_back(b.Text);
    texts.push_back(std::move(page));
    return {};
  };

  // A PDF's pages are rendered, read and put aside (as the PNG the child sent) one at a time, so
  // a long document costs one page of memory. An image file is one page, its first image, whose
  // barcodes the child reads: its pixels never come here.
  std::optional<Spool> spool;
  if (isPDF) {
    auto bytes = pageBytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto opened = Spool::Open();
    if (!opened) return std::unexpected(opened.error());
    spool = std::move(*opened);
    auto rendered = pdf::RenderEach(ctx, *PDF, *bytes, cfg.DecodeBarcode ? 1 : 0, kRenderWidth,
                                    [&](int index, std::string png, pipeline::Image page) -> base::Result<void> {
                                      if (auto err = ctx.Err()) return base::Fail(*err);
                                      if (auto r = read(page); !r) return r;
                                      // A bare first page decides the outcome: the rest need not
                                      // be rendered (again at every retry).
                                      if (index == 0 && texts.front().empty()) return base::Fail(bareFirstPage());
                                      return spool->Add(png);
                                    });
    if (!rendered && !rendered.error().Is(bareFirstPage())) {
      if (rendered.error().Is(pdf::ErrUnsupported())) return false;
      return std::unexpected(rendered.error());
    }
  } else {
    // Where the header says too much, the child is not even started; where this reading cannot
    // tell, the child refuses by the size its decoder reads, with the same text.
    if (auto size = FileHeaderSize(path); size && MorePixelsThan(*size, kMaxImagePixels)) {
      return std::unexpected(MakeFileError(pdf::ImageTooLargeText(size->width, size->height)));
    }
    auto found = pdf::ImageBarcodes(ctx, *PDF, path,
                                    {barcodeFormats(), ruleInputs.Lines, ruleInputs.StoreCodes, kMaxImagePixels});
    if (!found && found.error().Is(pdf::ErrImageTooLarge())) {
      return std::unexpected(MakeFileError(found.error().Message()));
    }
    if (!found) return std::unexpected(found.error());
    texts.push_back(std::move(*found));
  }
  if (texts.empty()) return false;

  auto barcodeFailure = [&](std::string message) -> base::Result<bool> {
    if (cfg.ErrorFolder <= 0) return std::unexpected(MakeFileError(std::move(message)));
    doc.Folder = cfg.ErrorFolder;
    doc.Note = std::move(message);
    return false;
  };
  if (texts.front().empty()) return barcodeFailure("Missing barcode on first page");

  auto types = client.DocTypes(ctx);
  if (!types) return std::unexpected(types.error());
  auto [groups, all] = GroupPages(texts, Formats(*types));

  if (groups.size() == 1) {
    if (!groups[0].docType) {
      std::string joined;
      for (const auto& t : all) joined += (joined.empty() ? "" : ",") + t;
      return barcodeFailure("Improperly formatted barcode: " + joined);
    }
    fill(ctx, client, doc, groups[0]);
    return false;
  }

  EnqueueFn enqueue = Queue ? Queue() : EnqueueFn{};
  if (!enqueue) return base::Fail("not signed in");
  // One page back in memory at a time, from the spool: only a PDF has several pages to split.
  auto pageJPEG = [&](int page) -> base::Result<std::string> {
    auto png = spool->Get(static_cast<std::size_t>(page));
    if (!png) return base::Fail(png.error());
    auto img = pipeline::decodePNG(*png);
    if (!img) return base::Fail(img.error());
    return pipeline::EncodeJPEG(*img, kSplitQuality);
  };
  bool failedAny = false;
  const std::string stem = stemOf(path);
  const std::string shortcut = ShortcutPath(path);
  // Each part's document is remembered as soon as it is made, so that a retry or a restart after
  // a failed or interrupted split goes on in the same documents; pages the queue took then (it
  // remembers them also once sent) are not queued again.
  Entry progress{stamp, 0, Phase::kCreated, std::move(parts)};
  std::optional<sablekit::uploads::QueuedJobs> queuedBefore;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    const std::string key = std::to_string(g + 1) + " " + group.code;
    std::int64_t id = 0;
    if (auto known = progress.Parts.find(key); known != progress.Parts.end()) {
      id = known->second;
      if (!queuedBefore) queuedBefore = sablekit::uploads::QueuedJobs::Read(UploadRoot);
    } else {
    vtm::Document part;
    part.Name = stem + " " + group.code;
    fill(ctx, client, part, group);
      auto made = client.CreateDocument(ctx, part);
      if (!made) {
      failedAny = true;
      continue;
    }
      id = *made;
      progress.Parts[key] = id;
      (void)record(path, progress);
    }
    for (std::size_t i = 0; i < group.pages.size(); ++i) {
      const std::string name = group.code + "-" + std::to_string(i + 1);
      if (queuedBefore && queuedBefore->Holds(id, name)) continue;
      auto jpeg = pageJPEG(group.pages[i]);
      if (!jpeg) {
        failedAny = true;
        break;
      }
      sablekit::uploads::Data data;
      data.Document = id;
      data.Name = name;
      data.ContentType = "image/jpeg";
      data.Bytes = std::move(*jpeg);
      if (!enqueue(ctx, data)) {
        failedAny = true;
        break;
      }
    }
    if (cfg.CreateShortcut) {
      // The barcode is outside text: it must not lead the shortcut out of the folder.
      std::string partShortcut = shortcut.substr(0, shortcut.size() - 4) + "-" + SafeNamePart(group.code) + ".url";
      (void)WriteShortcut(partShortcut, DocumentAddress(origin, id), iconFile_);
    }
    if (cfg.OpenOnSync && OpenURL) (void)OpenURL(DocumentAddress(origin, id));
  }
  if (failedAny) return std::unexpected(MakeFileError("Some pages couldn't be uploaded"));
  (void)record(path, Entry{stamp, 0, Phase::kDone});
  if (cfg.DeleteOnSync) {
    // Only the content that was read is on the server: a changed file stays.
    if (auto now = StampOf(path); now && *now == stamp) ::unlink(path.c_str());
  }
  return true;
}

}  // namespace quillpost::watch
