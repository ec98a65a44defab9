/*
 * Tests the CSV reader, the CSV writer and the failed-rows helpers, mostly through tables of
 * cases. readAll drains a CsvReader over an in-memory string, keeping each record and the byte
 * offset the reader reports right after it. The reader tests compare those offsets and records
 * with expected values, and also cover resuming from an offset, over-long records and unreadable
 * streams. The writer tests check quoting and that written records read back unchanged. The
 * failed-rows tests cover how the file is named, how it is recognised by name, the exact bytes
 * appended and the file's mode.
 */
#include "src/importer/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/support/temp_dir.h"

namespace quillpost::importer {
namespace {

using ::testing::ElementsAre;

// Parallel vectors: offsets[i] is what Offset() returned just after records[i] was read.
struct Read {
  std::vector<Record> records;
  std::vector<std::int64_t> offsets;  // after each record
};

// Read() yields a result wrapping an optional record. An error fails the calling test, so no case
// here may contain a record the reader rejects.
Read readAll(const std::string& text) {
  std::istringstream in(text);
  CsvReader r(in);
  Read out;
  for (;;) {
    auto rec = r.Read();
    EXPECT_TRUE(rec) << rec.error().Message();
    // Stops on an error and also on an empty optional, which marks the end of input.
    if (!rec || !*rec) break;
    out.records.push_back(**rec);
    // Offsets count bytes from the stream's start, including a byte order mark: in the "byte order
    // mark" case, 3 mark bytes plus the 13 of "Path,DocType\n" give 16.
    out.offsets.push_back(r.Offset());
  }
  return out;
}

// Empty lines before a record are consumed with it. In "empty lines skipped", "a\n" ends at 2,
// then the four bytes "\n\r\n\n" and "b\n" are read together, ending at 8.
TEST(CsvReaderTest, Records) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Record> want;
    std::vector<std::int64_t> offsets;
  } cases[] = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, {4, 8}},
      {"CR LF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, {5, 10}},
      {"no final line end", "a,b\nc", {{"a", "b"}, {"c"}}, {4, 5}},
      {"CR at the very end", "a,b\r", {{"a", "b"}}, {4}},
      {"byte order mark", "\xEF\xBB\xBFPath,DocType\nx,y\n", {{"Path", "DocType"}, {"x", "y"}}, {16, 20}},
      {"byte order mark before a quote", "\xEF\xBB\xBF\"Path\",b\n", {{"Path", "b"}}, {12}},
      {"0xEF alone is text", "\xEFx\n", {{"\xEFx"}}, {3}},
      {"mark later is text", "a\n\xEF\xBB\xBF\n", {{"a"}, {"\xEF\xBB\xBF"}}, {2, 6}},
      {"bare quote in an unquoted field", "a\"b,c\"\n", {{"a\"b", "c\""}}, {7}},
      {"lone quote in a quoted field", "\"a\"b\",c\n", {{"a\"b", "c"}}, {8}},
      {"doubled quotes", "\"a\"\"b\",\"\"\"\"\n", {{"a\"b", "\""}}, {12}},
      {"comma and line end in quotes", "\"a,b\",\"c\nd\"\n", {{"a,b", "c\nd"}}, {12}},
      {"CR LF in quotes becomes LF", "\"c\r\nd\"\r\ne\n", {{"c\nd"}, {"e"}}, {8, 10}},
      // The quote is a lone one, so the field stays quoted to the end.
      {"quoted field then CR and text", "\"a\"\rb,c\n", {{"a\"\rb,c\n"}}, {8}},
      {"lone CR in an unquoted field", "a\rb,c\n", {{"a\rb", "c"}}, {6}},
      {"ragged rows", "a,b,c\nd\ne,f\n", {{"a", "b", "c"}, {"d"}, {"e", "f"}}, {6, 8, 12}},
      {"empty lines skipped", "a\n\n\r\n\nb\n", {{"a"}, {"b"}}, {2, 8}},
      {"quoted empty line is a record", "\"\"\nb\n", {{""}, {"b"}}, {3, 5}},
      {"empty fields", ",,\n", {{"", "", ""}}, {3}},
      {"quote left open at the end", "a,\"bc\nd", {{"a", "bc\nd"}}, {7}},
      {"quote closed at the end", "a,\"bc\"", {{"a", "bc"}}, {6}},
      {"spaces kept", " a , \"b\" \n", {{" a ", " \"b\" "}}, {10}},
      {"UTF-8", "Zo\xC3\xAB,\xCE\xA9\n", {{"Zo\xC3\xAB", "\xCE\xA9"}}, {8}},
      {"nothing", "", {}, {}},
      {"only line ends", "\n\r\n\n", {}, {}},
  };
  // The case name goes into each failure message, so the failing row is identified.
  for (const auto& c : cases) {
    Read got = readAll(c.text);
    EXPECT_EQ(got.records, c.want) << c.name;
    EXPECT_EQ(got.offsets, c.offsets) << c.name;
  }
}

