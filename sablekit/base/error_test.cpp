#include "sablekit/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace sablekit::base {
namespace {

const Error kNotFound("scanner not found");

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

TEST(Error, SentinelRecognisedThroughAnyNumberOfWraps) {
  Error e = kNotFound;
  for (int i = 0; i < 5; ++i) e = Error::Wrap("layer " + std::to_string(i) + ": ", e);
  EXPECT_TRUE(e.Is(kNotFound));
  EXPECT_EQ(e.Message(), "layer 4: layer 3: layer 2: layer 1: layer 0: scanner not found");
}

TEST(Error, SameTextIsNotTheSameError) {
  Error lookalike("scanner not found");
  EXPECT_FALSE(lookalike.Is(kNotFound));
  EXPECT_FALSE(Error::Wrap("x: ", lookalike).Is(kNotFound));
  EXPECT_TRUE(kNotFound.Is(kNotFound));
}

TEST(Error, WrapAsKeepsCauseFindable) {
  Error e = Error::WrapAs("something else entirely", kNotFound);
  EXPECT_EQ(e.Message(), "something else entirely");
  EXPECT_TRUE(e.Is(kNotFound));
  ASSERT_TRUE(e.Cause().has_value());
  EXPECT_EQ(e.Cause()->Message(), "scanner not found");
  EXPECT_FALSE(kNotFound.Cause().has_value());
}

TEST(Error, DetailFoundAlongChain) {
  Error http("GET /api/me: 500", std::make_shared<StatusDetail>(500));
  Error wrapped = Error::Wrap("sign in: ", http);
  ASSERT_NE(wrapped.As<StatusDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<StatusDetail>()->status, 500);
  EXPECT_EQ(kNotFound.As<StatusDetail>(), nullptr);
}

TEST(Error, SystemCodes) {
  Error e = Error::Wrap("read settings: ", Error::FromErrno(ENOENT, "open", "/x/config.json"));
  EXPECT_TRUE(e.IsNotExist());
  EXPECT_EQ(e.Message(), "read settings: open /x/config.json: No such file or directory");
  EXPECT_FALSE(Error::FromErrno(EACCES, "open").IsNotExist());
  EXPECT_FALSE(kNotFound.IsNotExist());
}

TEST(Error, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Wrap("f: ", kNotFound);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotFound));
}

}  // namespace
}  // namespace sablekit::base
