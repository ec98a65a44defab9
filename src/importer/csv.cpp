/*
 * Splits a byte stream into CSV records and writes records back, for import jobs and their
 * failed-rows files. CsvReader pulls 64 KiB blocks through fill, peek and get, which advance one
 * cursor and a running byte offset together; Read skips a leading byte order mark once and empty
 * lines, and hands each line to readRecord. FormatRecord writes records in a form the reader takes
 * back, and AppendFailedRow uses it to add a row and its reason to a job's failed-rows file.
 * FailedRowsPath builds that file's name and IsFailedRowsPath recognises the pattern.
 */
#include "src/importer/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillpost::importer {

namespace {

// Outside 0..255 because peek returns bytes as unsigned char, so a 0xFF byte is never taken for
// the end.
constexpr int kEnd = -1;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (isSpace(f.front())) return true;
  return f.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Trimmed, so a last column "Reason " or "Reason\r" also counts as the reason column.
bool endsWithReason(const Record& header) { return !header.empty() && trim(header.back()) == "Reason"; }

}  // namespace

const base::Error& ErrRead() {
  static const base::Error e("read CSV");
  return e;
}

CsvReader::CsvReader(std::istream& in) : in_(in), buf_(64 * 1024) {}

// A bad stream sets failed_ for good: every later peek then sees the end, and Read turns that into
// ErrRead instead of a normal end.
bool CsvReader::fill() {
  if (failed_) return false;
  in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  std::streamsize n = in_.gcount();
  if (in_.bad()) failed_ = true;
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  return n > 0;
}

int CsvReader::peek() {
  if (pos_ == len_ && !fill()) return kEnd;
  return static_cast<unsigned char>(buf_[pos_]);
}

int CsvReader::get() {
  int c = peek();
  if (c != kEnd) {
    ++pos_;
    ++offset_;
  }
  return c;
}

base::Result<std::optional<Record>> CsvReader::Read() {
  if (!started_) {
    started_ = true;
    // The mark is three bytes; a file that merely starts with 0xEF keeps it.
    if (peek() == 0xEF && len_ - pos_ >= 3 && buf_[pos_ + 1] == '\xBB' && buf_[pos_ + 2] == '\xBF') {
      pos_ += 3;
      offset_ += 3;
    }
  }
  for (;;) {
    if (peek() == kEnd) {
      if (failed_) return base::Fail(ErrRead());
      return std::optional<Record>();
    }
    bool quoted = false;
    auto record = readRecord(quoted);
    if (failed_) return base::Fail(ErrRead());
    if (!record) return base::Fail(record.error());
    // An empty line is no record; a line holding "" is a record of one empty field.
    if (record->size() == 1 && (*record)[0].empty() && !quoted) continue;
    return std::optional<Record>(std::move(*record));
  }
}

base::Result<Record> CsvReader::readRecord(bool& quoted) {
  Record record;
  std::size_t bytes = 0;
  bool tooLong = false;
  std::string field;
  auto add = [&](char c) {
    // Past the limit characters are still consumed but dropped, so the whole record is read off
    // the stream and the next Read starts after it.
    if (++bytes > kMaxRecordBytes) {
      tooLong = true;
      return;
    }
    field += c;
  };
  // At a CR: consumes it, and true when it ends the line (CR LF, or CR at the end of the input).
  auto crEnds = [&]() {
    get();
    int d = peek();
    if (d == '\n') {
      get();
      return true;
    }
    return d == kEnd;
  };

  // A comma starts the next field; a line end or the end of input clears more and closes the
  // record.
  for (bool more = true; more;) {
    field.clear();
    if (peek() == '"') {
      quoted = true;
      get();
      for (;;) {
        int c = get();
        if (c == kEnd) {
          more = false;
          break;
        }
        // CR LF inside quotes is stored as LF, which is why fields with CR do not round-trip.
        if (c == '\r' && peek() == '\n') {
          get();
          add('\n');
          continue;
        }
        if (c != '"') {
          add(static_cast<char>(c));
          continue;
        }
        // What follows a quote decides its meaning; for `"a"b,` the quote is text and the field is
        // `a"b`.
        int d = peek();
        if (d == '"') {
          get();
          add('"');
        } else if (d == ',') {
          get();
          break;
        } else if (d == kEnd) {
          more = false;
          break;
        } else if (d == '\n') {
          get();
          more = false;
          break;
        } else if (d == '\r') {
          if (crEnds()) {
            more = false;
            break;
          }
          add('"');  // "…"<CR>x: the quote and the CR were text
          add('\r');
        } else {
          add('"');  // a lone quote is text
        }
      }
    } else {
      // Unquoted, a quote is ordinary text, so `a"b.pdf` stays one field.
      for (;;) {
        int c = peek();
        if (c == kEnd) {
          more = false;
          break;
        }
        if (c == ',') {
          get();
          break;
        }
        if (c == '\n') {
          get();
          more = false;
          break;
        }
        if (c == '\r') {
          if (crEnds()) {
            more = false;
            break;
          }
          add('\r');  // a lone CR is text
          continue;
        }
        get();
        add(static_cast<char>(c));
      }
    }
    record.push_back(std::move(field));
  }
  // Reported only after the record is fully consumed, so Offset already lies past it.
  if (tooLong) return base::Fail("CSV record over " + std::to_string(kMaxRecordBytes) + " bytes");
  return record;
}

std::string FormatRecord(const Record& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::filesystem::path FailedRowsPath(const std::filesystem::path& csv, std::string_view jobId) {
  std::string name = csv.filename().string();
  // "list.csv" with job id X gives "list-X-failed.csv"; a name without a dot is used whole.
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return csv.parent_path() / (name + "-" + std::string(jobId) + "-failed.csv");
}

bool IsFailedRowsPath(const std::filesystem::path& path) {
  constexpr std::string_view kEnd = "-failed.csv";
  constexpr std::size_t kId = 32;
  const std::string name = path.filename().string();
  // The length floor of 11 + 32 + 1 = 44 keeps name[id - 1] in range.
  if (!name.ends_with(kEnd) || name.size() < kEnd.size() + kId + 1) return false;
  const std::size_t id = name.size() - kEnd.size() - kId;
  if (name[id - 1] != '-') return false;
  for (std::size_t i = id; i < id + kId; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<void> AppendFailedRow(const std::filesystem::path& path, const Record& header, const Record& row,
                                   std::string_view reason) {
  std::string text;
  // O_EXCL tells whether this call created the file, so only the creator writes the header; on
  // EEXIST it reopens without one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // Set explicitly: the umask must not decide who can read the failures.
    if (::fchmod(fd, 0644) != 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "chmod", path.string()));
    }
    Record h = header;
    if (!endsWithReason(header)) h.push_back("Reason");
    text = FormatRecord(h);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));

  Record r = row;
  // With header Path,Form,Reason, a three-field row has its old reason replaced; a two-field row
  // gets the reason as a third field.
  if (endsWithReason(header) && row.size() == header.size()) {
    r.back() = std::string(reason);
  } else {
    r.push_back(std::string(reason));
  }
  text += FormatRecord(r);
  // One write per row, so a row is never interleaved with or split by another append.
  std::string_view rest = text;
  // Repeats partial writes and retries after EINTR; a write of zero bytes is reported as EIO.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "write", path.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A close failure is returned too, since buffered data may not have reached the file.
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path.string()));
  return {};
}

}  // namespace quillpost::importer
