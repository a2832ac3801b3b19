#pragma once
// The HTTP service of the HTTP measurements: sends one request with a shared
// client (normally the process-wide default client, whose connection pool is
// reused across jobs) and returns the response as it came.
//
// Requests have no overall time limit and follow at most 10 redirects. Every
// address connected is checked by the destination guard. Bodies are read
// whole into memory, up to kMaxBodyBytes; a longer body sets the response's
// body_error.

#include <cstddef>

#include "httpclient/client.h"
#include "interfaces/IHTTPService.h"
#include "netguard/guard.h"

namespace pylonex::services {

class HTTPService : public interfaces::IHTTPService {
 public:
  // Largest response body an HTTP measurement holds in memory (64 MiB).
  static constexpr size_t kMaxBodyBytes = size_t{64} << 20;

  explicit HTTPService(httpclient::Client& client = httpclient::DefaultClient());
  // A given destination policy and body cap (tests).
  HTTPService(httpclient::Client& client, netguard::Policy policy, size_t max_body_bytes = kMaxBodyBytes);

  // Sends `request` as it is. Any status code is a success; a transport
  // failure (resolution, connection, TLS, refused destination, too many
  // redirects) or a header that cannot be sent (a name that is not a token,
  // a value with a line break) is the error. Blocks; thread-safe.
  types::Result<httpclient::Response> Do(const httpclient::Request& request) override;

  // Not owned; outlives the service.
  httpclient::Client& HTTPClient;

 private:
  httpclient::Options options_;
};

}  // namespace pylonex::services
