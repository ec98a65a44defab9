// The render child: reads the PDF (or image) from standard input, does the one thing its mode asks
// with poppler (or the image decoders), writes the framed answer and exits.
#include <png.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "sablekit/base/json.h"
#include "sablekit/pipeline/barcode/barcode.h"
#include "sablekit/pipeline/barcode/rules.h"
#include "sablekit/pipeline/codec/decode_image.h"
#include "sablekit/pipeline/image/gray.h"
#include "src/pdf/protocol_internal.h"

namespace quillpost::pdf {

namespace {

// The answer, written through a small buffer. Each item goes out whole at once: a page rendered
// is the parent's even when the next one ends the child. Write errors are not examined: a parent
// that has gone away cannot be told anything.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { Flush(); }

  void Item(std::string_view data) {
    Length(static_cast<std::uint32_t>(data.size()));
    Bytes(data);
    Flush();
  }
  void Length(std::uint32_t n) {
    const char b[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    Bytes(std::string_view(b, 4));
  }
  void Bytes(std::string_view data) {
    while (!data.empty()) {
      if (used_ == sizeof buf_) Flush();
      std::size_t k = std::min(data.size(), sizeof buf_ - used_);
      std::copy_n(data.data(), k, buf_ + used_);
      used_ += k;
      data.remove_prefix(k);
    }
  }
  void Flush() {
    std::size_t done = 0;
    while (done < used_ && !failed_) {
      ssize_t n = ::write(fd_, buf_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed_ = true;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buf_[4096];
  std::size_t used_ = 0;
  bool failed_ = false;
};

void silent(const std::string&, void*) {}

base::Result<std::string> readAll(int fd) {
  std::string data;
  std::size_t chunk = 256 * 1024;
  while (data.size() < kMaxInputBytes) {
    std::size_t old = data.size();
    data.resize(old + std::min(chunk, kMaxInputBytes - old));
    ssize_t n = ::read(fd, data.data() + old, data.size() - old);
    if (n < 0 && errno == EINTR) {
      data.resize(old);
      continue;
    }
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read PDF"));
    data.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return data;
}

using Document = std::unique_ptr<poppler::document>;

base::Result<Document> open(const std::string& data) {
  Document doc(poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size()), "", ""));
  if (!doc) return base::Fail("PDF cannot be opened");
  if (doc->is_locked()) return base::Fail("PDF is protected by a password");
  return doc;
}

// Whether every pixel of the RGB image is grey (R = G = B): a scanned page usually is, and its
// PNG then carries one channel instead of three.
bool allGrey(const poppler::image& img) {
  const char* row = img.const_data();
  for (int y = 0; y < img.height(); ++y, row += img.bytes_per_row()) {
    for (int x = 0; x < img.width(); ++x) {
      const char* p = row + 3 * x;
      if (p[0] != p[1] || p[1] != p[2]) return false;
    }
  }
  return true;
}

// The rows of an image to encode: 8-bit samples, one a pixel (grey) or three (RGB).
struct Raster {
  int width = 0;
  int height = 0;
  bool grey = false;
  std::function<const png_byte*(int y)> row;  // valid until the next call
};

struct PNGOut {
  std::string bytes;
  std::string error;
};

// Writes the rows; false when libpng failed (its message in out.error). Nothing here needs a
// destructor, as libpng's errors leave through longjmp.
bool writePNG(png_structp png, png_infop info, const Raster& img) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
               img.grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y) png_write_row(png, img.row(y));
  png_write_end(png, nullptr);
  return true;
}

// The image as PNG at zlib's fastest level with one cheap filter: it crosses a pipe to be decoded
// at once, so time matters and size hardly does.
base::Result<std::string> encodePNG(const Raster& img) {
  PNGOut out;
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &out,
      [](png_structp p, png_const_charp msg) {
        static_cast<PNGOut*>(png_get_error_ptr(p))->error = msg;
        png_longjmp(p, 1);
      },
      [](png_structp, png_const_charp) {});
  if (png == nullptr) return base::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<PNGOut*>(png_get_io_ptr(p))->bytes.append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  bool written = info != nullptr && writePNG(png, info, img);
  png_destroy_write_struct(&png, &info);
  if (!written) return base::Fail("png: " + (out.error.empty() ? std::string("out of memory") : out.error));
  return std::move(out.bytes);
}

// A rendered page, with one channel when it is all grey.
base::Result<std::string> encodePNG(const poppler::image& img) {
  const bool grey = allGrey(img);
  std::vector<png_byte> line(grey ? static_cast<std::size_t>(img.width()) : 0);
  return encodePNG(Raster{img.width(), img.height(), grey, [&](int y) -> const png_byte* {
                            const char* row = img.const_data() + static_cast<std::ptrdiff_t>(y) * img.bytes_per_row();
                            if (!grey) return reinterpret_cast<const png_byte*>(row);
                            for (int x = 0; x < img.width(); ++x) line[x] = static_cast<png_byte>(row[3 * x]);
                            return line.data();
                          }});
}

// The CPU limit the parent set is a budget per page. It bounds the start and the opening of the
// document as it stands; then every page gets the whole budget again on a timer of the process's
// CPU clock. The soft limit could not be moved on instead: the kernel checks it against tick
// samples, which on a busy machine drift from the CPU time used by more than any fixed slack over
// a long document, and so ended long documents that no page had kept spinning.
class CpuBudget {
 public:
  CpuBudget() = default;
  CpuBudget(const CpuBudget&) = delete;
  CpuBudget& operator=(const CpuBudget&) = delete;
  ~CpuBudget() {
    if (timer_) ::timer_delete(*timer_);
  }

