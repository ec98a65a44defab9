#include "testing/pdfs/pdfs.h"

#include <zlib.h>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace qp_testing::pdfs {

namespace {

std::string deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("pdfs: deflate failed");
  }
  out.resize(size);
  return out;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Escapes a text for a PDF literal string.
std::string literal(const std::string& s) {
  std::string out = "(";
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// Writes numbered objects in order and the cross-reference table that indexes them.
class Writer {
 public:
  Writer() { out_ = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"; }

  void Object(int id, const std::string& body) {
    offsets_[id] = out_.size();
    out_ += std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
  }
  void Stream(int id, std::string dict, const std::string& data, bool compress) {
    std::string bytes = compress ? deflate(data) : data;
    if (compress) dict += " /Filter /FlateDecode";
    Object(id, "<< " + dict + " /Length " + std::to_string(bytes.size()) + " >>\nstream\n" + bytes + "\nendstream");
  }
  std::string Finish(int root) {
    int size = offsets_.empty() ? 1 : offsets_.rbegin()->first + 1;
    std::size_t xref = out_.size();
    out_ += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (int id = 1; id < size; ++id) {
      char line[32];
      auto it = offsets_.find(id);
      if (it == offsets_.end()) {
        std::snprintf(line, sizeof line, "0000000000 65535 f \n");
      } else {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", it->second);
      }
      out_ += line;
    }
    out_ += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root) + " 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    return out_;
  }

 private:
  std::string out_;
  std::map<int, std::size_t> offsets_;
};

// Object numbers: page i (from 0) is kFirstPage + kPerPage * i, followed by its content stream,
// its picture and its scan.
constexpr int kFirstPage = 10;
constexpr int kPerPage = 4;

std::string imagePixels(int w, int h) {
  std::string px(static_cast<std::size_t>(w) * h * 3, '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      unsigned noise = (static_cast<unsigned>(x) * 2654435761u ^ static_cast<unsigned>(y) * 40503u) >> 27;
      px[i] = static_cast<char>((x * 255 / w + noise) & 0xFF);
      px[i + 1] = static_cast<char>((y * 255 / h + ((x / 16 + y / 16) % 2) * 40) & 0xFF);
      px[i + 2] = static_cast<char>(((x + y) * 255 / (w + h)) & 0xFF);
    }
  }
  return px;
}

std::string marks(const Page& p) {
  std::string s;
  for (const auto& m : p.marks) {
    if (m.width <= 0 || m.height <= 0 || m.pixels.size() < static_cast<std::size_t>(m.width) * m.height) continue;
    s += "0 0 0 rg\n";
    for (int row = 0; row < m.height; ++row) {
      const std::uint8_t* px = m.pixels.data() + static_cast<std::size_t>(row) * m.width;
      double bottom = p.height - m.y - (row + 1) * m.moduleHeight;
      // One box per run of dark pixels in the row: fewer operators, no hairline seams.
      for (int x = 0; x < m.width;) {
        if (px[x] >= 128) {
          ++x;
          continue;
        }
        int end = x;
        while (end < m.width && px[end] < 128) ++end;
        s += num(m.x + x * m.moduleWidth) + " " + num(bottom) + " " + num((end - x) * m.moduleWidth) + " " +
             num(m.moduleHeight) + " re\n";
        x = end;
      }
    }
    s += "f\n";
  }
  return s;
}

std::string contents(const Page& p) {
  std::string s;
  for (int i = 0; p.scan && i < p.scan->draws; ++i) {
    s += "q " + num(p.width) + " 0 0 " + num(p.height) + " 0 0 cm /Sc1 Do Q\n";
  }
  if (p.redBlock) s += "1 0 0 rg 0 " + num(p.height / 2) + " " + num(p.width / 2) + " " + num(p.height / 2) + " re f\n";
  if (!p.lines.empty()) {
    s += "0 0 0 rg BT /F1 14 Tf 18 TL 50 " + num(p.height - 60) + " Td\n";
    for (const auto& line : p.lines) s += literal(line) + " Tj T*\n";
    s += "ET\n";
  }
  if (p.imageWidth > 0 && p.imageHeight > 0) {
    s += "q " + num(p.width - 100) + " 0 0 " + num(p.height / 2 - 100) + " 50 50 cm /Im1 Do Q\n";
  }
  s += marks(p);
  return s;
}

}  // namespace

