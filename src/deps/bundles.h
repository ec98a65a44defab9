// The three helper bundles: the TWAIN helper in two widths (one archive) and the OCR engine.
#pragma once

#include <string>
#include <string_view>

#include "src/deps/installer.h"

namespace quillpost::deps {

// The expected subject of the maker's code-signing certificate.
inline constexpr std::string_view kMakerSubject = "O=Orvantel";

// The SHA-256 of each published helper file that no signature covers.
struct HelperDigests {
  std::string ntwain;              // NTwain.dll
  std::string ferrowind_config;    // Ferrowind.exe.config
  std::string ferrowind64_config;  // Ferrowind64.exe.config
  std::string tesseract;           // x64/tesseract41.dll
  std::string leptonica;           // x64/leptonica-1.80.0.dll
  std::string eng;                 // tessdata/eng.traineddata
  std::string osd;                 // tessdata/osd.traineddata
};

// The 32-bit TWAIN helper: "ferrow.zip" into "ferrow", its program signed by the maker under
// `trusted_pem`; retried at every request after a failure.
Bundle FerrowindBundle(const HelperDigests& digests, std::string trusted_pem);
// The 64-bit TWAIN helper from the same archive into "ferrow64"; after a failure, refused for six
// hours.
Bundle Ferrowind64Bundle(const HelperDigests& digests, std::string trusted_pem);
// The OCR engine's libraries and language data: "tess.zip" into "tess".
Bundle TessBundle(const HelperDigests& digests);

}  // namespace quillpost::deps
