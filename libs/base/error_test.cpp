#include "libs/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kErrFixed = Error::New("missing key from vault");

TEST(Error, AbsentErrorIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, IdentitySurvivesWrappingAndJoining) {
  Error wrapped = Wrapf("failed to read: {}", kErrFixed);
  Error twice = Wrapf("failed to start: {}", wrapped);
  EXPECT_EQ(twice.Text(), "failed to start: failed to read: missing key from vault");
  EXPECT_TRUE(Is(twice, kErrFixed));
  // Same text, other identity.
  EXPECT_FALSE(Is(Error::New("missing key from vault"), kErrFixed));
  // Errorf prints the cause but does not keep it.
  EXPECT_FALSE(Is(Errorf("x: {}", kErrFixed), kErrFixed));

  Error joined = Join({Error(), Error::New("a"), twice});
  EXPECT_EQ(joined.Text(), "a\nfailed to start: failed to read: missing key from vault");
  EXPECT_TRUE(Is(joined, kErrFixed));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, DetailFoundThroughWrapping) {
  Error coded = Error::WithDetail("The specified service does not exist as an installed service.", uint32_t{1060});
  Error wrapped = Wrapf("failed to open service: {}", coded);
  ASSERT_NE(As<uint32_t>(wrapped), nullptr);
  EXPECT_EQ(*As<uint32_t>(wrapped), 1060u);
  EXPECT_EQ(As<double>(wrapped), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = kErrFixed;
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrFixed));
  EXPECT_EQ(bad.value_or(7), 7);
}

// A result is a value or a real error, never neither: one built from the absent error is a fault
// of the code that built it, which a debug build stops on and a release build turns into a failure,
// so that `if (!r) return r.error();` still hands on an error.
TEST(Result, BuiltFromTheAbsentErrorIsNeverASuccess) {
  auto broken = []() -> Result<int> { return Error(); };
#ifdef NDEBUG
  Result<int> r = broken();
  EXPECT_FALSE(r);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.error().Text(), "internal error: result built from an absent error");
#else
  EXPECT_DEATH((void)broken(), "result built from an absent error");
#endif
}

}  // namespace
}  // namespace base
