// CSV as import jobs read and write it. The reader is lenient, as files exported by hand-edited
// spreadsheets need: a quote inside an unquoted field and a lone quote inside a quoted field are
// text, records may have any number of fields, a quoted field left open at the end of the file
// ends there, CR LF and LF both end a record, and empty lines are skipped. It counts the bytes it
// consumes, so that a job can record how far it got and skip that far after a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::importer {

namespace base = sablekit::base;

using Record = std::vector<std::string>;

// The most bytes of field text one record may hold; a longer record is an error of its own (and
// skipped), so a quote left open near the start of a huge file cannot take it all into memory.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The stream could not be read: returned by every Read from then on, so a job stops rather than
// treating the unread rest as done.
const base::Error& ErrRead();

class CsvReader {
 public:
  explicit CsvReader(std::istream& in);

  // The next record, or nullopt at the end of the input. A record that cannot be taken (too long)
  // gives an error and is skipped: the next call reads the record after it. A UTF-8 byte order
  // mark at the very start of the input is not part of the first field.
  base::Result<std::optional<Record>> Read();

  // Bytes consumed so far: after Read, the offset just past the record and its line end.
  std::int64_t Offset() const { return offset_; }

 private:
  base::Result<Record> readRecord(bool& quoted);
  int peek();
  int get();
  bool fill();

  std::istream& in_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::int64_t offset_ = 0;
  bool started_ = false;
  bool failed_ = false;
};

// One record as standard CSV: fields joined by commas, a field quoted (with its quotes doubled)
// when it holds a comma, a quote, CR or LF, or begins with white space; ends with "\n".
std::string FormatRecord(const Record& fields);

// The failed-rows file of a job: beside the CSV file, its name without extension, "-", the job id
// and "-failed.csv".
std::filesystem::path FailedRowsPath(const std::filesystem::path& csv, std::string_view jobId);

// Whether a path's name is that of a failed-rows file: it ends in "-", a job id (32 lower-case
// hexadecimal digits) and "-failed.csv". Such files are the agent's own, never a user's document.
bool IsFailedRowsPath(const std::filesystem::path& path);

// Appends `row` with `reason` to the failed-rows file at `path` (created 0644 when missing, with the
// source `header` and a "Reason" column first, unless the header's last column already is
// "Reason"). When the header ends with "Reason" and the row has as many fields as the header, the
// reason replaces the row's last field instead of being appended.
base::Result<void> AppendFailedRow(const std::filesystem::path& path, const Record& header, const Record& row,
                                   std::string_view reason);

}  // namespace quillpost::importer
