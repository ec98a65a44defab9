#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

#include "testing/pdfs/pdfs.h"

namespace qp_testing::pdfs {

sablekit::pipeline::Gray RenderGray(const std::string& pdf, int index, int dpi) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  std::unique_ptr<poppler::page> page(doc->create_page(index));
  poppler::page_renderer r;
  r.set_image_format(poppler::image::format_gray8);
  r.set_render_hint(poppler::page_renderer::antialiasing, true);
  r.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  poppler::image im = r.render_page(page.get(), dpi, dpi);
  sablekit::pipeline::Gray out;
  out.rect = {0, 0, im.width(), im.height()};
  out.stride = im.bytes_per_row();
  out.pix.assign(im.const_data(), im.const_data() + static_cast<std::size_t>(out.stride) * im.height());
  return out;
}

}  // namespace qp_testing::pdfs
