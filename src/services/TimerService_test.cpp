/*
 * Tests the rounding helper and the timer's Start/End cycle with a clock that the test moves by
 * hand.
 */
#include "services/TimerService.h"

#include <gtest/gtest.h>

namespace pylonex::services {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

TEST(TimerServiceTest, RoundsHalvesAwayFromZero) {
  struct Case {
    int64_t ns;
    int64_t ms;
  };
  // 499999 ns is just under half a millisecond and gives 0; 59999499999 ns leaves a remainder of
  // 499999 and rounds down to 59999.
  const Case cases[] = {
      {0, 0},          {499'999, 0},      {500'000, 1},      {1'490'000, 1},   {1'500'000, 2},
      {2'500'000, 3},  {-500'000, -1},    {-499'999, 0},     {-1'500'000, -2}, {59'999'499'999, 59'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(RoundToMilliseconds(nanoseconds(c.ns)), c.ms);
  }
}

TEST(TimerServiceTest, EndWithoutStartFailsAndEndReturnsToIdle) {
  steady_clock::time_point now{};
  TimerService timer([&] { return now; });
  types::Result<int64_t> idle = timer.End();
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().Text(), "Must call Start() on timer before calling End()");

  timer.Start();
  now += nanoseconds(1'500'000);
  types::Result<int64_t> first = timer.End();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), 2);
  EXPECT_FALSE(timer.End().ok());  // Start, End, End: the second End fails

  // A second Start restarts the interval.
  timer.Start();
  now += nanoseconds(10'000'000);
  // This second Start drops the 10 ms already elapsed; only the 0.4 ms after it is measured, which
  // rounds to 0.
  timer.Start();
  now += nanoseconds(400'000);
  EXPECT_EQ(timer.End().value(), 0);
}

TEST(TimerServiceTest, MeasuresOnTheMonotonicClock) {
  TimerService timer;
  timer.Start();
  types::Result<int64_t> ms = timer.End();
  ASSERT_TRUE(ms.ok());
  // On the real clock with no work between the calls, the result is only bounded, not exact.
  EXPECT_GE(ms.value(), 0);
  EXPECT_LT(ms.value(), 1000);
}

}  // namespace
}  // namespace pylonex::services
