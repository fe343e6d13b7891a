/*
 * Checks how an error gathers context around its cause, and how the typed cause can still be found
 * afterwards.
 */
#include "ovra_core/error.h"

#include <gtest/gtest.h>

namespace ovra_core {
namespace {

struct FakeCause {
  int code;
};

TEST(ErrorTest, ContextChainReadsOutermostFirst) {
  Error e = Error::from(FakeCause{404}, "not found");
  // Each call wraps what is there, so the last one added is outermost and the first stays next to
  // the cause.
  e.context("get item").context("download");
  EXPECT_EQ(e.outermost_message(), "download");
  EXPECT_EQ(e.cause_message(), "not found");
  EXPECT_EQ(e.full_message(), "download: get item: not found");
}

TEST(ErrorTest, OutermostMessageWithoutContextIsTheCause) {
  Error e("disk full");
  EXPECT_EQ(e.outermost_message(), "disk full");
  EXPECT_EQ(e.full_message(), "disk full");
}

TEST(ErrorTest, TypedCauseIsFoundThroughContexts) {
  Result<int> r = std::unexpected(Error::from(FakeCause{7}, "seven"));
  r = with_context(std::move(r), "cursor");
  ASSERT_FALSE(r);
  const FakeCause* cause = r.error().find<FakeCause>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, 7);
  // The lookup goes by type: another type, or an error made from text alone, gives null.
  EXPECT_EQ(r.error().find<int>(), nullptr);
  EXPECT_EQ(Error("plain").find<FakeCause>(), nullptr);
}

TEST(ErrorTest, WithContextLeavesValuesAlone) {
  Result<int> r = 5;
  // Context is added on failure only; a value passes through unchanged.
  r = with_context(std::move(r), "ignored");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

}  // namespace
}  // namespace ovra_core
