/*
 * Tests the form reader on two tables, bodies that parse with the form they give and bodies that
 * are refused, then feeds each body in pieces of several sizes and expects the same form or the
 * same error message as the whole body. Further tests check that a reader hands file bytes on
 * while holding back only a few, cuts values at its limit, and that SniffContentType names each
 * signature. Forms are compared as text.
 */
#include "src/localapi/form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillpost::localapi {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

// One part with boundary XyZ and CRLF line ends; the CRLF after the data belongs to the next
// delimiter, so the caller appends "--XyZ--" to close the body.
std::string part(const std::string& disposition, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n";
}

// What a form holds, written out: "name=value" for values, "name:file=data" for files.
std::string show(const Form& f) {
  std::string out;
  // Values come first and in the multimap's name order, files after in body order, so "file and
  // value" expects k=v before the file even though the file part is sent first.
  for (const auto& [k, v] : f.Values) out += k + "=" + v + ";";
  for (const auto& file : f.Files) out += file.Field + ":" + file.FileName + "=" + std::string(file.Data) + ";";
  return out;
}

struct Case {
  // In parsed() an empty want means a form holding nothing, as for "other type" or a skipped
  // unnamed part.
  std::string name, type, body, want;  // want: the form shown, or "" for a refusal
};

// Forms that parse, and what they hold.
std::vector<Case> parsed() {
  // In "url-encoded odds" the empty pairs between "&&" give nothing, "=" gives an empty name,
  // "%zz=1" and "c=%4" are dropped for their bad escapes, and "b=1=2" keeps its second "=". In
  // "header at its limit" the header lines total 43 + 16341 = 16384 bytes before the blank line;
  // its refused twin has one byte more.
  return {
      {"file and value", kType,
       part(R"(form-data; name="file"; filename="a.jpg")", "JPEG") + part(R"(form-data; name="k")", "v") + "--XyZ--",
       "k=v;file:a.jpg=JPEG;"},
      {"preamble and epilogue", kType, "ignored\r\n" + part(R"(form-data; name="k")", "v") + "--XyZ--\r\nafter",
       "k=v;"},
      {"quoted boundary", "Multipart/Form-Data; boundary=\"XyZ\"", part(R"(form-data; name="k")", "v") + "--XyZ--",
       "k=v;"},
      {"data holding line breaks and dashes", kType, part(R"(form-data; name="k")", "a\r\n--Xy\r\n-") + "--XyZ--",
       "k=a\r\n--Xy\r\n-;"},
      {"empty data", kType, part(R"(form-data; name="file"; filename="e.jpg")", "") + "--XyZ--", "file:e.jpg=;"},
      {"a path as file name", kType, part(R"(form-data; name="file"; filename="C:\dir\p.jpg")", "x") + "--XyZ--",
       "file:p.jpg=x;"},
      {"a unix path", kType, part(R"(form-data; name="file"; filename="../../etc/p.jpg")", "x") + "--XyZ--",
       "file:p.jpg=x;"},
      {"dot-dot is no file name", kType, part(R"(form-data; name="file"; filename="..")", "x") + "--XyZ--", "file=x;"},
      {"escaped quote", kType, part(R"(form-data; name="file"; filename="a\"b.jpg")", "x") + "--XyZ--",
       "file:a\"b.jpg=x;"},
      {"unquoted parameters", kType, part("form-data; name=k", "v") + "--XyZ--", "k=v;"},
      {"unnamed part skipped", kType, part("form-data", "v") + "--XyZ--", ""},
      {"url-encoded", "application/x-www-form-urlencoded", "a=1&b=%5B%22x%22%5D&c=a+b", "a=1;b=[\"x\"];c=a b;"},
      {"other type", "text/plain", "a=1", ""},
      {"no type", "", "a=1", ""},
      {"url-encoded odds", "application/x-www-form-urlencoded", "&&=&a&b=1=2&%zz=1&c=%4&d=%41%42", "=;a=;b=1=2;d=AB;"},
      {"blanks after a delimiter", kType, "--XyZ \t\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n--XyZ--",
       "k=v;"},
      {"empty part header", kType, "--XyZ\r\n\r\nv\r\n--XyZ--", ""},
      {"header at its limit", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=k\r\nX: " + std::string(16384 - 43, 'h') + "\r\n\r\nv\r\n--XyZ--",
       "k=v;"},
  };
}

// Bodies that are refused.
std::vector<Case> refused() {
  std::string many;
  for (int i = 0; i < 300; ++i) many += part(R"(form-data; name="k")", "v");
  // "a dash after the delimiter" and "dashes after blanks" are neither the closing "--" nor blanks
  // ending in CRLF; "only a boundary" and "a boundary's start" end before any part can be read.
  return {
      {"no boundary", "multipart/form-data", part(R"(form-data; name="k")", "v") + "--XyZ--"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), "--" + std::string(71, 'b')},
      {"no delimiter", kType, "just text"},
      {"unterminated part", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nvalue"},
      {"no final delimiter", kType, part(R"(form-data; name="k")", "v")},
      {"header without end", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"k\""},
      {"header line without colon", kType, "--XyZ\r\nnonsense\r\n\r\nv\r\n--XyZ--"},
      {"not form-data", kType, part(R"(attachment; name="k")", "v") + "--XyZ--"},
      {"unterminated quote", kType, part(R"(form-data; name="k)", "v") + "--XyZ--"},
      {"garbage after delimiter", kType, "--XyZjunk\r\n"},
      {"too many parts", kType, many + "--XyZ--"},
      {"malformed type", "multipart/form-data; boundary", "--"},
      {"header over its limit", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=k\r\nX: " + std::string(16384 - 42, 'h') +
           "\r\n\r\nv\r\n--XyZ--"},
      {"a dash after the delimiter", kType, "--XyZ-\r\n"},
      {"dashes after blanks", kType, "--XyZ --"},
      {"only a boundary", kType, "--XyZ"},
      {"a boundary's start", kType, "--Xy"},
  };
}

TEST(FormTest, Parses) {
  for (const auto& c : parsed()) {
    SCOPED_TRACE(c.name);
    auto f = ParseForm(c.type, c.body);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(show(*f), c.want);
  }
}

TEST(FormTest, Refuses) {
  for (const auto& c : refused()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseForm(c.type, c.body).has_value());
  }
}

