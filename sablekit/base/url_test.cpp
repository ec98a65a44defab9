#include "sablekit/base/url.h"

#include <gtest/gtest.h>

namespace sablekit::base {
namespace {

TEST(URL, Parses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"https://Example.com/api/x?a=1#f", "https", "Example.com", "Example.com", "", "/api/x", "a=1", "f"},
      {"HTTP://h:8080", "http", "h:8080", "h", "8080", "", "", ""},
      {"http://[::1]:80/p", "http", "[::1]:80", "::1", "80", "/p", "", ""},
      {"http://[::1]/", "http", "[::1]", "::1", "", "/", "", ""},
      {"quillpost://pair?code=AB#x%20y", "quillpost", "pair", "pair", "", "", "code=AB", "x y"},
      {"/relative/p%20q", "", "", "", "", "/relative/p q", "", ""},
      {"https://u:p@h.example/", "https", "h.example", "h.example", "", "/", "", ""},
  };
  for (auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.query) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
  }
}

TEST(URL, Rejects) {
  const char* rejects[] = {
      "http://a b/",  "http://h:8x/", "http://h\r\n:80/", "http://[::1/", "http://a:1:2/",
      "http://h/%zz", "://x",         "http://h/\x01",
  };
  for (auto* text : rejects) EXPECT_FALSE(ParseURL(text)) << text;
}

TEST(URL, ErrorsNeverRepeatTheText) {
  // Pairing codes sit in queries and fragments, passwords in user-info.
  const char* rejects[] = {"https://user:SECRET@h:8x/", "vantorium-quillpost://pair?code=SECRET&host=a b\x01",
                           "https://h/quillpost/pair#SECRET%zz", "http://SECRET host/"};
  for (auto* text : rejects) {
    auto u = ParseURL(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().Message().find("SECRET"), std::string::npos) << u.error().Message();
  }
}

TEST(URL, Redacted) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"https://user:pw@h.example:8443/api/x?sig=abc#frag", "https://h.example:8443/api/x"},
      {"https://h.example/quillpost/pair#ABCD-EFGH", "https://h.example/quillpost/pair"},
      {"vantorium-quillpost://pair?code=ABCD-EFGH&host=h", "vantorium-quillpost://pair"},
      {"mailto:someone@example.com", "mailto:…"},
      {"/relative/p?q=1", "/relative/p"},
      {"http://a b/?code=X", "(unparseable address)"},
  };
  for (auto& c : cases) EXPECT_EQ(Redacted(c.address), c.shown) << c.address;
}

TEST(URL, OpaqueAndUserinfo) {
  auto u = ParseURL("mailto:someone@example.com").value();
  EXPECT_EQ(u.opaque, "someone@example.com");
  EXPECT_TRUE(u.host.empty());
  auto w = ParseURL("https://user:pw@h/").value();
  ASSERT_TRUE(w.userinfo);
  EXPECT_EQ(*w.userinfo, "user:pw");
}

TEST(URL, RoundTripAndQuery) {
  auto u = ParseURL("https://h.example:8443/a%2Fb/c?x=1&y=a+b&z=%26&x=2#frag").value();
  EXPECT_EQ(u.String(), "https://h.example:8443/a%2Fb/c?x=1&y=a+b&z=%26&x=2#frag");
  EXPECT_EQ(u.QueryValue("x"), "1");
  EXPECT_EQ(u.QueryValue("y"), "a b");
  EXPECT_EQ(u.QueryValue("z"), "&");
  EXPECT_EQ(u.QueryValue("missing"), "");
  EXPECT_EQ(u.Query().size(), 4u);
  // A fragment is escaped again when written: bare, "%11" would be a control character the parser
  // refuses, and "%2541" would come back as "A". An empty authority stays written before a path
  // that begins with "//".
  for (const char* text : {"quillpost://pair#x%11y", "https://h/#a%2541", "https://h/#%23top", "https://h/#%C2%BD%20z",
                           "////?", "http:////x"}) {
    EXPECT_EQ(ParseURL(text).value().String(), text);
  }
}

TEST(URL, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(Unescape("a+b%41", true).value(), "a bA");
  EXPECT_EQ(Unescape("a+b", false).value(), "a+b");
  EXPECT_FALSE(Unescape("%4", true));
  EXPECT_FALSE(Unescape("%", true));
}

TEST(URL, SplitHostPort) {
  std::string h, p;
  EXPECT_TRUE(SplitHostPort("localhost:8080", h, p));
  EXPECT_EQ(h, "localhost");
  EXPECT_EQ(p, "8080");
  EXPECT_TRUE(SplitHostPort("[::1]:1", h, p));
  EXPECT_EQ(h, "::1");
  EXPECT_FALSE(SplitHostPort("localhost", h, p));
  EXPECT_FALSE(SplitHostPort("::1", h, p));
  EXPECT_FALSE(SplitHostPort("[::1]", h, p));
}

}  // namespace
}  // namespace sablekit::base
