#pragma once

#include <cstdint>

#include "types/result.h"

namespace pylonex::interfaces {

// Measures one interval on the monotonic clock, in whole milliseconds.
class ITimerService {
 public:
  virtual ~ITimerService() = default;
  // Elapsed milliseconds since Start (halves rounded away from zero); -1 and
  // an error when Start was not called since creation or the last End.
  virtual types::Result<int64_t> End() = 0;
  virtual void Start() = 0;
};

}  // namespace pylonex::interfaces
