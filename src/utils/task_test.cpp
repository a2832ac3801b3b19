/*
 * Tests that a TaskGroup stops and joins its tasks even when one throws, that it reaps quick
 * tasks, and that DoEvery runs its function once per period but never with a zero period.
 */
#include "utils/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "utils/utils.h"

namespace pylonex::utils {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, StopsAndJoinsEveryTaskAndSurvivesExceptions) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 20; ++i) {
      group.Spawn("sleeper", [&finished](std::stop_token stop) {
        SleepFor(stop, 60s);
        ++finished;
      });
    }
    group.Spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
    // The sleepers wait for a stop, so they are still running here; the thrower may already be
    // done, hence at least 20.
    EXPECT_GE(group.Running(), 20u);
  }  // destructor stops and joins
  EXPECT_EQ(finished.load(), 20);
}

TEST(TaskGroupTest, ReapsFinishedTasks) {
  TaskGroup group;
  for (int i = 0; i < 50; ++i) group.Spawn("quick", [](std::stop_token) {});
  group.Wait();
  EXPECT_EQ(group.Running(), 0u);
}

TEST(DoEveryTest, RunsAfterEachPeriodAndNeverWithZeroPeriod) {
  TaskGroup tasks;
  std::atomic<int> runs{0};
  {
    std::jthread ticker([&](std::stop_token stop) { DoEvery(stop, 20ms, [&runs] { ++runs; }, tasks); });
    std::this_thread::sleep_for(110ms);
  }
  tasks.Wait();
  EXPECT_GE(runs.load(), 2);
  // About five periods fit in 110 ms, and the bounds leave room for scheduling delay.
  EXPECT_LE(runs.load(), 6);

  std::atomic<int> never{0};
  {
    std::jthread idle([&](std::stop_token stop) { DoEvery(stop, 0ms, [&never] { ++never; }, tasks); });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(never.load(), 0);
}

}  // namespace
}  // namespace pylonex::utils
