/*
 * Table tests for the payload parsers and host rules; each row runs under SCOPED_TRACE, so a
 * failure names its input. Rows compare whole optional Payloads, so a wrong acceptance and a wrong
 * field both fail. The cases pin down size limits, host shapes that must be refused, when badCode
 * is set, and which hosts and URLs pass the allowed-host rule.
 */
#include "sablekit/pairing/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sablekit::pairing {
namespace {

// Every accepted spelling reduces to upper case with one dash at index 4; Unicode blanks are
// accepted only at the ends, where trim removes them.
TEST(NormalizeCode, AcceptsEveryWayOfTypingACode) {
  for (const char* typed : {"abcd efgh", "  ABCDEFGH  ", "abcd-efgh", "AB CD-EF GH", "ABCD-EFGH", "\tabcdefgh\n",
                            // pasted with Unicode blanks around it
                            "ABCD-EFGH\u00a0", "\u3000abcd efgh\u2009", "\u202f\u00a0ABCDEFGH\u2028\u0085"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(NormalizeCode(typed), "ABCD-EFGH");
  }
  EXPECT_EQ(NormalizeCode("2345-6789"), "2345-6789");
  EXPECT_EQ(NormalizeCode("hjkm npqr"), "HJKM-NPQR");
}

// These are refused for excluded letters, wrong lengths, a misplaced or doubled dash, inner tab,
// newline or no-break space (only ASCII spaces are dropped inside), and non-ASCII bytes.
// "ABCD-EFGH\xc2" keeps its lone trailing byte because no blank matches it, so the text is 10
// bytes long.
TEST(NormalizeCode, RefusesWhatIsNotACode) {
  for (const char* bad : {"ABCD--EFGH", "ABCI-EFGH", "ABC0-EFGH", "ABCO-EFGH", "ABC1-EFGH", "ABCD\tEFGH", "ABCD\nEFGH",
                          "ABCDEFG", "ABCDEFGHJ", "ABC-DEFGH", "ABCD_EFGH", "", "-", "ABCDEFGH-", "ÄBCD-EFGH",
                          "ABCD-EFG\xff", "ABCD\u00a0EFGH", "ABCD-EFGH\xc2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NormalizeCode(bad));
  }
}

TEST(Parse, WebLinks) {
  struct Case {
    std::string link;
    std::optional<Payload> want;
  };
  std::string long_host(256 - std::string("https:///quillpost/pair#ABCD-EFGH").size(), 'a');
  // Accepted rows show trimming, case folding of scheme and host, a port kept in Host, a "%20"
  // inside the code, and http only for loopback names. Refused rows cover a query, user-info, a
  // trailing slash, a missing or bad code, an inner blank and a missing host. The hostile rows
  // fail WellFormedHost: a backslash, an encoded slash, extra colons, a non-numeric or too large
  // port, a bad IPv6 literal, a control byte and an underscore.
  const Case cases[] = {
      {"https://app.vantorium.example/quillpost/pair#abcd-efgh", Payload{"ABCD-EFGH", "app.vantorium.example", ""}},
      {"  HTTPS://App.Vantorium.example:8443/quillpost/pair#abcd%20efgh  ",
       Payload{"ABCD-EFGH", "app.vantorium.example:8443", ""}},
      {"https://x.example/quillpost/pair?#ABCDEFGH", Payload{"ABCD-EFGH", "x.example", ""}},
      {"http://localhost/quillpost/pair#ABCDEFGH", Payload{"ABCD-EFGH", "localhost", ""}},
      {"http://localhost:8080/quillpost/pair#ABCDEFGH", Payload{"ABCD-EFGH", "localhost:8080", ""}},
      {"http://127.0.0.1:9/quillpost/pair#ABCDEFGH", Payload{"ABCD-EFGH", "127.0.0.1:9", ""}},
      {"http://[::1]/quillpost/pair#ABCDEFGH", Payload{"ABCD-EFGH", "[::1]", ""}},
      {"http://[::1]:80/quillpost/pair#ABCDEFGH", Payload{"ABCD-EFGH", "[::1]:80", ""}},
      {"https://" + long_host + "/quillpost/pair#ABCD-EFGH", Payload{"ABCD-EFGH", long_host, ""}},
      // Rejected.
      {"https://" + long_host + "a/quillpost/pair#ABCD-EFGH", std::nullopt},  // 257 bytes
      {"http://app.vantorium.example/quillpost/pair#ABCDEFGH", std::nullopt},
      {"http://127.0.0.2/quillpost/pair#ABCDEFGH", std::nullopt},
      {"ftp://app.vantorium.example/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://app.vantorium.example/quillpost/pair?x=1#ABCDEFGH", std::nullopt},
      {"https://user@app.vantorium.example/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://app.vantorium.example/quillpost/pair/#ABCDEFGH", std::nullopt},
      {"https://app.vantorium.example/quillpost/pair#", std::nullopt},
      {"https://app.vantorium.example/quillpost/pair", std::nullopt},
      {"https://app.vantorium.example/quillpost/pair#ABCD-EFGI", std::nullopt},
      {"https://app.vantorium.example/quillpost/pair #ABCDEFGH", std::nullopt},
      {"https:///quillpost/pair#ABCDEFGH", std::nullopt},
      {"/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https:app.vantorium.example/quillpost/pair#ABCDEFGH", std::nullopt},
      // Hostile hosts.
      {"https://evil.com\\@app.vantorium.example/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://evil.com%2f/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://a:b:c/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://host:port/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://host:99999/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://[zz::1]/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://h\x01st/quillpost/pair#ABCDEFGH", std::nullopt},
      {"https://h_st/quillpost/pair#ABCDEFGH", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(Parse(c.link), c.want);
  }
}

TEST(ParseLink, AppLinks) {
  struct Case {
    std::string link;
    std::optional<Payload> want;
  };
  // The mixed-case value shows that replace is lowered; the same value one character short, or 32
  // non-hex 'g's, still gives an accepted link with an empty Replace.
  const std::string hex32 = "0123456789ABCDEF0123456789abcdef";
  std::string head = "vantorium-quillpost://pair?code=ABCDEFGH&host=";
  // head is 46 bytes, so long_host is 466 bytes and head plus long_host is exactly kMaxAppLink
  // (512); one more 'h' is refused.
  std::string long_host(512 - head.size(), 'h');
  // Quotes around the link are stripped in any number, query keys may come in any order, and the
  // first of each repeated key wins. Each hostile row carries an encoded slash, '?', '#', '@',
  // backslash, NUL or CR LF, extra colons, an empty, non-numeric or over-long port, an unclosed or
  // invalid bracket, a non-ASCII name or an encoded space, and WellFormedHost or the character
  // scan refuses it.
  const Case cases[] = {
      {"vantorium-quillpost://pair?code=abcd-efgh&host=App.Vantorium.example",
       Payload{"ABCD-EFGH", "app.vantorium.example", ""}},
      {"\"vantorium-quillpost://pair?code=ABCDEFGH&host=localhost:8080\"", Payload{"ABCD-EFGH", "localhost:8080", ""}},
      {"  \"\"vantorium-quillpost://pair/?host=x.example&code=abcd+efgh\"  ", Payload{"ABCD-EFGH", "x.example", ""}},
      {"VANTORIUM-QUILLPOST://PAIR?code=ABCDEFGH&host=x.example", Payload{"ABCD-EFGH", "x.example", ""}},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example&replace=" + hex32,
       Payload{"ABCD-EFGH", "x.example", "0123456789abcdef0123456789abcdef"}},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example&replace=" + hex32.substr(1),
       Payload{"ABCD-EFGH", "x.example", ""}},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example&replace=" + std::string(32, 'g'),
       Payload{"ABCD-EFGH", "x.example", ""}},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=first.example&host=second.example&code=XXXX",
       Payload{"ABCD-EFGH", "first.example", ""}},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=[::1]:8080", Payload{"ABCD-EFGH", "[::1]:8080", ""}},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=%5B::1%5D", Payload{"ABCD-EFGH", "[::1]", ""}},
      {head + long_host, Payload{"ABCD-EFGH", long_host, ""}},
      // Rejected.
      {head + long_host + "h", std::nullopt},  // 513 bytes
      {"vantorium-quillpost://pair/x?code=ABCDEFGH&host=x.example", std::nullopt},
      {"vantorium-quillpost://other?code=ABCDEFGH&host=x.example", std::nullopt},
      {"other-scheme://pair?code=ABCDEFGH&host=x.example", std::nullopt},
      {"vantorium-quillpost://u@pair?code=ABCDEFGH&host=x.example", std::nullopt},
      {"vantorium-quillpost:pair?code=ABCDEFGH&host=x.example", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGI&host=x.example", std::nullopt},
      {"vantorium-quillpost://pair?host=x.example", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH &host=x.example", std::nullopt},
      // Hostile hosts: each would steer the pairing elsewhere or smuggle a path.
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example/evil", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example%3Fq", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example%23f", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=evil.com%40x.example", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=evil.com%5C.vantorium.example", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=evil.com%00.vantorium.example", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=evil.com%0d%0a.vantorium.example", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=evil.com%3A1%3A2", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example:", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example:80a", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x.example:123456", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=%5B::1", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=%5Bnot-v6%5D", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=%5B::1%5Dx", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=b%C3%BCcher.example", std::nullopt},
      {"vantorium-quillpost://pair?code=ABCDEFGH&host=x%20y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(ParseLink(c.link), c.want);
  }
}

// A link that is one in every respect but its code is told apart from a text that is no link, so
// that its refusal can say the code is not valid.
TEST(ParseLink, ALinkWithABadCodeIsToldApart) {
  struct Case {
    std::string text;
    bool badCode;  // false: not a link of that form at all
  };
  // badCode needs the right scheme, host part and path plus a usable host; a missing code counts
  // as a bad code. No host at all, or a host like "a/b", is refused before the code is read, so
  // the flag stays false.
  const Case app[] = {
      {"vantorium-quillpost://pair?code=ABC0-EFGH&host=app.vantorium.example", true},
      {"vantorium-quillpost://pair?code=ABCI-EFGH&host=localhost:8080", true},
      {"vantorium-quillpost://pair?code=WXYZ&host=localhost", true},
      {"vantorium-quillpost://pair?host=localhost", true},
      {"vantorium-quillpost://pair?code=ABC0-EFGH", false},           // no host
      {"vantorium-quillpost://pair?code=ABC0-EFGH&host=a/b", false},  // a host no link has
      {"vantorium-quillpost://other?code=ABC0-EFGH&host=localhost", false},
      {"https://app.vantorium.example/quillpost/pair#ABC0-EFGH", false},
      {"hello", false},
  };
  for (const auto& c : app) {
    SCOPED_TRACE(c.text);
    // The flag starts at the opposite of the expected value, which shows that the function wrote
    // it rather than left it alone.
    bool bad = !c.badCode;
    EXPECT_FALSE(ParseLink(c.text, &bad));
    EXPECT_EQ(bad, c.badCode);
  }
  // An empty fragment counts as a bad code; http to a non-loopback server, a wrong path or an app
  // link is refused before the code is looked at.
  const Case web[] = {
      {"https://app.vantorium.example/quillpost/pair#ABC0-EFGH", true},
      {"http://localhost:8080/quillpost/pair#ABCD-EFG", true},
      {"https://app.vantorium.example/quillpost/pair#", true},
      {"http://app.vantorium.example/quillpost/pair#ABC0-EFGH", false},  // http to a server elsewhere
      {"https://app.vantorium.example/other#ABC0-EFGH", false},
      {"vantorium-quillpost://pair?code=ABC0-EFGH&host=localhost", false},
  };
  for (const auto& c : web) {
    SCOPED_TRACE(c.text);
    bool bad = !c.badCode;
    EXPECT_FALSE(Parse(c.text, &bad));
    EXPECT_EQ(bad, c.badCode);
  }
  // A good link clears the flag.
  bool bad = true;
  // The flag was set beforehand, so a false result shows that a successful parse clears it.
  EXPECT_TRUE(ParseLink("vantorium-quillpost://pair?code=ABCD-EFGH&host=localhost", &bad));
  EXPECT_FALSE(bad);
}

TEST(Payload, Origin) {
  struct Case {
    const char* host;
    const char* origin;
  };
  const Case cases[] = {
      {"localhost:8080", "http://localhost:8080"}, {"127.0.0.1", "http://127.0.0.1"},
      {"[::1]:9000", "http://[::1]:9000"},         {"app.vantorium.example", "https://app.vantorium.example"},
      {"127.0.0.2", "https://127.0.0.2"},          {"localhost.evil.com", "https://localhost.evil.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Payload{.Code = "ABCD-EFGH", .Host = c.host}.Origin()), c.origin) << c.host;
  }
}

// Only the scheme and one trailing slash are removed: a path stays, and "//" at the end loses only
// one slash.
TEST(HostOf, TakesTheHostOfAnOriginOrText) {
  EXPECT_EQ(HostOf("https://App.Vantorium.example/"), "app.vantorium.example");
  EXPECT_EQ(HostOf("HTTP://LocalHost:8080"), "localhost:8080");
  EXPECT_EQ(HostOf("Some.Host"), "some.host");
  EXPECT_EQ(HostOf("https://x.example/path/"), "x.example/path");
  EXPECT_EQ(HostOf("https://x.example//"), "x.example/");
}

// Ports are ignored for the fixed hosts, and subdomains need at least one byte before "." or
// "-dot-". The IPv6 loopback is not a fixed host; it passes through an extra entry given with its
// port or as bare "::1". An extra entry with a port does not allow the same host without one, and
// near-miss suffixes are refused.
TEST(AllowedHost, Table) {
  struct Case {
    std::string host;
    std::vector<std::string> extra;
    bool want;
  };
  const Case cases[] = {
      {"vantorium.example", {}, true},
      {"vantorium.example:443", {}, true},
      {"eu.app.vantorium.example", {}, true},
      {"LOCALHOST:8080", {}, true},
      {"127.0.0.1:1", {}, true},
      {std::string(kProductionAppHost), {}, true},
      {std::string(kTestAppHost), {}, true},
      {"v2-dot-" + std::string(kProductionAppHost), {}, true},
      {"v2-dot-" + std::string(kTestAppHost) + ":8443", {}, true},
      {"[::1]:8080", {}, false},
      {"[::1]:8080", {"[::1]:8080"}, true},
      {"[::1]:8080", {"::1"}, true},
      {"partner.example:8443", {"Partner.Example"}, true},
      {"partner.example:8443", {"partner.example:8443"}, true},
      {"partner.example", {"partner.example:8443"}, false},
      {"evilvantorium.example", {}, false},
      {"vantorium.example.evil.com", {}, false},
      {"x" + std::string(kProductionAppHost), {}, false},
      {"-dot-" + std::string(kProductionAppHost), {}, false},
      {".vantorium.example", {}, false},
      {"127.0.0.2", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowedHost(c.host, c.extra), c.want) << c.host;
  }
}

// Secure schemes need an allowed host, plain schemes also need loopback, and user-info, an empty
// host, other schemes and unparsable text are refused.
TEST(AllowedURL, Table) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"ws://localhost:8080/events", true},
      {"wss://events.vantorium.example/events?x=1", true},
      {"https://EVENTS.Vantorium.example/publish", true},
      {"http://127.0.0.1:9/publish", true},
      {"http://events.vantorium.example/publish", false},
      {"ws://events.vantorium.example/events", false},
      {"gopher://events.vantorium.example/", false},
      {"file:///etc/passwd", false},
      {"wss://user:pw@events.vantorium.example/", false},
      {"wss://evil.example/", false},
      {"wss:///events", false},
      {"not a url", false},
      {"ws://[::1]:80/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowedURL(c.url, {}), c.want) << c.url;
  }
  // An extra entry lets the IPv6 loopback through over ws, but it cannot lift the loopback rule
  // for plain http to partner.example.
  EXPECT_TRUE(AllowedURL("ws://[::1]:80/", {"::1"}));
  EXPECT_TRUE(AllowedURL("ws://[::1]:80/", {"[::1]:80"}));
  EXPECT_FALSE(AllowedURL("http://partner.example/", {"partner.example"}));
}

}  // namespace
}  // namespace sablekit::pairing
