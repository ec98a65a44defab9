#include <gtest/gtest.h>

#include "sablekit/remotelog/remotelog.h"

namespace sablekit::remotelog {
namespace {

TEST(RemoteLogRedact, RemovesTheTokenAndTheSecretPartsOfAddresses) {
  struct Case {
    std::string name;
    std::string text;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"nothing to redact", "upload failed status=500", "tok", "upload failed status=500"},
      {"every occurrence of the token", "a=s3cr3t b=s3cr3ts3cr3t", "s3cr3t", "a=[redacted] b=[redacted][redacted]"},
      {"no token set", "a=s3cr3t", "", "a=s3cr3t"},
      {"user, password, query and fragment go; the path stays",
       "GET https://bob:pw@vantorium.example:8443/api/files/7?sig=abc&x=1#frag done", "",
       "GET https://vantorium.example:8443/api/files/7 done"},
      {"addresses end at quotes and angle brackets", R"(url="http://h.example/p?q=1" <https://a.example/x#y>)", "",
       R"(url="http://h.example/p" <https://a.example/x>)"},
      {"upper-case schemes are addresses too", "HTTPS://u:p@h.example/p?t=1", "", "https://h.example/p"},
      {"an address that does not parse", "see http://h.example/%zz?pw=1 and https://[::1/x?k=v", "",
       "see [redacted URL] and [redacted URL]"},
      {"the token inside an address is gone first", "https://h.example/p?token=T0K&a=1 T0K", "T0K",
       "https://h.example/p [redacted]"},
      {"a bare scheme", "http://", "", "[redacted URL]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.text, c.token), c.want) << c.name;
}

TEST(RemoteLogLevels, WordsAndUserAgent) {
  const std::pair<log::Level, std::string_view> words[] = {
      {-5, "debug"}, {-1, "debug"}, {0, "info"},  {2, "info"},   {3, "info"},
      {4, "warn"},   {7, "warn"},   {8, "error"}, {12, "error"},
  };
  for (auto [level, word] : words) EXPECT_EQ(LevelWord(level), word) << level;

  EXPECT_EQ(UserAgent("Quillpost.app", "2.1.0"), "Quillpost/2.1.0");
  EXPECT_EQ(UserAgent("Quillpost.exe", "2.1.0"), "Quillpost/2.1.0");
  EXPECT_EQ(UserAgent("Quillpost.app.exe", "1"), "Quillpost/1");
  EXPECT_EQ(UserAgent("Quillpost", "1"), "Quillpost/1");
}

}  // namespace
}  // namespace sablekit::remotelog
