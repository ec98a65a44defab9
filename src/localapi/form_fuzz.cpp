// Fuzz target over the form reader behind the data port's page uploads: an input is a Content-Type
// line and a body; any body must parse or give an error, never crash or read past its end, every
// file part keeps a bare file name, and the body read in pieces (as the data port reads it) gives
// the same form or the same error. With QP_FUZZ_SEEDS=<folder> it first writes valid and hostile
// forms there.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/localapi/form.h"

namespace {

namespace localapi = quillpost::localapi;
namespace base = sablekit::base;

std::string part(const std::string& disposition, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n";
}

// A form as a reader reports it.
class Collected final : public localapi::FormSink {
 public:
  void Value(std::string name, std::string value, bool) override { values.emplace(std::move(name), std::move(value)); }
  void FileBegin(std::string field, std::string fileName) override {
    files.push_back({std::move(field), std::move(fileName), ""});
  }
  void FileData(std::string_view bytes) override { files.back().data += bytes; }

  struct File {
    std::string field, name, data;
  };
  std::multimap<std::string, std::string> values;
  std::vector<File> files;
};

// The body fed in pieces of one size gives what the whole body gives.
void compareWithPieces(std::string_view type, std::string_view body, const base::Result<localapi::Form>& whole) {
  Collected got;
  auto reader = localapi::FormReader::Open(type, got);
  if (!reader) {
    if (whole) std::abort();
    return;
  }
  const std::size_t piece = 1 + body.size() % 61;
  for (std::size_t at = 0; at < body.size(); at += piece) reader->Feed(body.substr(at, piece));
  auto finished = reader->Finish();
  if (finished.has_value() != whole.has_value()) std::abort();
  if (!whole) {
    if (finished.error().Message() != whole.error().Message()) std::abort();
    return;
  }
  if (got.values != whole->Values || got.files.size() != whole->Files.size()) std::abort();
  for (std::size_t i = 0; i < got.files.size(); ++i) {
    const auto& a = got.files[i];
    const auto& b = whole->Files[i];
    if (a.field != b.Field || a.name != b.FileName || a.data != b.Data) std::abort();
  }
}

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string multipart = "multipart/form-data; boundary=XyZ\n";
  const std::string seeds[] = {
      multipart + part(R"(form-data; name="file"; filename="C:\dir\p.jpg")", "\xff\xd8\xff JPEG") +
          part(R"(form-data; name="docid")", "12") + part(R"(form-data; name="barcodes")", R"(["A1","B2"])") +
          "--XyZ--",
      multipart + "preamble\r\n" + part(R"(form-data; name="k")", "a\r\n--Xy\r\n-") + "--XyZ--\r\nepilogue",
      multipart + part(R"(form-data; name="file"; filename="../..")", "x") + "--XyZ",
      multipart + "--XyZ\r\nContent-Disposition: form-data; name=\"unterminated\"\r\n\r\nno end",
      "Multipart/Form-Data; boundary=\"XyZ\"\n" + part(R"(form-data; name*=UTF-8''%C3%A9)", "v") + "--XyZ--",
      "application/x-www-form-urlencoded\ndocid=7&barcodes=%5B%22x%22%5D&a+b=c%2",
      "multipart/form-data\n--\r\n",
      // A page image of the size a scanner sends.
      multipart + part(R"(form-data; name="file"; filename="page.png")", std::string(4 << 20, '\x89')) + "--XyZ--",
  };
  int n = 0;
  for (const std::string& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view type = input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  auto form = localapi::ParseForm(type, body);
  compareWithPieces(type, body, form);
  if (form) {
    for (const auto& file : form->Files) {
      if (file.FileName.empty() || file.FileName == "." || file.FileName == ".." ||
          file.FileName.find_first_of("/\\") != std::string::npos) {
        std::abort();
      }
      (void)localapi::SniffContentType(file.Data);
    }
    (void)form->Value("docid");
  }
  (void)localapi::SniffContentType(body);
  return 0;
}
