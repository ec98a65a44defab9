// libFuzzer target over the CSV reader: any bytes must give records or errors, never a crash; the
// offset must only grow and end at the input's size; and every record read, written back with
// FormatRecord, must read again as the same record. With QP_FUZZ_SEEDS=<folder> it first writes
// import files with the odd cases (byte order mark, CR LF, bare and lone quotes, ragged rows).
// fuzz-max-len: 65536. scripts/fuzz mutates texts of up to 64 KiB by default: the large seeds still
// reach the size limits when they are replayed, and small inputs keep a run fast.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/importer/csv.h"

namespace {

namespace importer = quillpost::importer;

void writeSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string seeds[] = {
      "\xEF\xBB\xBFPath,DocType,DocTitle,Overwrite\r\na.pdf,INV,Invoice 1,no\r\n",
      "Path,Form,Reason\n\"b, c.pdf\",X,\"old \"\"reason\"\"\"\n",
      "Path\na\"b.pdf\n\"c\"d.pdf\"\n\n\nragged,row,with,more\n",
      "\"open quote\nacross lines",
      "a\rb,c\r",
      "\"\"\n,,\n",
  };
  int n = 0;
  for (const auto& s : seeds) std::ofstream(dir / ("seed" + std::to_string(n++)), std::ios::binary) << s;
}

// Fields holding CR do not survive a round trip (CR LF inside quotes reads as LF), a record of one
// empty field is written as an empty line, which is no record, and a leading byte order mark is
// dropped.
bool roundTrips(const importer::Record& r) {
  if (r.size() == 1 && r[0].empty()) return false;
  if (!r.empty() && r[0].starts_with("\xEF\xBB\xBF")) return false;
  for (const auto& f : r) {
    if (f.find('\r') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QP_FUZZ_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  importer::CsvReader reader(in);
  std::int64_t last = 0;
  for (int i = 0; i <= static_cast<int>(size) + 1; ++i) {
    auto rec = reader.Read();
    if (reader.Offset() < last || reader.Offset() > static_cast<std::int64_t>(size)) std::abort();
    if (rec && !*rec) {
      // The end: everything but trailing line ends was consumed.
      if (reader.Offset() != static_cast<std::int64_t>(size)) std::abort();
      return 0;
    }
    if (rec) {
      if (reader.Offset() == last) std::abort();  // a record consumed nothing
      if (roundTrips(**rec)) {
        std::istringstream again(importer::FormatRecord(**rec));
        importer::CsvReader back(again);
        auto same = back.Read();
        if (!same || !*same || **same != **rec) std::abort();
      }
    }
    last = reader.Offset();
  }
  std::abort();  // more records than bytes: the reader does not advance
}
