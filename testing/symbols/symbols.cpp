#include "testing/symbols/symbols.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "testing/symbols/library_symbols.h"

namespace qp_testing::symbols {
namespace {

Gray makeGray(int w, int h) {
  Gray g;
  g.rect = {0, 0, w, h};
  g.stride = w;
  g.pix.assign(static_cast<std::size_t>(w) * h, 255);
  return g;
}

std::vector<double> gaussianKernel(double sigma) {
  int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> k(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += k[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : k) v /= sum;
  return k;
}

// One separable pass along rows (dx = 1) or columns (dx = 0), edges clamped.
std::vector<double> blurPass(const std::vector<double>& in, int w, int h, const std::vector<double>& k,
                             bool alongRows) {
  std::vector<double> out(in.size());
  int radius = static_cast<int>(k.size() / 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -radius; i <= radius; ++i) {
        int xx = alongRows ? std::clamp(x + i, 0, w - 1) : x;
        int yy = alongRows ? y : std::clamp(y + i, 0, h - 1);
        s += k[i + radius] * in[static_cast<std::size_t>(yy) * w + xx];
      }
      out[static_cast<std::size_t>(y) * w + x] = s;
    }
  }
  return out;
}

Gray jpegRoundTrip(const Gray& g, int quality) {
  const int w = g.rect.Width(), h = g.rect.Height();
  tjhandle enc = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(enc, g.pix.data(), w, g.stride, h, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, quality, 0) != 0) {
    tjDestroy(enc);
    throw std::runtime_error("jpeg encode failed");
  }
  tjDestroy(enc);
  Gray out = makeGray(w, h);
  tjhandle dec = tjInitDecompress();
  int rc = tjDecompress2(dec, jpeg, size, out.pix.data(), w, out.stride, h, TJPF_GRAY, 0);
  tjDestroy(dec);
  tjFree(jpeg);
  if (rc != 0) throw std::runtime_error("jpeg decode failed");
  return out;
}

std::optional<std::string> read(const Gray& g, ZXing::BarcodeFormat format) {
  try {
    ZXing::ImageView view(g.pix.data(), g.rect.Width(), g.rect.Height(), ZXing::ImageFormat::Lum, g.stride);
    auto hints = ZXing::DecodeHints().setFormats(format).setTryHarder(true).setTryRotate(true).setTryDownscale(true);
    ZXing::Result r = ZXing::ReadBarcode(view, hints);
    if (r.isValid()) return r.text();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::vector<int> Code128ValuesB(std::string_view text) {
  std::vector<int> values = {104};
  // The check symbol: the start value plus each value times its position, modulo 103.
  int sum = 104;
  for (std::size_t i = 0; i < text.size(); ++i) {
    values.push_back(static_cast<unsigned char>(text[i]) - 32);
    sum += values.back() * static_cast<int>(i + 1);
  }
  values.push_back(sum % 103);
  return values;
}

std::vector<double> Code128Runs(std::string_view text) {
  return LinearRuns(ZXing::BarcodeFormat::Code128, std::string(text));
}

std::vector<double> Code39Runs(std::string_view text, double ratio) {
  std::vector<double> runs = LinearRuns(ZXing::BarcodeFormat::Code39, std::string(text));
  for (double& r : runs) {
    if (r == 2) r = ratio;  // the library draws wide elements two modules wide
  }
  return runs;
}

Gray Draw(std::span<const double> runs, const Print& print) {
  std::vector<std::pair<double, double>> bars;
  double pos = print.quiet + print.offset;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    double w = runs[i] * print.module;
    if (i % 2 == 0) bars.emplace_back(pos - print.inkSpread, pos + w + print.inkSpread);
    pos += w;
  }
  const int width = static_cast<int>(std::ceil(pos)) + print.quiet;
  const int height = print.height + 2 * print.quiet;
  Gray g = makeGray(width, height);
  std::vector<std::uint8_t> column(width);
  for (int x = 0; x < width; ++x) {
    double c = 0;
    for (auto [a, b] : bars) c += std::max(0.0, std::min<double>(b, x + 1) - std::max<double>(a, x));
    c = std::min(c, 1.0);
    column[x] = static_cast<std::uint8_t>(std::lround(print.paper + c * (print.ink - print.paper)));
  }
  for (int y = 0; y < height; ++y) {
    bool inBars = y >= print.quiet && y < print.quiet + print.height;
    for (int x = 0; x < width; ++x)
      g.pix[static_cast<std::size_t>(y) * g.stride + x] = inBars ? column[x] : print.paper;
  }
  return g;
}

void AddNoise(std::vector<double>& profile, double sigma, unsigned seed) {
  if (sigma <= 0) return;
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, sigma);
  for (double& v : profile) v += noise(rng);
}