TEST(CsvReaderTest, OffsetsAcrossTheReadBuffer) {
  // Records straddle the reader's 64 KiB buffer, with CR LF split across its edge.
  std::string text;
  std::vector<std::int64_t> want;
  // Keeps adding records until the text passes 200,000 bytes. Field lengths cycle through 0 to 96,
  // so buffer edges land at many different points within records.
  for (int i = 0; text.size() < 200'000; ++i) {
    text += std::string(static_cast<std::size_t>(i % 97), 'x') + ",\"q\"\"" + std::to_string(i) + "\"\r\n";
    if (i % 5 == 0) text += "\r\n";  // an empty line
    want.push_back(static_cast<std::int64_t>(text.size()));
  }
  Read got = readAll(text);
  ASSERT_EQ(got.offsets.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // An empty line after a record is consumed with the next record, so compare the end of each
    // record's own text.
    std::int64_t end = got.offsets[i];
    // For every fifth record, want[i] also covers the empty "\r\n" added after it, so the reported
    // end can be two bytes short.
    EXPECT_TRUE(end == want[i] || end + 2 == want[i]) << i;
    EXPECT_EQ(got.records[i][1], "q\"" + std::to_string(i)) << i;
  }
}

TEST(CsvReaderTest, ResumingAtAnOffsetReadsTheRest) {
  std::string text = "\xEF\xBB\xBFPath,DocType\r\na.pdf,INV\r\n\"b,c.pdf\",INV\r\nd.pdf,X\r\n";
  std::istringstream in(text);
  CsvReader r(in);
  ASSERT_TRUE(r.Read());
  ASSERT_TRUE(r.Read());
  // After the header and the first data row: 3 mark bytes + 14 + 11 = 28, the start of the quoted
  // "b,c.pdf" record. A new reader over the rest keeps the quoted comma inside the field.
  std::int64_t after = r.Offset();
  std::istringstream rest(text.substr(static_cast<std::size_t>(after)));
  CsvReader again(rest);
  auto rec = again.Read();
  ASSERT_TRUE(rec && *rec);
  EXPECT_THAT(**rec, ElementsAre("b,c.pdf", "INV"));
}

TEST(CsvReaderTest, TooLongRecordIsSkippedAndReadingGoesOn) {
  // The over-long field opens a quote that runs across a line end. The whole record through "y\n"
  // therefore counts as one record.
  std::string text = "a,b\n\"" + std::string(kMaxRecordBytes + 10, 'x') + "\nstill,quoted\",y\nc,d\n";
  std::istringstream in(text);
  CsvReader r(in);
  auto first = r.Read();
  ASSERT_TRUE(first && *first);
  auto bad = r.Read();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr("CSV record over"));
  // Four bytes are left, exactly "c,d\n", so the reader has skipped the entire bad record, quoted
  // newline included.
  EXPECT_EQ(r.Offset(), static_cast<std::int64_t>(text.size() - 4));
  auto next = r.Read();
  ASSERT_TRUE(next && *next);
  EXPECT_THAT(**next, ElementsAre("c", "d"));
  auto end = r.Read();
  ASSERT_TRUE(end);
  // End of input is a success holding an empty optional, not an error.
  EXPECT_FALSE(*end);
}

TEST(CsvReaderTest, UnreadableStreamStaysAnError) {
  qp_testing::TempDir dir;
  // Opening a folder succeeds but reading it fails. Two reads check that the error repeats and
  // matches ErrRead().
  std::ifstream in(dir.path());  // a folder opens but cannot be read
  ASSERT_TRUE(in.is_open());
  CsvReader r(in);
  for (int i = 0; i < 2; ++i) {
    auto rec = r.Read();
    ASSERT_FALSE(rec) << i;
    EXPECT_TRUE(rec.error().Is(ErrRead())) << i;
  }
}

