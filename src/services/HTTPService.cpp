/*
 * Checks a request's header names and values, then sends the request through the shared client
 * with options fixed at construction: timeout 0, at most 10 redirects, the given body cap and a
 * guard closure. The header check runs first, so a refused request never reaches the client.
 */
#include "services/HTTPService.h"

#include <cstring>

namespace pylonex::services {
namespace {

using types::Error;

// RFC 9110 token characters.
bool isTokenChar(unsigned char c) {
  // Refuses bytes from 0x7F up, control characters and space; other printable ASCII passes unless
  // it is a listed separator, so "X:Y" and "Bad Name" fail.
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

Error checkHeaders(const httpclient::Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty()) return Error::New("invalid header field name \"\"");
    for (char c : name) {
      if (!isTokenChar(static_cast<unsigned char>(c))) return Error::New("invalid header field name \"" + name + "\"");
    }
    for (char c : value) {
      // CR, LF and NUL would end or split the header line, so a value like "v\r\nX-Injected: 1" is
      // refused.
      if (c == '\r' || c == '\n' || c == '\0') return Error::New("invalid header field value for \"" + name + "\"");
    }
  }
  return Error();
}

}  // namespace

HTTPService::HTTPService(httpclient::Client& client)
    : HTTPService(client, netguard::DefaultPolicy(), kMaxBodyBytes) {}

HTTPService::HTTPService(httpclient::Client& client, netguard::Policy policy, size_t max_body_bytes)
    : HTTPClient(client) {
  options_.timeout = std::chrono::milliseconds(0);
  options_.max_redirects = 10;
  options_.max_body_bytes = max_body_bytes;
  // The closure owns the moved-in policy, so the guard depends on nothing outside the service's
  // options.
  options_.guard = [policy = std::move(policy)](const sockaddr* addr, socklen_t len) {
    return policy.Check(addr, len);
  };
}

types::Result<httpclient::Response> HTTPService::Do(const httpclient::Request& request) {
  if (Error bad = checkHeaders(request); bad) return bad;
  return HTTPClient.Do(request, options_);
}

}  // namespace pylonex::services