  base::Result<void> Start() {
    struct rlimit r {};
    if (::getrlimit(RLIMIT_CPU, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return {};
    perPage_ = static_cast<time_t>(r.rlim_cur);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGKILL;  // unlike the limit's SIGXCPU, nothing the child inherited can ignore it
    timer_t t{};
    if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &t) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "CPU timer"));
    }
    timer_ = t;
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_CPU, &r) != 0) return base::Fail(base::Error::FromErrno(errno, "CPU limit"));
    Renew();
    return {};
  }
  void Renew() const {
    if (!timer_) return;
    itimerspec budget{};
    budget.it_value.tv_sec = perPage_;
    (void)::timer_settime(*timer_, 0, &budget, nullptr);
  }

 private:
  time_t perPage_ = 0;
  std::optional<timer_t> timer_;  // none: no limit was set
};

base::Result<std::string> renderPage(const poppler::page_renderer& renderer, const poppler::page& page, int width) {
  poppler::rectf box = page.page_rect();
  double w = box.width(), h = box.height();
  auto o = page.orientation();
  if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(w, h);
  if (!(w > 0 && h > 0)) return base::Fail("page has no size");
  double dpi = 72;
  int pw = static_cast<int>(std::ceil(w)), ph = static_cast<int>(std::ceil(h));
  if (width > 0) {
    dpi = 72.0 * width / w;
    pw = width;
    double scaled = std::round(h * width / w);
    if (!(scaled <= sablekit::pipeline::kMaxSide)) return base::Fail("page too large to render");
    ph = std::max(1, static_cast<int>(scaled));
  }
  if (std::int64_t{pw} * ph > sablekit::pipeline::kMaxPixels || ph > sablekit::pipeline::kMaxSide ||
      pw > sablekit::pipeline::kMaxSide) {
    return base::Fail("page too large to render");
  }
  poppler::image img = renderer.render_page(&page, dpi, dpi, 0, 0, pw, ph);
  // Out of memory, the library hands back a tiny placeholder instead of failing.
  if (!img.is_valid() || img.format() != poppler::image::format_rgb24 || img.width() != pw || img.height() != ph) {
    return base::Fail("page cannot be rendered");
  }
  return encodePNG(img);
}

std::string render(const std::string& data, const Request& req, Writer& out) {
  auto doc = open(data);
  if (!doc) return doc.error().Message();
  int n = (*doc)->pages();
  if (req.maxPages > 0 && req.maxPages < n) n = req.maxPages;
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_rgb24);
  CpuBudget budget;
  if (auto started = budget.Start(); !started) return started.error().Message();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> page((*doc)->create_page(i));
    auto png =
        page ? renderPage(renderer, *page, req.width) : base::Result<std::string>(base::Fail("page cannot be read"));
    if (!png) return "page " + std::to_string(i + 1) + ": " + png.error().Message();
    if (png->size() > PageBoundOf(*png, req.width).bytes) {
      return "page " + std::to_string(i + 1) + ": page too large to send";
    }
    out.Item(*png);
    budget.Renew();
  }
  return "";
}

