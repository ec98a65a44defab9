// The render child: reads the PDF from standard input, does the one thing its mode asks with
// poppler, writes the framed answer and exits.
#include <png.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include "sablekit/pipeline/codec/decode_image.h"
#include "src/pdf/protocol_internal.h"

namespace quillpost::pdf {

namespace {

// The answer, written through a small buffer. Write errors are not examined: a parent that has
// gone away cannot be told anything.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { Flush(); }

  void Item(std::string_view data) {
    Length(static_cast<std::uint32_t>(data.size()));
    Bytes(data);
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

base::Result<std::string> encodePNG(const poppler::image& img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.width());
  png.height = static_cast<png_uint_32>(img.height());
  png.format = PNG_FORMAT_RGB;
  std::size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  // Uninitialised on purpose: the bound is generous and untouched pages cost nothing.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return base::Fail("png: out of memory");
  png_alloc_size_t written = size;
  if (!png_image_write_to_memory(&png, buf.get(), &written, 0, img.const_data(), img.bytes_per_row(), nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return base::Fail("png: " + why);
  }
  return std::string(buf.get(), written);
}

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
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> page((*doc)->create_page(i));
    auto png =
        page ? renderPage(renderer, *page, req.width) : base::Result<std::string>(base::Fail("page cannot be read"));
    if (!png) return "page " + std::to_string(i + 1) + ": " + png.error().Message();
    out.Item(*png);
  }
  return "";
}

std::string text(const std::string& data, Writer& out) {
  auto doc = open(data);
  if (!doc) return doc.error().Message();
  std::string all;
  int n = (*doc)->pages();
  for (int i = 0; i < n && all.size() <= kMaxTextBytes; ++i) {
    std::unique_ptr<poppler::page> page((*doc)->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 = page->text().to_utf8();
    std::string_view t(utf8.data(), utf8.size());
    // The library ends a page with a form feed; our own line feed separates pages instead.
    if (t.ends_with('\f')) t.remove_suffix(1);
    all.append(t);
    all += '\n';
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

}  // namespace

int RunHelper(std::string_view mode, int in, int out) {
  auto req = ParseRequest(mode);
  if (!req) return 2;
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