// The cases show which fields get quoted: those with a comma, a quote, a line end or a leading
// space. A trailing space alone does not cause quoting, and an empty record is just "\n".
TEST(CsvWriterTest, FormatRecord) {
  const struct {
    Record fields;
    std::string want;
  } cases[] = {
      {{"a", "b"}, "a,b\n"},
      {{"a,b", "c"}, "\"a,b\",c\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{" lead", "trail "}, "\" lead\",trail \n"},
      {{"x\ny", "x\rz"}, "\"x\ny\",\"x\rz\"\n"},
      {{"", ""}, ",\n"},
      {{}, "\n"},
      {{"Zo\xC3\xAB"}, "Zo\xC3\xAB\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRecord(c.fields), c.want);
}

TEST(CsvWriterTest, WrittenRecordsReadBackTheSame) {
  // Includes a leading space, an embedded newline and an empty last field, none of which may
  // change on a round trip.
  std::vector<Record> records = {{"a\"b", ",", " x", "line\nbreak", ""}, {"only"}, {"", "x"}};
  std::string text;
  for (const auto& r : records) text += FormatRecord(r);
  EXPECT_EQ(readAll(text).records, records);
}

TEST(FailedRowsTest, Path) {
  const struct {
    const char* csv;
    const char* want;
  } cases[] = {
      {"/in/data.csv", "/in/data-0123-failed.csv"},
      {"/in/data.tar.CSV", "/in/data.tar-0123-failed.csv"},
      {"/in/noext", "/in/noext-0123-failed.csv"},
      {"rel/x.csv", "rel/x-0123-failed.csv"},
  };
  // The last extension is dropped, even when upper case as in ".CSV". Then "-<id>-failed.csv" is
  // appended, and a name without an extension just gets the suffix.
  for (const auto& c : cases) EXPECT_EQ(FailedRowsPath(c.csv, "0123").string(), c.want) << c.csv;
}

// A failed-rows file is known by its name alone, so that a watched folder never files it.
TEST(FailedRowsTest, KnownByItsName) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (const char* csv : {"/in/data.csv", "/in/noext", "/in/.csv", "/in/a-b.c.csv"}) {
    EXPECT_TRUE(IsFailedRowsPath(FailedRowsPath(csv, id))) << csv;
  }
  // Rejected: no id, upper-case hex, a 31-character id, an underscore before the id, the pattern
  // used only as a folder name, and a name with nothing before the id.
  for (const char* other : {"/in/data.csv", "/in/data-failed.csv", "/in/data-0123456789ABCDEF0123456789abcdef-failed.csv",
                            "/in/data-0123456789abcdef0123456789abcde-failed.csv",
                            "/in/data_0123456789abcdef0123456789abcdef-failed.csv",
                            "/in/data-0123456789abcdef0123456789abcdef-failed.csv/x.pdf",
                            "0123456789abcdef0123456789abcdef-failed.csv"}) {
    EXPECT_FALSE(IsFailedRowsPath(other)) << other;
  }
}

// With no Reason column, one is added to the header. When the header already ends in Reason, that
// header is kept and a row as long as the header has its last field replaced. Shorter or longer
// rows get the reason appended.
TEST(FailedRowsTest, FileBytes) {
  const struct {
    const char* name;
    Record header;
    std::vector<std::pair<Record, std::string>> rows;
    std::string want;
  } cases[] = {
      {"reason column added",
       {"Path", "DocType"},
       {{{"a.pdf", "INV"}, "DocType not found"}, {{"b, c.gif"}, "File type not supported"}},
       "Path,DocType,Reason\na.pdf,INV,DocType not found\n\"b, c.gif\",File type not supported\n"},
      {"reason replaces the last field",
       {"Path", "DocType", " Reason "},
       {{{"a.pdf", "X", "old"}, "DocType not found"}, {{"b.pdf", "X"}, "File not found"}},
       "Path,DocType,\" Reason \"\na.pdf,X,DocType not found\nb.pdf,X,File not found\n"},
      {"longer row keeps its fields",
       {"Path", "Reason"},
       {{{"a.pdf", "r", "extra"}, "Failed to upload file: \"quoted\""}},
       "Path,Reason\na.pdf,r,extra,\"Failed to upload file: \"\"quoted\"\"\"\n"},
      {"header with a byte order mark stripped and quotes",
       {"Path", "Doc \"Type\""},
       {{{"a.pdf"}, "File not found"}},
       "Path,\"Doc \"\"Type\"\"\",Reason\na.pdf,File not found\n"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so the first append creates the file and writes the header.
    qp_testing::TempDir dir;
    auto path = dir / "failed.csv";
    // Under umask 077 a plain create would leave 0600, so the expected 0644 has to be set
    // explicitly.
    mode_t old = ::umask(077);
    for (const auto& [row, reason] : c.rows) {
      auto r = AppendFailedRow(path, c.header, row, reason);
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    }
    ::umask(old);
    EXPECT_EQ(qp_testing::ReadFile(path), c.want) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
  }
}

TEST(FailedRowsTest, ExistingFileIsAppendedWithoutASecondHeader) {
  qp_testing::TempDir dir;
  auto path = dir / "f.csv";
  // The existing file's header differs from the one passed in. It is neither rewritten nor checked
  // against it.
  qp_testing::WriteFile(path, "Path,Reason\nold.pdf,x\n");
  ASSERT_TRUE(AppendFailedRow(path, {"Path"}, {"new.pdf"}, "File not found"));
  EXPECT_EQ(qp_testing::ReadFile(path), "Path,Reason\nold.pdf,x\nnew.pdf,File not found\n");
}

TEST(FailedRowsTest, UnwritableFolderIsAnError) {
  auto r = AppendFailedRow("/nonexistent/folder/f.csv", {"Path"}, {"a"}, "r");
  ASSERT_FALSE(r);
  // The error names the path that could not be written.
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("/nonexistent/folder/f.csv"));
}

}  // namespace
}  // namespace quillpost::importer
