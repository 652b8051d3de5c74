#include "platform/scope.h"

#include <gtest/gtest.h>

#include "platform/error.h"

using platform::Error;
using platform::Failure;
using platform::WithCleanup;

TEST(WithCleanup, TheCleanupsFailureWins) {
  // A failing cleanup replaces a returned error value ...
  try {
    WithCleanup([] { return Error::Failed("body"); }, [] { throw Failure("cleanup"); }).Ignore();
    FAIL();
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "cleanup");
  }
  // ... and a failure already under way; nested guards run inside out.
  std::string order;
  try {
    WithCleanup(
        [&] {
          WithCleanup([&]() -> void { throw Failure("body"); },
                      [&] {
                        order += "inner ";
                        throw Failure("inner");
                      });
        },
        [&] {
          order += "outer";
          throw Failure("outer");
        });
    FAIL();
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "outer");
  }
  EXPECT_EQ(order, "inner outer");
}

TEST(WithCleanup, PassesResultsAndFailuresThroughAQuietCleanup) {
  int cleanups = 0;
  EXPECT_EQ(WithCleanup([] { return 7; }, [&] { ++cleanups; }), 7);
  EXPECT_THROW(WithCleanup([]() -> int { throw Failure("body"); }, [&] { ++cleanups; }), Failure);
  EXPECT_EQ(cleanups, 2);
}
