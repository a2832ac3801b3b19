#pragma once

#include <cstdint>
#include <string>

#include "types/errors.h"

namespace pylonex::types {

// Result of an HLS walk: the segment downloaded and its figures.
struct HLSResponse {
  std::string File;        // URL of the segment, as fetched
  int64_t Duration = 0;    // media duration, milliseconds
  int64_t Size = 0;        // bytes downloaded
  int64_t Time = 0;        // download time, milliseconds
  std::string Resolution;  // RESOLUTION of the chosen variant
  uint32_t Bandwidth = 0;  // BANDWIDTH of the chosen variant
  double Speed = 0;        // bytes per second
  double Ratio = 0;        // Duration / Time (+inf when Time is 0)
  std::string Body;        // the segment in Base64
};

// A response and an error together (the response is all-empty on failure).
struct HLSResult {
  HLSResponse response;
  Error error;
};

// "returnStream": whether the segment's bytes go back in the result.
struct HLSConfiguration {
  bool ReturnStream = false;
};

}  // namespace pylonex::types
