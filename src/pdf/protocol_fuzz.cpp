// libFuzzer target over both ends of the render child's protocol: the mode a child is started in
// (the first line of the input) must be accepted or refused, never crash; and the rest of the
// input, read as a child's answer under the limit its first byte chooses, must give items within
// that limit and an outcome within the message limit, or a protocol error. With QP_FUZZ_SEEDS=<folder> it first writes valid and
// broken exchanges.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "src/pdf/protocol_internal.h"

namespace {

namespace pdf = quillpost::pdf;

std::string le(std::uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// The head of a page's PNG: 8-bit, of this size and colour type.
std::string pngHead(std::uint32_t width, std::uint32_t height, char colour) {
  std::string head("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>(v >> shift);
  }
  return head + '\x08' + colour + std::string(3, '\0');
}

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      "1,20\n\0" + le(70'000) + pngHead(20, 100, 2) + std::string(70'000 - 29, 'p') + le(0) + le(0),
      "1,2000\n\0" + le(300'000) + pngHead(2000, 100, 0),
      "0,0\n\0" + le(70'000) + pngHead(20, 100, 3),
      "1,2000\n\5" + le(3) + "png" + le(0) + le(0),
      "0,0\n\5" + le(0) + le(5) + "error",
      "text\n\1" + le(6) + "Page 1" + le(0) + le(0),
      "pages\n\2" + le(1) + "7" + le(0) + le(0),
      "barcodes\n\3" + le(4) + "Bpng" + le(0) + le(0),
      "barcodes\n\3" + le(512u << 20),
      "barcodes\n\4" + le(2) + "ab" + le(2) + "cd" + le(0) + le(0),
      "-1,65500\n\5" + le(pdf::kMaxPageBytes + 1),
      "2147483647,1\n\5" + le(0) + le(4097),
      "1,\n",
      "x\n\xff\xff",
  };
  int n = 0;
  for (const auto& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view mode = in.substr(0, nl);
  int width = 0;
  if (auto r = pdf::ParseRequest(mode); r && r->kind == pdf::Request::Kind::kRender) {
    if (r->width < 0 || r->width > pdf::kMaxWidth) std::abort();
    if (pdf::ParseRequest(pdf::RenderMode(r->maxPages, r->width)).has_value() != true) std::abort();
    width = r->width;
  }
  std::string_view answer = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  // Every request's limit, the first byte of the answer choosing one: items, their total and count
  // stay within it (a page within what its head states), and no more than one read buffer beyond
  // what the items hold is taken.
  const pdf::AnswerLimit limits[] = {pdf::RenderAnswer(width), pdf::kTextAnswer, pdf::kPagesAnswer, pdf::kBarcodesAnswer,
                                     {3, 5, 2}};
  const pdf::AnswerLimit& limit = limits[answer.empty() ? 0 : static_cast<unsigned char>(answer[0]) % 5];
  if (!answer.empty()) answer.remove_prefix(1);
  std::size_t total = 0, items = 0;
  auto got = pdf::ReadAnswer(
      [&](char* buf, std::size_t n) -> long {
        std::size_t k = std::min(n, answer.size());
        std::copy_n(answer.data(), k, buf);
        answer.remove_prefix(k);
        return static_cast<long>(k);
      },
      limit,
      [&](std::string item) -> sablekit::base::Result<void> {
        total += item.size();
        ++items;
        if (item.empty() || item.size() > limit.itemBytes || total > limit.totalBytes || items > limit.items) {
          std::abort();
        }
        if (limit.pageWidth != pdf::kNotPages && item.size() > pdf::PageBoundOf(item, limit.pageWidth).bytes) {
          std::abort();
        }
        return {};
      });
  if (got && got->size() > pdf::kMaxMessageBytes) std::abort();
  return 0;
}