std::string Make(const std::vector<Page>& pages, const Options& o) {
  Writer w;
  const int n = static_cast<int>(pages.size());
  w.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(kFirstPage + kPerPage * i) + " 0 R ";
  w.Object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  w.Object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (int i = 0; i < n; ++i) {
    const Page& p = pages[static_cast<std::size_t>(i)];
    int page = kFirstPage + kPerPage * i, content = page + 1, image = page + 2, scan = page + 3;
    bool hasImage = p.imageWidth > 0 && p.imageHeight > 0;
    std::string resources = "/Font << /F1 3 0 R >>";
    if (hasImage || p.scan) {
      resources += " /XObject <<";
      if (hasImage) resources += " /Im1 " + std::to_string(image) + " 0 R";
      if (p.scan) resources += " /Sc1 " + std::to_string(scan) + " 0 R";
      resources += " >>";
    }
    w.Object(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(p.width) + " " + num(p.height) + "] /Rotate " +
                       std::to_string(p.rotate) + " /Resources << " + resources + " >> /Contents " +
                       std::to_string(content) + " 0 R >>");
    w.Stream(content, "", contents(p), o.compress);
    if (hasImage) {
      w.Stream(image,
               "/Type /XObject /Subtype /Image /Width " + std::to_string(p.imageWidth) + " /Height " +
                   std::to_string(p.imageHeight) + " /ColorSpace /DeviceRGB /BitsPerComponent 8",
               imagePixels(p.imageWidth, p.imageHeight), o.compress);
    }
    if (p.scan) {
      // JPEG data is stored as it is: the reader decodes it (DCTDecode).
      w.Stream(scan,
               "/Type /XObject /Subtype /Image /Width " + std::to_string(p.scan->width) + " /Height " +
                   std::to_string(p.scan->height) + " /ColorSpace " + (p.scan->gray ? "/DeviceGray" : "/DeviceRGB") +
                   " /BitsPerComponent 8 /Filter /DCTDecode",
               p.scan->jpeg, false);
    }
  }
  return w.Finish(1);
}

std::string TextPages(int n, const std::vector<std::string>& extra) {
  std::vector<Page> pages(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& p = pages[static_cast<std::size_t>(i)];
    p.lines.push_back("Page " + std::to_string(i + 1));
    p.lines.insert(p.lines.end(), extra.begin(), extra.end());
  }
  return Make(pages);
}

std::string Mixed(int n) {
  std::vector<Page> pages(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& p = pages[static_cast<std::size_t>(i)];
    p.lines.push_back("Invoice " + std::to_string(1000 + i) + " page " + std::to_string(i + 1));
    for (int l = 0; l < 30; ++l) {
      p.lines.push_back("Line " + std::to_string(l + 1) + ": the quick brown fox jumps over the lazy dog, item " +
                        std::to_string(i * 100 + l));
    }
    if (i % 2 == 1) {
      p.imageWidth = 600;
      p.imageHeight = 400;
    }
  }
  return Make(pages);
}

std::string Truncated(const std::string& pdf, std::size_t keep) { return pdf.substr(0, keep); }

std::string WithMissingPage(int n, int missing) {
  std::string pdf = TextPages(n);
  // The kid is renamed to an object number that does not exist (same width: offsets stay right).
  std::string kid = std::to_string(kFirstPage + kPerPage * (missing - 1)) + " 0 R";
  auto at = pdf.find(kid);
  if (at == std::string::npos) throw std::runtime_error("pdfs: page reference not found");
  pdf.replace(at, kid.size(), std::string(kid.size() - 4, '9') + " 0 R");
  return pdf;
}

std::string WithPageCount(long long count) {
  std::string pdf = TextPages(1);
  auto at = pdf.find("/Count 1 ");
  if (at == std::string::npos) throw std::runtime_error("pdfs: page count not found");
  std::string forged = "/Count " + std::to_string(count);
  pdf.replace(at, 9, forged + " ");
  return pdf;
}

}  // namespace qp_testing::pdfs
