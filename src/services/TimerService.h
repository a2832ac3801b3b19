#pragma once
// The measurements' timer: one interval on the monotonic clock, in whole
// milliseconds. One per tester; not thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "interfaces/ITimerService.h"

namespace pylonex::services {

class TimerService : public interfaces::ITimerService {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` reads the monotonic clock; tests pass their own.
  explicit TimerService(Clock now = &std::chrono::steady_clock::now);

  // Starts (or restarts) the interval.
  void Start() override;
  // The interval since Start, rounded to the nearest millisecond with halves
  // away from zero, and back to idle. Without a Start since creation or the
  // last End: -1 and "Must call Start() on timer before calling End()".
  types::Result<int64_t> End() override;

 private:
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> beforeTime;
  std::optional<std::chrono::steady_clock::time_point> afterTime;
};

// Whole milliseconds of `d`, halves rounded away from zero.
int64_t RoundToMilliseconds(std::chrono::nanoseconds d);

}  // namespace pylonex::services
