// JPEG decoding and encoding through TurboJPEG. A TurboJPEG handle must not be shared between
// threads, so every thread keeps its own pair.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sablekit/pipeline/codec/decode_image.h"
#include "sablekit/pipeline/codec/jpeg.h"

namespace sablekit::pipeline {

namespace {

struct ThreadCodec {
  tjhandle decoder = nullptr;
  tjhandle encoder = nullptr;

  ~ThreadCodec() {
    if (decoder != nullptr) tjDestroy(decoder);
    if (encoder != nullptr) tjDestroy(encoder);
  }
};

thread_local ThreadCodec codec;

tjhandle& decoder() {
  if (codec.decoder == nullptr) codec.decoder = tjInitDecompress();
  return codec.decoder;
}

tjhandle& encoder() {
  if (codec.encoder == nullptr) codec.encoder = tjInitCompress();
  return codec.encoder;
}

// The error of a failed call. The handle is dropped with it: a call that fails part-way (a
// damaged header, say) can leave the handle in a state every later call refuses, and one bad
// page must not spoil the thread's next pages. `warning` tells whether the codec stopped only at
// a warning (which the flags below make fatal).
base::Error tjError(tjhandle& h, bool* warning = nullptr) {
  base::Error e(std::string("jpeg: ") + (h != nullptr ? tjGetErrorStr2(h) : "cannot start the codec"));
  if (warning != nullptr) *warning = h != nullptr && tjGetErrorCode(h) == TJERR_WARNING;
  if (h != nullptr) tjDestroy(h);
  h = nullptr;
  return e;
}

std::optional<Subsample> subsampleOf(int tjSamp) {
  switch (tjSamp) {
    case TJSAMP_444:
      return Subsample::k444;
    case TJSAMP_422:
      return Subsample::k422;
    case TJSAMP_420:
      return Subsample::k420;
    case TJSAMP_440:
      return Subsample::k440;
    case TJSAMP_411:
      return Subsample::k411;
    default:
      return std::nullopt;
  }
}

std::optional<int> tjSampOf(Subsample s) {
  switch (s) {
    case Subsample::k444:
      return TJSAMP_444;
    case Subsample::k422:
      return TJSAMP_422;
    case Subsample::k420:
      return TJSAMP_420;
    case Subsample::k440:
      return TJSAMP_440;
    case Subsample::k411:
      return TJSAMP_411;
    default:
      return std::nullopt;
  }
}

// Whether the encoder can read the planes as they are: a subsampling it knows, the chroma pairs
// aligned to the first pixel, and rows and planes padded to whole chroma samples.
bool encodableAsPlanes(const YCbCr& c) {
  auto samp = tjSampOf(c.ratio);
  if (!samp || c.rect.x0 % ChromaDivX(c.ratio) != 0 || c.rect.y0 % ChromaDivY(c.ratio) != 0) return false;
  const int w = c.rect.Width(), h = c.rect.Height();
  const size_t chroma = static_cast<size_t>(c.c_stride) * tjPlaneHeight(1, h, *samp);
  return c.y_stride >= tjPlaneWidth(0, w, *samp) && c.c_stride >= tjPlaneWidth(1, w, *samp) &&
         c.y.size() >= static_cast<size_t>(c.y_stride) * tjPlaneHeight(0, h, *samp) && c.cb.size() >= chroma &&
         c.cr.size() >= chroma;
}

// Stop at the first warning (a truncated or damaged stream is an error, not a grey-filled page)
// and cap progressive scans, so hostile files cannot spin the decoder.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

bool endsWithEndMarker(std::string_view data) { return data.ends_with("\xFF\xD9"); }

// One decoding attempt; `warning` is set when it failed on a warning only.
base::Result<Image> decodeOnce(std::string_view data, bool& warning) {
  warning = false;
  tjhandle& h = decoder();
  if (h == nullptr) return base::Fail(tjError(h, &warning));
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  const auto size = static_cast<unsigned long>(data.size());
  int w = 0, ht = 0, samp = 0, space = 0;
  if (tjDecompressHeader3(h, src, size, &w, &ht, &samp, &space) != 0) return base::Fail(tjError(h, &warning));
  if (auto ok = checkImageSize("jpeg", w, ht); !ok) return base::Fail(ok.error());

  if (space == TJCS_GRAY) {
    Gray g = AllocGray(w, ht);
    if (tjDecompress2(h, src, size, g.pix.data(), w, w, ht, TJPF_GRAY, kDecodeFlags) != 0) {
      return base::Fail(tjError(h, &warning));
    }
    return g;
  }

  if (auto ratio = subsampleOf(samp); space == TJCS_YCbCr && ratio) {
    // The planes as stored: no colour conversion, and the Y plane is the grey page. The decoder
    // writes every byte, padding included, so the planes are not cleared first.
    YCbCr img;
    img.rect = {0, 0, w, ht};
    img.ratio = *ratio;
    img.y_stride = tjPlaneWidth(0, w, samp);
    img.c_stride = tjPlaneWidth(1, w, samp);
    img.y.resize(static_cast<size_t>(img.y_stride) * tjPlaneHeight(0, ht, samp));
    img.cb.resize(static_cast<size_t>(img.c_stride) * tjPlaneHeight(1, ht, samp));
    img.cr.resize(img.cb.size());
    unsigned char* planes[3] = {img.y.data(), img.cb.data(), img.cr.data()};
    int strides[3] = {img.y_stride, img.c_stride, img.c_stride};
    if (tjDecompressToYUVPlanes(h, src, size, planes, w, strides, ht, kDecodeFlags) != 0) {
      return base::Fail(tjError(h, &warning));
    }
    return img;
  }

  RGBA m = AllocRGBA(w, ht);
  if (space == TJCS_CMYK || space == TJCS_YCCK) {
    // Stored as Adobe writes it (inverted), so colour = C' × K' / 255 per channel.
    if (tjDecompress2(h, src, size, m.pix.data(), w, m.stride, ht, TJPF_CMYK, kDecodeFlags) != 0) {
      return base::Fail(tjError(h, &warning));
    }
    for (size_t i = 0; i < m.pix.size(); i += 4) {
      unsigned k = m.pix[i + 3];
      for (int c = 0; c < 3; c++) m.pix[i + c] = static_cast<std::uint8_t>((m.pix[i + c] * k + 127) / 255);
      m.pix[i + 3] = 255;
    }
    return m;
  }
  if (tjDecompress2(h, src, size, m.pix.data(), w, m.stride, ht, TJPF_RGBA, kDecodeFlags) != 0) {
    return base::Fail(tjError(h, &warning));
  }
  return m;
}

}  // namespace

base::Result<Image> decodeJPEG(std::string_view data) {
  bool warning = false;
  auto img = decodeOnce(data, warning);
  if (img || !warning || endsWithEndMarker(data)) return img;
  // Scanners often leave out the end marker (or write half of it) after a whole page. The
  // codec's warning cannot tell that from data cut short, so the page is decoded again with the
  // marker supplied: a whole page then decodes without a warning, data that is really cut short
  // or damaged still fails.
  std::string completed(data.ends_with('\xFF') ? data.substr(0, data.size() - 1) : data);
  completed += "\xFF\xD9";
  bool again = false;
  auto retried = decodeOnce(completed, again);
  if (!retried) return img;  // the first error says what is wrong with the file as it is
  return retried;
}

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  tjhandle& h = encoder();
  if (h == nullptr) return base::Fail(tjError(h));
  quality = std::clamp(quality, 1, 100);
  const Rect& r = Bounds(img);
  if (r.Empty()) return base::Fail("jpeg: cannot encode an image without pixels");
  const int w = r.Width(), ht = r.Height();

  // TurboJPEG allocates and grows the output buffer; it is ours to free, failure or not.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = 0;
  if (auto* g = std::get_if<Gray>(&img)) {
    rc = tjCompress2(h, g->pix.data(), w, g->stride, ht, TJPF_GRAY, &out, &size, TJSAMP_GRAY, quality, 0);
  } else if (auto* c = std::get_if<YCbCr>(&img); c != nullptr && encodableAsPlanes(*c)) {
    const unsigned char* planes[3] = {c->y.data(), c->cb.data(), c->cr.data()};
    int strides[3] = {c->y_stride, c->c_stride, c->c_stride};
    rc = tjCompressFromYUVPlanes(h, planes, w, strides, ht, *tjSampOf(c->ratio), &out, &size, quality, 0);
  } else {
    RGBA scratch;
    const RGBA& m = rgbaOf(img, scratch);
    rc = tjCompress2(h, m.pix.data(), w, m.stride, ht, TJPF_RGBX, &out, &size, TJSAMP_420, quality, 0);
  }
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, tjFree);
  if (rc != 0) return base::Fail(tjError(h));
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace sablekit::pipeline
