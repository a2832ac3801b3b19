/*
 * Start stores a clock reading; End takes a second one, rounds the difference to milliseconds and
 * clears both readings, so a later End fails until Start runs again.
 */
#include "services/TimerService.h"

namespace pylonex::services {

TimerService::TimerService(Clock now) : now_(std::move(now)) {}

void TimerService::Start() { beforeTime = now_(); }

types::Result<int64_t> TimerService::End() {
  if (!beforeTime) return types::Error::New("Must call Start() on timer before calling End()");
  afterTime = now_();
  int64_t ms = RoundToMilliseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(*afterTime - *beforeTime));
  beforeTime.reset();
  afterTime.reset();
  return ms;
}

int64_t RoundToMilliseconds(std::chrono::nanoseconds d) {
  constexpr int64_t kPerMs = 1000000;
  int64_t ns = d.count();
  int64_t whole = ns / kPerMs;
  int64_t rest = ns % kPerMs;  // same sign as ns
  // Example: -1500000 ns gives whole -1 and rest -500000, hence -2; 1490000 ns leaves rest 490000
  // and stays 1.
  if (rest >= kPerMs / 2) ++whole;
  if (rest <= -kPerMs / 2) --whole;
  return whole;
}

}  // namespace pylonex::services
