#pragma once

#include <string>

#include "types/hls.h"
#include "types/result.h"

namespace pylonex::interfaces {

// Walks an HLS playlist and downloads one media segment.
class IHLSService {
 public:
  virtual ~IHLSService() = default;
  // On failure the response is all-empty and the error is set.
  virtual types::HLSResult HLS(const std::string& url) = 0;
};

}  // namespace pylonex::interfaces
