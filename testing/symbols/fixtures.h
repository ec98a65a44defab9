// Pages for checking that barcode reading never reports a text that was not printed: A4 pages at
// 200 and 300 dpi holding symbols of many symbologies (drawn from the barcode library's writer),
// at several module sizes and angles, blurred, noised and JPEG-compressed, beside text, plus
// text-only pages and thin Code 128 labels. Generated on demand and deterministic: nothing is stored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/symbols/symbols.h"

namespace qp_testing::symbols {

// One symbol printed on a fixture page: the barcode record type a correct read gives ("Code128",
// "Code39Standard", "QR") or the symbology's name when no wanted kind covers it ("ITF", "EAN13" …),
// and its text as a reader returns it.
struct Printed {
  std::string type;
  std::string text;
};

struct FixturePage {
  std::string name;  // what is on it, for messages
  std::string data;  // the page encoded as JPEG (or PNG for the clean ones)
  std::vector<Printed> printed;
};

// The whole set, every page made afresh (a few seconds under sanitizers).
std::vector<FixturePage> NoWrongReadPages();

// One image of the template readers' sweep: a symbol on a small page beside lines of text.
struct SweepImage {
  std::string name;
  Gray page;
  Rect symbol;  // where the symbol (with its own quiet zone) lies on the page
  Printed printed;
};

// The sweep: twelve symbols (two Code 128 labels, Code 39, ITF, EAN-13, EAN-8, UPC-A, Codabar,
// Code 93, QR, Data Matrix, PDF417) at 1.0 to 3.3 px per module, three blurs and two levels of
// noise and JPEG: 432 images, made one by one as `visit` asks for them.
void ForEachSweepImage(const std::function<void(const SweepImage&)>& visit);
// The sweep image of that name, or nullopt.
std::optional<SweepImage> SweepImageNamed(const std::string& name);

}  // namespace qp_testing::symbols
