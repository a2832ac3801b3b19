#pragma once
// The seven HTTP measurements ("http_get", "http_head", "http_options",
// "http_post", "http_put", "http_patch", "http_delete"): one request to the
// job's URL, reporting the status code, the time until the whole body was
// read, and (for an accepted status) the SHA-256 of the body and the matches
// of a configured RE2 expression.
//
// Result keys: "statusCode", "response_time", "bodyHash", "matches", "ms"
// (the time, 1 when it is 0; -1 on failure) and "error". A configuration
// that does not decode returns no map and the error; every later failure
// returns the map so far with "ms" -1, "error" and the error.
//
// Built afresh per job; not for concurrent use.

#include <memory>
#include <optional>
#include <string>

#include "httpclient/client.h"
#include "interfaces/IHTTPService.h"
#include "interfaces/ITimerService.h"
#include "types/httptypes.h"
#include "types/records.h"

namespace pylonex::tests::httpverbs {

// The User-Agent sent when the job configures none.
inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/51.0.2704.103 "
    "Safari/537.36 Pylonex Node";

class HTTPTester {
 public:
  HTTPTester(std::unique_ptr<interfaces::IHTTPService> http, std::unique_ptr<interfaces::ITimerService> timer);

  types::MeasurementResult Get(const types::Job& job);
  types::MeasurementResult Post(const types::Job& job);
  types::MeasurementResult Put(const types::Job& job);
  types::MeasurementResult Patch(const types::Job& job);
  types::MeasurementResult Delete(const types::Job& job);
  types::MeasurementResult Head(const types::Job& job);
  types::MeasurementResult Options(const types::Job& job);

 private:
  types::MeasurementResult verbCall(const std::string& method, const types::Job& job);
  types::MeasurementResult bodyCall(const std::string& method, const types::Job& job);
  types::MeasurementResult httpCall(const std::string& method, const std::string& url,
                                    const types::HttpVerbConfiguration& config,
                                    std::optional<std::string> body);

  std::unique_ptr<interfaces::IHTTPService> http_;
  std::unique_ptr<interfaces::ITimerService> timer_;
};

// Canonical form of a header name: each dash-separated word with a capital
// first letter and the rest in lower case ("content-type" -> "Content-Type").
// A name holding a byte that is not a token character is left as it is.
std::string CanonicalHeaderKey(const std::string& name);

// Every successive non-overlapping match of `re` in `text`, leftmost first.
// An empty match right after the previous match is skipped, and after an
// empty match the search moves on by one UTF-8 character.
std::vector<std::string> FindAllMatches(const re2::RE2& re, std::string_view text);

}  // namespace pylonex::tests::httpverbs
