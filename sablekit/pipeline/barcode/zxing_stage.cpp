// The library stage: zxing-cpp on the page image.
#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/Point.h>
#include <ZXing/Quadrilateral.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/Result.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>

#include "sablekit/pipeline/barcode/barcode_stages.h"
#include "sablekit/pipeline/barcode/code39/code39_extended.h"

// The installed library is built with assertions on, and its own Result equality asserts that a
// linear symbol was seen on one line only; ReadBarcodes compares a symbol it has seen on several
// lines whenever it meets the symbol again (rotated, downscaled, or a second copy of the label),
// which aborts the process on ordinary pages. The library calls this operator through its PLT,
// so a definition in the executable takes its place. It lives in this file so that every
// program that can reach the library stage carries it; resultEqualityGuardActive() checks that
// it really is the one in use.
//
// Same symbol: same format and text, and for matrix codes one centre inside the other's outline;
// for linear codes one read line lies within half the symbol's length of the other's start
// (asked both ways round, so the answer does not depend on the order of the two).
namespace ZXing {

namespace {

bool lineNear(const Result& a, const Result& b) {
  const auto& pa = a.position();
  const auto& pb = b.position();
  auto dTop = maxAbsComponent(pb.topLeft() - pa.topLeft());
  auto dBottom = maxAbsComponent(pb.bottomLeft() - pa.topLeft());
  auto length = maxAbsComponent(pa.topLeft() - pa.bottomRight());
  return std::min(dTop, dBottom) < length / 2;
}

}  // namespace

bool Result::operator==(const Result& o) const {
  if (format() != o.format() || text() != o.text()) return false;
  if (BarcodeFormats(BarcodeFormat::MatrixCodes).testFlag(format())) {
    return IsInside(Center(o.position()), position()) || IsInside(Center(position()), o.position());
  }
  return lineNear(*this, o) || lineNear(o, *this);
}

}  // namespace ZXing

namespace sablekit::pipeline {

namespace {

// Where this file's code was loaded from; the winning operator== must come from the same place.
void guardAnchor() {}

constexpr char kResultEqualitySymbol[] = "_ZNK5ZXing6ResulteqERKS0_";

bool findGuard() {
  void* found = dlsym(RTLD_DEFAULT, kResultEqualitySymbol);
  Dl_info ours{}, theirs{};
  if (found == nullptr || dladdr(reinterpret_cast<void*>(&guardAnchor), &ours) == 0 || dladdr(found, &theirs) == 0) {
    return false;
  }
  if (ours.dli_fbase != theirs.dli_fbase) return false;
  // The library must also call it through a relocation: one linked with -Bsymbolic(-functions)
  // calls its own copy directly, whatever the dynamic linker would find.
  return bindsThroughRelocation(reinterpret_cast<const void*>(&ZXing::ReadBarcodes), kResultEqualitySymbol, found);
}

struct RelocationSearch {
  const void* inLibrary;
  const char* symbol;
  const void* ours;
  bool found = false;  // the object holding inLibrary was seen
  bool ok = false;
};

// One loaded object: when it holds the address, look at its dynamic section.
int checkObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* q = static_cast<RelocationSearch*>(data);
  const auto address = reinterpret_cast<std::uintptr_t>(q->inLibrary);
  const ElfW(Dyn)* dynamic = nullptr;
  bool holds = false;
  std::uintptr_t lowest = UINTPTR_MAX, highest = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr, to = from + ph.p_memsz;
    holds = holds || (address >= from && address < to);
    lowest = std::min(lowest, from);
    highest = std::max(highest, to);
  }
  if (!holds) return 0;
  q->found = true;
  if (dynamic == nullptr) return 1;

