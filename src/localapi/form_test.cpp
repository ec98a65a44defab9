#include "src/localapi/form.h"

#include <gtest/gtest.h>

namespace quillpost::localapi {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

std::string part(const std::string& disposition, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n";
}

// What a form holds, written out: "name=value" for values, "name:file=data" for files.
std::string show(const Form& f) {
  std::string out;
  for (const auto& [k, v] : f.Values) out += k + "=" + v + ";";
  for (const auto& file : f.Files) out += file.Field + ":" + file.FileName + "=" + std::string(file.Data) + ";";
  return out;
}

TEST(FormTest, Parses) {
  struct Case {
    std::string name, type, body, want;
  };
  const std::vector<Case> cases = {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseForm(c.type, c.body);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(show(*f), c.want);
  }
}

TEST(FormTest, Refuses) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += part(R"(form-data; name="k")", "v");
  struct Case {
    std::string name, type, body;
  };
  const std::vector<Case> cases = {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseForm(c.type, c.body).has_value());
  }
}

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