// What a reader reports, written out like show(): file bytes joined, "!" after an oversized value.
class Shown final : public FormSink {
 public:
  // An oversized value arrives with its bytes left out, so it shows as "name=!".
  void Value(std::string name, std::string value, bool oversized) override {
    values += name + "=" + value + (oversized ? "!" : "") + ";";
  }
  void FileBegin(std::string field, std::string fileName) override {
    files += (files.empty() ? "" : ";") + field + ":" + fileName + "=";
  }
  void FileData(std::string_view bytes) override {
    files += bytes;
    passed += bytes.size();
  }
  std::string Text() const { return values + files + (files.empty() ? "" : ";"); }

  std::string values, files;
  std::size_t passed = 0;  // file bytes handed over so far
};

// A body that arrives in pieces of any size reads as it does whole.
TEST(FormTest, PiecesReadAsTheWhole) {
  std::vector<Case> cases = parsed();
  for (auto& c : refused()) cases.push_back(c);
  for (const auto& c : cases) {
    // One-byte pieces split every delimiter, header end and escape at each possible point; 4096 is
    // larger than most bodies here, so it reads them nearly whole.
    for (std::size_t piece : {1, 2, 3, 7, 100, 4096}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Shown shown;
      auto reader = FormReader::Open(c.type, shown);
      // Open sees only the type, so when it fails every other size would fail the same way and the
      // loop stops; such a type must also make ParseForm fail.
      if (!reader) {
        EXPECT_EQ(c.want, "");
        EXPECT_FALSE(ParseForm(c.type, c.body));
        break;
      }
      for (std::size_t at = 0; at < c.body.size(); at += piece)
        reader->Feed(std::string_view(c.body).substr(at, piece));
      auto whole = ParseForm(c.type, c.body);
      auto finished = reader->Finish();
      ASSERT_EQ(finished.has_value(), whole.has_value());
      if (whole) {
        // show() lists values by name and Shown in arrival order; they agree because each case
        // with several values sends them in name order.
        EXPECT_EQ(shown.Text(), show(*whole));
      } else {
        EXPECT_EQ(finished.error().Message(), whole.error().Message());
      }
    }
  }
}

// A file's bytes are handed over as they come, all but the few that may begin a delimiter; values
// are kept only up to the limit.
TEST(FormTest, ReaderKeepsLittle) {
  // With a value limit of 8, "12345678" is kept whole and "123456789" is reported oversized as
  // "long=!".
  Shown shown;
  auto reader = FormReader::Open(kType, shown, 8);
  ASSERT_TRUE(reader);
  reader->Feed(part(R"(form-data; name="short")", "12345678") + part(R"(form-data; name="long")", "123456789") +
               "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n");
  const std::string chunk(65536, '\r');  // every byte may begin a delimiter
  for (int i = 1; i <= 16; ++i) {
    reader->Feed(chunk);
    // The test lets at most six trailing bytes wait, one fewer than the seven of "\r\n--XyZ";
    // after the first chunk at least 65530 of its 65536 bytes must have been handed over.
    EXPECT_GE(shown.passed + 6, chunk.size() * static_cast<std::size_t>(i)) << "after piece " << i;
  }
  // Each held "\r" is followed by another "\r", not "\n", so all 16 × 65536 = 1048576 chunk bytes
  // turn out to be file data, and the closing CRLF is not.
  reader->Feed("\r\n--XyZ--");
  ASSERT_TRUE(reader->Finish());
  EXPECT_EQ(shown.values, "short=12345678;long=!;");
  EXPECT_EQ(shown.passed, 16u * chunk.size());

  Shown encoded;
  // With a limit of 4, "%41%42%43%44" unescapes to exactly four bytes and is kept, "ABCDE" is
  // oversized, the seven-byte name "toolong" drops its pair, and "c=%4" finished by the next Feed
  // as "1+" reads "A ".
  reader = FormReader::Open("application/x-www-form-urlencoded", encoded, 4);
  ASSERT_TRUE(reader);
  reader->Feed("a=%41%42%43%44&b=ABCDE&toolong=1&c=%4");
  reader->Feed("1+");
  ASSERT_TRUE(reader->Finish());
  EXPECT_EQ(encoded.values, "a=ABCD;b=!;c=A ;");
}

// Literals holding NUL bytes are built with an explicit length so the NULs count; "RIFF" alone
// lacks the "WEBP" mark and, with no binary byte, reads as text, as the empty input does.
TEST(FormTest, Sniffs) {
  struct Case {
    std::string data, want;
  };
  const std::vector<Case> cases = {
      {"%PDF-1.7\n", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"BM\x36\x00", "image/bmp"},
      {std::string("II*\0", 4), "image/tiff"},
      {std::string("MM\0*", 4), "image/tiff"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"RIFF", "text/plain; charset=utf-8"},  // too short to be anything else
      {"PK\x03\x04", "application/zip"},
      {"hello\r\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\0\1\2", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SniffContentType(c.data), c.want);
  }
}

}  // namespace
}  // namespace quillpost::localapi
