#include "src/localapi/origins.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillpost::localapi {
namespace {

struct Case {
  std::string origin;
  bool allowed;
};

void expectAll(const Origins& o, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(o.Allowed(c.origin), c.allowed) << c.origin;
}

TEST(OriginsTest, BuiltInPatternsAndHostileOrigins) {
  Origins o(BuiltInOrigins(false), {});
  expectAll(o, {
                   {"https://vantorium.example", true},
                   {"https://VANTORIUM.example", true},
                   {"https://app.vantorium.example", true},
                   {"https://a.b.vantorium.example", true},  // any depth
                   {"http://localhost", true},
                   {"http://localhost:5173", true},
                   {"http://127.0.0.1:8080", true},
                   {"https://vantorium.example:443", false},  // explicit default port
                   {"https://vantorium.example/", false},     // a path
                   {"http://app.vantorium.example", false},   // scheme
                   {"https://localhost:3000", false},
                   {"http://[::1]:8080", false},  // no built-in pattern names it
                   {"null", false},
                   {"", false},
                   {"file://", false},
                   {"ws://localhost:1", false},
                   {"https://evilvantorium.example", false},          // suffix without the dot
                   {"https://vantorium.example.evil.test", false},    // suffix as a prefix
                   {"https://vantorium.example.", false},             // trailing dot
                   {"https://evil.test#.vantorium.example", false},   // fragment
                   {"https://evil.test?.vantorium.example", false},   // query
                   {"https://evil.test%2evantorium.example", false},  // escaped dot
                   {"https://user@app.vantorium.example", false},     // user-info
                   {"https://vantorium.example@evil.test", false},    // user-info, foreign host
                   {"https://.vantorium.example", false},             // empty label before the suffix
                   {"http://localhost.evil.test", false},
                   {"http://127.0.0.1.evil.test:80", false},
                   {"https://app.vantorium.example\r\nX: y", false},  // header injection
                   {" https://vantorium.example", false},
               });
}

TEST(OriginsTest, BetaHostingPlatformPatterns) {
  Origins release(BuiltInOrigins(false), {});
  Origins beta(BuiltInOrigins(true), {});
  const std::string app = "vantorium-web.apphost.example";
  const std::string test = "vantorium-test.apphost.example";
  EXPECT_TRUE(beta.Allowed("https://" + app));
  EXPECT_TRUE(beta.Allowed("https://v42-dot-" + app));
  EXPECT_TRUE(beta.Allowed("https://" + test));
  EXPECT_TRUE(beta.Allowed("https://pr7-dot-" + test));
  EXPECT_FALSE(beta.Allowed("https://a.v42-dot-" + app));  // two labels before the host
  EXPECT_FALSE(beta.Allowed("https://-dot-" + app));       // nothing before the suffix
  EXPECT_FALSE(release.Allowed("https://" + app));
  EXPECT_FALSE(release.Allowed("https://v42-dot-" + app));
}

TEST(OriginsTest, ConfiguredPatterns) {
  struct PatternCase {
    std::string pattern, origin;
    bool match;
  };
  const std::vector<PatternCase> cases = {
      {"https://*", "https://intranet", true},
      {"https://*", "https://intra.net", false},
      {"https://*", "https://intranet:8443", false},
      {"https://docs.corp.test:8443", "https://docs.corp.test:8443", true},
      {"https://docs.corp.test:8443", "https://docs.corp.test", false},
      {"https://docs.corp.test:8443", "https://docs.corp.test:8444", false},
      {"https://docs.corp.test:*", "https://docs.corp.test", true},
      {"https://DOCS.corp.test", "https://docs.CORP.test", true},
      {"HTTPS://docs.corp.test", "https://docs.corp.test", false},  // scheme compared exactly
      {"docs.corp.test", "https://docs.corp.test", false},          // no "://"
      {"https://*.corp.test", "https://corp.test", false},
      {"https://*.corp.test", "https://a.b.corp.test", true},
      {"https://", "https://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchOrigin(c.pattern, c.origin), c.match) << c.pattern << " ~ " << c.origin;
}

TEST(OriginsTest, SetReplacesOnlyConfiguredPatterns) {
  Origins o(BuiltInOrigins(false), {"https://docs.corp.test"});
  EXPECT_TRUE(o.Allowed("https://docs.corp.test"));
  o.Set({"https://other.corp.test"});
  EXPECT_FALSE(o.Allowed("https://docs.corp.test"));
  EXPECT_TRUE(o.Allowed("https://other.corp.test"));
  o.Set({});
  EXPECT_EQ(o.Patterns(), BuiltInOrigins(false));
  EXPECT_TRUE(o.Allowed("https://vantorium.example"));
}

TEST(OriginsTest, ReadersSeeAWholeListWhileItIsReplaced) {
  Origins o(BuiltInOrigins(false), {"https://a.corp.test", "https://b.corp.test"});
  std::jthread writer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested() && i < 2000; ++i) {
      o.Set(i % 2 ? std::vector<std::string>{"https://a.corp.test", "https://b.corp.test"}
                  : std::vector<std::string>{"https://b.corp.test", "https://a.corp.test"});
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(o.Allowed("https://a.corp.test"));
    ASSERT_TRUE(o.Allowed("https://b.corp.test"));
  }
}

}  // namespace
}  // namespace quillpost::localapi