  // The dynamic linker has usually made these addresses absolute already; offsets are made so here.
  auto absolute = [&](ElfW(Addr) a) { return a < info->dlpi_addr ? info->dlpi_addr + a : a; };
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Rela) * tables[2] = {};
  std::size_t sizes[2] = {};
  bool symbolic = false;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        symtab = reinterpret_cast<const ElfW(Sym)*>(absolute(d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        strtab = reinterpret_cast<const char*>(absolute(d->d_un.d_ptr));
        break;
      case DT_JMPREL:
        tables[0] = reinterpret_cast<const ElfW(Rela)*>(absolute(d->d_un.d_ptr));
        break;
      case DT_PLTRELSZ:
        sizes[0] = d->d_un.d_val;
        break;
      case DT_RELA:
        tables[1] = reinterpret_cast<const ElfW(Rela)*>(absolute(d->d_un.d_ptr));
        break;
      case DT_RELASZ:
        sizes[1] = d->d_un.d_val;
        break;
      case DT_SYMBOLIC:
        symbolic = true;
        break;
      case DT_FLAGS:
        symbolic = symbolic || (d->d_un.d_val & DF_SYMBOLIC) != 0;
        break;
      default:
        break;
    }
  }
  if (symbolic || symtab == nullptr || strtab == nullptr) return 1;
  bool named = false, allOurs = true;
  for (int t = 0; t < 2; ++t) {
    if (tables[t] == nullptr) continue;
    for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto sym = ELF64_R_SYM(r.r_info);
      if (sym == 0 || std::strcmp(strtab + symtab[sym].st_name, q->symbol) != 0) continue;
      named = true;
      // A filled slot must point at our definition; one still pointing into the library itself
      // is a lazy call not yet made, which the dynamic linker will resolve as dlsym did.
      const auto slot = *reinterpret_cast<const std::uintptr_t*>(info->dlpi_addr + r.r_offset);
      const bool lazy = slot >= lowest && slot < highest;
      allOurs = allOurs && (lazy || slot == reinterpret_cast<std::uintptr_t>(q->ours));
    }
  }
  q->ok = named && allOurs;
  return 1;
}

// A view of the pixels the library can read as they are, or nullopt when the buffer does not
// hold the rectangle it claims (the library checks nothing itself).
std::optional<ZXing::ImageView> viewOf(const Image& image) {
  const Rect& r = Bounds(image);
  const int w = r.Width(), h = r.Height();
  auto fits = [&](std::size_t size, int stride, int bytesPerPixel) {
    return stride >= w * bytesPerPixel && size >= static_cast<std::size_t>(stride) * static_cast<std::size_t>(h - 1) +
                                                      static_cast<std::size_t>(w) * bytesPerPixel;
  };
  if (const auto* g = std::get_if<Gray>(&image)) {
    if (!fits(g->pix.size(), g->stride, 1)) return std::nullopt;
    return ZXing::ImageView(g->pix.data(), w, h, ZXing::ImageFormat::Lum, g->stride);
  }
  if (const auto* y = std::get_if<YCbCr>(&image)) {
    if (!fits(y->y.size(), y->y_stride, 1)) return std::nullopt;
    return ZXing::ImageView(y->y.data(), w, h, ZXing::ImageFormat::Lum, y->y_stride);
  }
  const auto& rgba = std::get<RGBA>(image);
  if (!fits(rgba.pix.size(), rgba.stride, 4)) return std::nullopt;
  // Premultiplied colour reads as it is: the library looks at luminance only.
  return ZXing::ImageView(rgba.pix.data(), w, h, ZXing::ImageFormat::RGBX, rgba.stride);
}

Rect boxOf(const ZXing::Position& p) {
  Rect box{p[0].x, p[0].y, p[0].x, p[0].y};
  for (const auto& c : p) {
    box.x0 = std::min(box.x0, c.x);
    box.y0 = std::min(box.y0, c.y);
    box.x1 = std::max(box.x1, c.x);
    box.y1 = std::max(box.y1, c.y);
  }
  ++box.x1;  // corners are pixels: the maximum corner is excluded
  ++box.y1;
  return box;
}

// The clockwise turn that makes the symbol read left to right, from the library's rotation
// (counter-clockwise degrees: 0, 90, 180, -90 for linear codes).
double angleOf(int rotation) {
  int a = (360 - rotation) % 360;
  if (a < 0) a += 360;
  return a;
}

}  // namespace

bool bindsThroughRelocation(const void* inLibrary, const char* symbol, const void* ours) {
  RelocationSearch q{inLibrary, symbol, ours};
  dl_iterate_phdr(checkObject, &q);
  return q.found && q.ok;
}

bool resultEqualityGuardActive() {
  static const bool active = findGuard();
  return active;
}

