#pragma once

#include "httpclient/client.h"
#include "types/result.h"

namespace pylonex::interfaces {

// Sends one HTTP request of a measurement. The body is read whole; any status
// code is a success at this level.
class IHTTPService {
 public:
  virtual ~IHTTPService() = default;
  virtual types::Result<httpclient::Response> Do(const httpclient::Request& request) = 0;
};

}  // namespace pylonex::interfaces