Gray Degrade(const Gray& g, const Damage& damage) {
  const int w = g.rect.Width(), h = g.rect.Height();
  std::vector<double> v(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      v[static_cast<std::size_t>(y) * w + x] = g.pix[static_cast<std::size_t>(y) * g.stride + x];
  }
  if (damage.blur > 0) {
    auto k = gaussianKernel(damage.blur);
    v = blurPass(blurPass(v, w, h, k, true), w, h, k, false);
  }
  if (damage.noise > 0) {
    std::mt19937 rng(damage.seed);
    std::normal_distribution<double> n(0, damage.noise);
    for (double& x : v) x += n(rng);
  }
  Gray out = makeGray(w, h);
  for (std::size_t i = 0; i < v.size(); ++i)
    out.pix[i] = static_cast<std::uint8_t>(std::clamp(std::lround(v[i]), 0L, 255L));
  if (damage.jpegQuality > 0) out = jpegRoundTrip(out, damage.jpegQuality);
  return out;
}

void Fill(Gray& g, Rect r, std::uint8_t value) {
  for (int y = std::max(r.y0, 0); y < std::min(r.y1, g.rect.Height()); ++y) {
    for (int x = std::max(r.x0, 0); x < std::min(r.x1, g.rect.Width()); ++x)
      g.pix[static_cast<std::size_t>(y) * g.stride + x] = value;
  }
}

void Scribble(Gray& page, Rect area, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int base = area.y0 + 20; base + 6 <= area.y1; base += 24) {
    int x = area.x0;
    while (x < area.x1 - 12) {
      const int letters = pick(2, 8);
      for (int l = 0; l < letters && x < area.x1 - 12; ++l) {
        const int w = pick(5, 9), stroke = pick(1, 2);
        const int top = base - (pick(0, 3) == 0 ? 16 : 11);
        Fill(page, {x, top, x + stroke, base}, 20);
        if (pick(0, 1)) Fill(page, {x + w - stroke, base - 11, x + w, base}, 20);
        const int bar = pick(0, 2);
        const int y = bar == 0 ? base - 11 : bar == 1 ? base - 6 : base - 2;
        Fill(page, {x, y, x + w, y + stroke}, 20);
        x += w + pick(2, 3);
      }
      x += pick(6, 10);
    }
  }
}

Gray Transpose(const Gray& g) {
  const int w = g.rect.Width(), h = g.rect.Height();
  Gray t = makeGray(h, w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      t.pix[static_cast<std::size_t>(x) * t.stride + y] = g.pix[static_cast<std::size_t>(y) * g.stride + x];
  }
  return t;
}

Gray Rotate180(const Gray& g) {
  const int w = g.rect.Width(), h = g.rect.Height();
  Gray r = makeGray(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      r.pix[static_cast<std::size_t>(h - 1 - y) * r.stride + (w - 1 - x)] =
          g.pix[static_cast<std::size_t>(y) * g.stride + x];
    }
  }
  return r;
}

std::optional<std::string> LibraryRead(const Gray& g, std::string_view format) {
  auto f = format == "Code39" ? ZXing::BarcodeFormat::Code39 : ZXing::BarcodeFormat::Code128;
  if (auto text = read(g, f)) return text;
  for (int t : {90, 60, 40}) {
    Gray bw = g;
    for (auto& p : bw.pix) p = p < t ? 0 : 255;
    if (auto text = read(bw, f)) return text;
  }
  return std::nullopt;
}

}  // namespace qp_testing::symbols