namespace {

// The library formats of the wanted kinds.
ZXing::BarcodeFormats libraryFormatsOf(const Formats& formats) {
  ZXing::BarcodeFormats libraryFormats;
  if (wanted(formats, "Code128")) libraryFormats |= ZXing::BarcodeFormat::Code128;
  // One Code 39 reader for both: the standard reading always, the full ASCII one decided by the
  // caller, because the library's extended mode drops symbols that are not valid full ASCII.
  if (wanted(formats, "Code39") || wanted(formats, "Code39X")) libraryFormats |= ZXing::BarcodeFormat::Code39;
  if (wanted(formats, "QR")) libraryFormats |= ZXing::BarcodeFormat::QRCode;
  return libraryFormats;
}

// Every library call goes through here: the guard must be in effect, and the library's
// exceptions become errors.
base::Result<ZXing::Results> readGuarded(const ZXing::ImageView& view, const ZXing::DecodeHints& hints) {
  if (!resultEqualityGuardActive()) {
    return base::Fail("barcode library guard is not in effect in this program (see zxing_stage.cpp)");
  }
  try {
    return ZXing::ReadBarcodes(view, hints);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  } catch (...) {
    return base::Fail("barcode library failed");
  }
}

}  // namespace

base::Result<std::vector<Rect>> otherSymbolBoxes(const Image& image, const Formats& formats) {
  const ZXing::BarcodeFormats taken = libraryFormatsOf(formats);
  ZXing::BarcodeFormats others;
  for (auto f : ZXing::BarcodeFormats(ZXing::BarcodeFormat::Any)) {
    if (!taken.testFlag(f)) others |= f;
  }
  if (others.empty() || Bounds(image).Empty()) return std::vector<Rect>{};
  auto view = viewOf(image);
  if (!view) return base::Fail("image buffer smaller than its size");
  ZXing::DecodeHints hints;
  hints.setFormats(others).setTryHarder(true).setTryRotate(true).setTryDownscale(true);
  auto results = readGuarded(*view, hints);
  if (!results) return std::unexpected(results.error());
  std::vector<Rect> boxes;
  for (const auto& r : *results) {
    if (r.isValid()) boxes.push_back(boxOf(r.position()));
  }
  return boxes;
}

std::optional<LineRead> readCode128Line(const Gray& g) {
  const int w = g.rect.Width(), h = g.rect.Height();
  if (w <= 0 || h <= 0 || g.stride < w ||
      g.pix.size() <
          static_cast<std::size_t>(g.stride) * static_cast<std::size_t>(h - 1) + static_cast<std::size_t>(w)) {
    return std::nullopt;
  }
  const ZXing::ImageView view(g.pix.data(), w, h, ZXing::ImageFormat::Lum, g.stride);
  // The crop is already turned to read across; a downscaled copy would undo the enlargement.
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::Code128)
      .setTryHarder(true)
      .setTryRotate(false)
      .setTryDownscale(false)
      .setBinarizer(ZXing::Binarizer::LocalAverage)
      .setMaxNumberOfSymbols(1);
  auto results = readGuarded(view, hints);
  if (!results) return std::nullopt;
  for (const auto& r : *results) {
    if (!r.isValid()) continue;
    const auto& pos = r.position();
    return LineRead{r.text(), pos.topLeft().x > pos.topRight().x || r.orientation() == 180};
  }
  return std::nullopt;
}

base::Result<std::vector<Barcode>> decode(const Image& image, const Formats& formats) {
  const ZXing::BarcodeFormats libraryFormats = libraryFormatsOf(formats);
  const bool extended = wanted(formats, "Code39X");
  if (libraryFormats.empty()) return std::vector<Barcode>{};

  if (Bounds(image).Empty()) return std::vector<Barcode>{};
  auto view = viewOf(image);
  if (!view) return base::Fail("image buffer smaller than its size");

  ZXing::DecodeHints hints;
  hints.setFormats(libraryFormats).setTryHarder(true).setTryRotate(true).setTryDownscale(true);
  auto read = readGuarded(*view, hints);
  if (!read) return std::unexpected(read.error());
  const ZXing::Results& results = *read;

  std::vector<Barcode> list;
  for (const auto& r : results) {
    if (!r.isValid()) continue;
    Barcode b;
    b.Text = r.text();
    switch (r.format()) {
      case ZXing::BarcodeFormat::Code128:
        b.Type = "Code128";
        break;
      case ZXing::BarcodeFormat::QRCode:
        b.Type = "QR";
        break;
      default:
        b.Type = "Code39Standard";
        if (extended) {
          if (auto full = code39Extended(b.Text)) {
            b.Type = "Code39Extended";
            b.Text = std::move(*full);
          }
        }
        break;
    }
    b.Angle = angleOf(r.orientation());
    b.box = boxOf(r.position());
    // Two copies of a label, or one symbol met twice, give one record.
    if (!hasBarcode(list, b)) list.push_back(std::move(b));
  }
  return list;
}

}  // namespace sablekit::pipeline
