/*
 * Pins down the exact text each way of building an error gives, and that classes and codes are
 * still found beneath outer layers. The last case checks that a Result hands back either its value
 * or the error given to Fail.
 */
#include "pkg/common/base/error.h"

#include <gtest/gtest.h>

#include "pkg/common/base/result.h"

namespace zembrant::base {
namespace {

TEST(ErrorTest, TextsOfWrapClassAndCombine) {
  Error plain("no instances found");
  EXPECT_EQ(plain.Text(), "no instances found");

  Error wrapped = Error::Wrap("could not filter instance list", Error("unknown name x"));
  EXPECT_EQ(wrapped.Text(), "could not filter instance list: unknown name x");

  Error classed = Error::WithClass("protocol error", Error("data overflow"));
  EXPECT_EQ(classed.Text(), "protocol error: data overflow");
  EXPECT_TRUE(classed.HasClass("protocol error"));
  EXPECT_FALSE(plain.HasClass("protocol error"));

  // The outermost class already matches, so the error comes back as it was and the prefix is not
  // doubled.
  Error twice = Error::WithClass("protocol error", classed);
  EXPECT_EQ(twice.Text(), "protocol error: data overflow");

  // A different class does add a layer, and HasClass finds the older class one step down.
  Error nested = Error::WithClass("manager closed", classed);
  EXPECT_EQ(nested.Text(), "manager closed: protocol error: data overflow");
  EXPECT_TRUE(nested.HasClass("protocol error"));

  EXPECT_EQ(Error::Combine(Error("a"), Error("b")).Text(), "a; b");
}

TEST(ErrorTest, CombiningTheSameFailureTwiceSaysItOnce) {
  const std::string closed = "write 127.1.0.2:1337: use of closed network connection";
  // Combine compares texts only: this error has a class and a code, the other is one plain
  // message, yet both read "manager closed: boom".
  Error first = Error::WithClass("manager closed", Error::WithCode("boom", 9));
  Error combined = Error::Combine(first, Error("manager closed: boom"));
  EXPECT_EQ(combined.Text(), "manager closed: boom");
  // The first error is kept whole, class and code included.
  EXPECT_TRUE(combined.HasClass("manager closed"));
  EXPECT_EQ(combined.Code(), 9u);
  EXPECT_EQ(Error::Combine(Error(closed), Error(closed)).Text(), closed);
  // Texts that differ only partly are both kept.
  EXPECT_EQ(Error::Combine(Error(closed), Error("EOF")).Text(), closed + "; EOF");
}

TEST(ErrorTest, CodeNeverShowsAndIsFoundThroughCauses) {
  Error coded = Error::WithCode("denied", 7);
  EXPECT_EQ(coded.Text(), "denied");
  EXPECT_EQ(coded.Code(), 7u);
  // The code sits two causes down, below the class layer and the "call" layer, neither of which
  // has one.
  Error outer = Error::WithClass("manager closed", Error::Wrap("call", coded));
  EXPECT_EQ(outer.Text(), "manager closed: call: denied");
  EXPECT_EQ(outer.Code(), 7u);
  EXPECT_EQ(Error("x").Code(), std::nullopt);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd");
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace zembrant::base
