// Text recognition and page orientation with Tesseract and Leptonica, loaded at run time. The
// libraries and language data are a helper bundle installed on first need; the engine loads the
// bundle's own libraries and, when they are missing or do not load on this system, the system's
// libraries of the same interface, always with the bundle's language data.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sablekit/base/clock.h"
#include "sablekit/base/context.h"
#include "sablekit/base/error.h"
#include "sablekit/pipeline/image/image.h"

namespace quillpost::ocr {

namespace base = sablekit::base;
namespace pipeline = sablekit::pipeline;

// Every loading failure wraps this error ("text recognition is not available on this computer"),
// so a caller can tell "no OCR here" from a failure of one page.
const base::Error& NotAvailable();

// Files under the root folder of the installed OCR bundle.
inline constexpr std::string_view kLeptonicaFile = "x64/leptonica-1.80.0.dll";
inline constexpr std::string_view kTesseractFile = "x64/tesseract41.dll";
inline constexpr std::string_view kDataFolder = "tessdata";

// The system's libraries, loaded when the bundle's are missing or fail to load.
inline constexpr std::string_view kSystemLeptonica = "liblept.so.5";
inline constexpr std::string_view kSystemTesseract = "libtesseract.so.5";

// What a library load failure suggests to the user.
inline constexpr std::string_view kInstallHint = "install the libtesseract5 package";

// After a failure to get the OCR folder that was not a cancellation (a network error, a refused
// download), calls within this time answer that failure at once instead of downloading again.
inline constexpr base::Duration kRetryAfter = std::chrono::minutes(1);

// Text recognition as the agent uses it. Orientation and Recognize may be called from many
// threads at once; each call has a Tesseract handle of its own.
class Engine {
 public:
  virtual ~Engine() = default;
  // Loads the libraries if that has not been done yet and tells whether OCR can be used.
  virtual base::Result<void> Available(const base::Context& ctx) = 0;
  // The clockwise rotation, 0, 90, 180 or 270, that turns the page upright.
  virtual base::Result<int> Orientation(const pipeline::Image& page) = 0;
  // The page's text in UTF-8 (possibly empty).
  virtual base::Result<std::string> Recognize(const pipeline::Image& page) = 0;
};

// Yields the root folder of the installed OCR files, installing them first when needed.
using FolderFunc = std::function<base::Result<std::filesystem::path>(const base::Context& ctx)>;

struct Options {
  FolderFunc Folder;  // none: OCR is never available
  std::string SystemLeptonica{kSystemLeptonica};
  std::string SystemTesseract{kSystemTesseract};
  base::Clock* Clock = &base::RealClock();
  base::Duration RetryAfter = kRetryAfter;
};

// An engine that loads nothing until first used. A failure to load libraries that are present is
// kept for the engine's life; a cancelled fetch of the folder is tried again at the next call, any
// other failure of the folder function after RetryAfter. Sets OMP_THREAD_LIMIT=1 (unless already
// set) so that pages recognised in parallel do not each spread over every core.
std::unique_ptr<Engine> New(FolderFunc folder);
std::unique_ptr<Engine> New(Options options);

}  // namespace quillpost::ocr
