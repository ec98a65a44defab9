#include "sablekit/pipeline/codec/jpeg.h"

#include <algorithm>

#include "sablekit/pipeline/codec/decode_image.h"
#include "sablekit/pipeline/image/resample.h"
#include "sablekit/pipeline/image/rotate.h"

namespace sablekit::pipeline {

base::Result<std::string> ShrinkJPEG(std::string_view data, int maxWidth, int quality) {
  auto img = DecodeImage(data);
  if (!img) return base::Fail(img.error());
  if (maxWidth > 0 && Bounds(*img).Width() > maxWidth) return EncodeJPEG(resizeWidth(*img, maxWidth), quality);
  return EncodeJPEG(*img, quality);
}

base::Result<std::string> TransformJPEG(std::string_view data, int maxWidth, int rotation, int quality) {
  auto decoded = DecodeImage(data);
  if (!decoded) return base::Fail(decoded.error());
  Image img = std::move(*decoded);
  int turn = normaliseDegrees(rotation);
  if (turn % 90 != 0) turn = 0;

  // Narrow before turning, so the turn and the encoder work on the small image.
  const Rect r = Bounds(img);
  const int w = r.Width(), h = r.Height();
  if (maxWidth > 0) {
    if ((turn == 90 || turn == 270) && h > maxWidth) {
      // The turned width is the source height. Rounding the width to the nearest pixel can leave
      // the height a pixel above the limit; it is held at the limit so the turned page never is
      // wider than asked.
      const int width = std::max(1, static_cast<int>((static_cast<std::int64_t>(w) * maxWidth + h / 2) / h));
      const int height = std::min(heightForWidth(w, h, width), maxWidth);
      img = resample(img, r, width, height);
    } else if ((turn == 0 || turn == 180) && w > maxWidth) {
      img = resizeWidth(img, maxWidth);
    }
  }
  auto turned = Rotate(std::move(img), turn);  // a right angle: cannot fail
  return EncodeJPEG(*turned, quality);
}

}  // namespace sablekit::pipeline
