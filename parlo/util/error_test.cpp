/*
 * Pins down how errors combine as they travel up through callers. Wrapping puts new context in
 * front of the old text, while identity checks and typed details still reach the inner error from
 * the outside. The last test carries the same rules through Result, where a failure passes from
 * one lambda to the next.
 */
#include "parlo/util/error.h"

#include <gtest/gtest.h>

namespace parlo::util {
namespace {

const ErrorCode ErrNotConnected{"websocket not connected"};
const ErrorCode ErrSameText{"websocket not connected"};

struct IQDetail : ErrorDetail {
  int code;
  explicit IQDetail(int c) : code(c) {}
};

TEST(Error, WrapBuildsTheTextAndKeepsIdentity) {
  Error base(ErrNotConnected);
  Error once = Error::wrap("failed to send", base);
  Error twice = Error::wrap("failed to run query", once);
  EXPECT_EQ(twice.message(), "failed to run query: failed to send: websocket not connected");
  EXPECT_TRUE(twice.is(ErrNotConnected));
  EXPECT_TRUE(twice.is(base));
  // Identity is the code object, not its text.
  EXPECT_FALSE(twice.is(ErrSameText));
  ASSERT_TRUE(twice.cause().has_value());
  EXPECT_EQ(twice.cause()->message(), once.message());
  EXPECT_FALSE(base.cause().has_value());
}

TEST(Error, PlainErrorsCompareByObject) {
  Error a("boom");
  Error b("boom");
  EXPECT_TRUE(Error::wrap("x", a).is(a));
  EXPECT_FALSE(Error::wrap("x", a).is(b));
}

TEST(Error, DetailIsFoundThroughWrapping) {
  Error iq("info query returned status 404: item-not-found", std::make_shared<IQDetail>(404));
  // The detail sits under two layers, one of them made from a code. Unlike wrap, withCause leaves
  // the cause's text out of the message, yet the code and the detail are both still found.
  Error outer = Error::withCause("failed to get devices (404)", Error::wrap(ErrNotConnected, iq));
  EXPECT_EQ(outer.message(), "failed to get devices (404)");
  ASSERT_NE(outer.as<IQDetail>(), nullptr);
  EXPECT_EQ(outer.as<IQDetail>()->code, 404);
  EXPECT_TRUE(outer.is(ErrNotConnected));
  EXPECT_EQ(Error("x").as<IQDetail>(), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return fail(Error(ErrNotConnected));
    return v * 2;
  };
  auto outer = [&](int v) -> Result<int> {
    auto r = parse(v);
    if (!r) return wrapped(r, "failed to parse");
    return *r + 1;
  };
  // parse doubles 2 to 4 and outer adds 1, while -1 fails in parse and only gains a prefix in
  // outer.
  EXPECT_EQ(*outer(2), 5);
  auto bad = outer(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse: websocket not connected");
  EXPECT_TRUE(bad.error().is(ErrNotConnected));
}

}  // namespace
}  // namespace parlo::util
