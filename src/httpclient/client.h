#pragma once
// The HTTP client on libcurl. One Client drives one curl multi handle from a
// thread of its own; callers on any thread submit requests and wait for their
// completion, so the connection pool is shared safely by concurrent callers.
// Redirects are followed (at most 10), TLS is verified against the system
// trust store with host name checking.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "types/result.h"

namespace pylonex::httpclient {

// Header fields in order; a name may appear several times.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of `name` (case-insensitive), or nullopt.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent with a Content-Length
};

struct Response {
  long status = 0;
  Headers headers;           // of the final response
  std::string body;          // read whole (unless discarded)
  std::string effective_url;
  // Set when the status line and headers arrived but reading the body failed
  // (cut off, over the size cap, stopped); `status` and `headers` stay valid.
  types::Error body_error;
};

// Decides whether a connection to `addr` may be made; an error refuses it and
// becomes the request's error.
using AddressGuard = std::function<types::Error(const sockaddr* addr, socklen_t len)>;

struct Options {
  // Overall limit per request (connect, redirects, body); zero: none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer that receives nothing at all for this long is given up, so a
  // peer that stalls cannot hold a task for ever. Not an overall limit:
  // a slow but moving transfer goes on. Zero: never.
  std::chrono::seconds stall_timeout{300};
  long max_redirects = 10;
  // Bodies longer than this fail with body_error. Zero: no cap.
  size_t max_body_bytes = 0;
  // Read the body and throw it away (body stays empty; no cap applies).
  bool discard_body = false;
  AddressGuard guard;  // checked for every address actually connected
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and waits for the whole response. A transport failure
  // (name resolution, connection, TLS, too many redirects, time limit, stop)
  // is the error; any status code is a success. Blocks; thread-safe.
  types::Result<Response> Do(const Request& request, const Options& options = {},
                             std::stop_token stop = {});

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// The process-wide default client (created on first use).
Client& DefaultClient();

// Options of REST API calls: answers capped at 1 MiB.
Options RestOptions();

}  // namespace pylonex::httpclient
