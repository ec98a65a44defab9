// PNG through libpng's progressive-free reader. libpng reports errors by longjmp, so everything
// the reader touches lives in a State owned by the caller, and the function that calls setjmp
// holds no object with a destructor.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "sablekit/pipeline/codec/decode_image.h"

namespace sablekit::pipeline {

namespace {

struct State {
  std::string_view data;
  size_t pos = 0;
  std::string error;  // first error libpng reported
  Image image;        // the result when error is empty
  std::vector<png_bytep> rows;
};

void readData(png_structp png, png_bytep out, size_t len) {
  auto* st = static_cast<State*>(png_get_io_ptr(png));
  if (len > st->data.size() - st->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, st->data.data() + st->pos, len);
  st->pos += len;
}

void onError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<State*>(png_get_error_ptr(png));
  if (st->error.empty()) st->error = msg != nullptr ? msg : "error";
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Returns false when libpng failed (State::error says why).
bool readPNG(png_structp png, png_infop info, State& st) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &st, readData);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (auto ok = checkImageSize("png", w, h); !ok) {
    st.error = ok.error().Message();
    return false;
  }
  int depth = png_get_bit_depth(png, info);
  int type = png_get_color_type(png, info);
  bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (transparency) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  bool grey = (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA);
  bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || transparency;
  bool keepGrey = grey && !alpha;
  if (!keepGrey) {
    if (grey) png_set_gray_to_rgb(png);
    if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t channels = keepGrey ? 1 : 4;
  if (png_get_rowbytes(png, info) != channels * w) png_error(png, "unexpected row layout");

  if (keepGrey) {
    st.image = NewGray(static_cast<int>(w), static_cast<int>(h));
  } else {
    st.image = NewRGBA(static_cast<int>(w), static_cast<int>(h));
  }
  std::uint8_t* base = keepGrey ? std::get<Gray>(st.image).pix.data() : std::get<RGBA>(st.image).pix.data();
  st.rows.resize(h);
  for (png_uint_32 y = 0; y < h; y++) st.rows[y] = base + y * channels * w;
  png_read_image(png, st.rows.data());
  png_read_end(png, nullptr);
  if (!keepGrey && alpha) premultiplyAlpha(std::get<RGBA>(st.image));
  return true;
}

}  // namespace

base::Result<Image> decodePNG(std::string_view data) {
  State st;
  st.data = data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, onError, onWarning);
  if (png == nullptr) return base::Fail("png: cannot start the decoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return base::Fail("png: cannot start the decoder");
  }
  bool ok = readPNG(png, info, st);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    if (st.error.rfind("png: ", 0) == 0) return base::Fail(st.error);
    return base::Fail("png: " + st.error);
  }
  return std::move(st.image);
}

}  // namespace sablekit::pipeline