std::string text(const std::string& data, Writer& out) {
  auto doc = open(data);
  if (!doc) return doc.error().Message();
  std::string all;
  int n = (*doc)->pages();
  CpuBudget budget;
  if (auto started = budget.Start(); !started) return started.error().Message();
  for (int i = 0; i < n && all.size() <= kMaxTextBytes; ++i, budget.Renew()) {
    std::unique_ptr<poppler::page> page((*doc)->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 = page->text().to_utf8();
    std::string_view t(utf8.data(), utf8.size());
    // The library ends a page with a form feed; our own line feed separates pages instead.
    if (t.ends_with('\f')) t.remove_suffix(1);
    all.append(t);
    all += '\n';
  }
  if (all.size() > kTextAnswer.itemBytes) {
    // Cut where a character begins: the parent takes no more.
    std::size_t cut = kTextAnswer.itemBytes;
    while (cut > 0 && (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) --cut;
    all.resize(cut);
  }
  if (!all.empty()) out.Item(all);
  return "";
}

std::string pages(const std::string& data, Writer& out) {
  auto doc = open(data);
  if (!doc) return doc.error().Message();
  out.Item(std::to_string((*doc)->pages()));
  return "";
}

// Exactly n bytes from fd; false when the stream ends or fails first.
bool readExactly(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// What to read barcodes as, from the start of the input: its length, then JSON.
std::optional<BarcodeQuery> readQuery(int fd) {
  unsigned char b[4];
  if (!readExactly(fd, reinterpret_cast<char*>(b), 4)) return std::nullopt;
  const std::uint32_t n =
      std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  if (n > kMaxQueryBytes) return std::nullopt;
  std::string text(n, '\0');
  if (!readExactly(fd, text.data(), n)) return std::nullopt;
  auto json = sablekit::base::ParseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  BarcodeQuery q;
  try {
    q.formats = json->value("formats", std::vector<std::string>{});
    q.expressions = json->value("expressions", std::vector<std::string>{});
    q.storeCodes = json->value("storeCodes", std::vector<std::string>{});
    q.maxPixels = json->value("maxPixels", std::int64_t{0});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return q;
}

// The barcodes of an image file's first image, read on its grey: the decoding, at up to four
// bytes a pixel, and the reader's working copies cost this process's memory; the parent receives
// the texts. Each goes as one item behind a marker byte, so that an empty text is not the end.
std::string barcodes(const std::string& data, const BarcodeQuery& query, Writer& out) {
  // The bound holds whatever the parent's own reading of the header found: it is applied to the
  // size the decoder itself reads, before it allocates or decodes any pixel.
  if (auto size = DecoderHeaderSize(data)) {
    if (query.maxPixels > 0 && size->width > query.maxPixels / size->height) {
      return ImageTooLargeText(size->width, size->height);
    }
    // Nor may an image of few pixels cost the memory of many through the pieces it is stored in.
    if (auto why = OversizedPieces(*size)) return *why;
  }
  sablekit::pipeline::Gray g;
  {
    auto img = sablekit::pipeline::DecodeImage(data);
    if (!img) return img.error().Message();
    // A grey file is read as it was decoded, not copied.
    if (auto* grey = std::get_if<sablekit::pipeline::Gray>(&*img)) {
      g = std::move(*grey);
    } else {
      g = sablekit::pipeline::grayOf(*img);
    }
  }
  auto rules = sablekit::pipeline::NewRules(query.expressions, query.storeCodes);
  auto found = sablekit::pipeline::DecodeBarcodesRules(sablekit::pipeline::Image(std::move(g)), query.formats, 0,
                                                       sablekit::pipeline::Effort::Standard, rules);
  if (!found) return found.error().Message();
  // No more than the parent takes: the texts that fit, in order.
  std::size_t bytes = 0, sent = 0;
  for (const auto& b : *found) {
    const std::string item = std::string(1, kBarcodeMark) + b.Text;
    if (sent == kBarcodesAnswer.items || item.size() > kBarcodesAnswer.totalBytes - bytes) break;
    out.Item(item);
    bytes += item.size();
    ++sent;
  }
  return "";
}

}  // namespace

int RunHelper(std::string_view mode, int in, int out) {
  auto req = ParseRequest(mode);
  if (!req) return 2;
  std::optional<BarcodeQuery> query;
  if (req->kind == Request::Kind::kBarcodes) {
    query = readQuery(in);
    if (!query) return 2;
  }
  auto data = readAll(in);
  if (!data) return 2;
  poppler::set_debug_error_function(silent, nullptr);
  Writer w(out);
  std::string message;
  try {
    switch (req->kind) {
      case Request::Kind::kRender:
        message = render(*data, *req, w);
        break;
      case Request::Kind::kText:
        message = text(*data, w);
        break;
      case Request::Kind::kPages:
        message = pages(*data, w);
        break;
      case Request::Kind::kBarcodes:
        message = barcodes(*data, *query, w);
        break;
    }
  } catch (const std::exception& e) {
    // Mostly std::bad_alloc at the address-space limit.
    message = std::string("render PDF: ") + e.what();
  } catch (...) {
    message = "render PDF: unknown failure";
  }
  if (message.size() > kMaxMessageBytes) message.resize(kMaxMessageBytes);
  w.Length(0);
  w.Item(message);
  w.Flush();
  return 0;
}

std::optional<int> HelperMain() {
  const char* mode = std::getenv(kHelperVariable);
  if (mode == nullptr || mode[0] == '\0') return std::nullopt;
  return RunHelper(mode, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace quillpost::pdf
