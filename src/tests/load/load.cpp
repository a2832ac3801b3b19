/*
 * Runs the "load_time" measurement. It turns the job's endpoint into a wire URL and sends one GET
 * with the default User-Agent, following up to 10 redirects and discarding the body. The GET is
 * timed between two readings of the settings' clock. Each failure goes through handleError, which
 * returns the map together with the same error.
 */
#include "tests/load/load.h"

#include <chrono>

#include "services/url.h"
#include "utils/log.h"

namespace pylonex::tests::load {
namespace {

using types::Error;
using types::MeasurementResult;

// The same browser-like User-Agent the HTTP measurements send by default.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/51.0.2704.103 "
    "Safari/537.36 Pylonex Node";

// Every failure map holds exactly "ms" -1 and the error text, and it is logged at debug level
// before it is returned.
MeasurementResult handleError(const Error& err) {
  types::JobResponseData result = types::JobResponseData::object();
  result["ms"] = -1;
  result["error"] = err.Text();
  log::Debug(result);
  return MeasurementResult{std::move(result), err};
}

}  // namespace

MeasurementResult LoadTest(const types::Job& job) { return LoadTest(job, LoadSettings{}); }

MeasurementResult LoadTest(const types::Job& job, const LoadSettings& settings) {
  types::Result<std::string> wire = services::url::RequestURL(job.Endpoint);
  // A URL that cannot be turned into a request is wrapped with a description of the GET and its
  // endpoint.
  if (!wire.ok()) return handleError(Error::Wrap(wire.error(), services::url::Describe("GET", job.Endpoint)));
  httpclient::Request request;
  request.method = "GET";
  request.url = std::move(wire).value();
  request.headers.emplace_back("User-Agent", kUserAgent);

  httpclient::Options options;
  options.timeout = std::chrono::milliseconds(0);
  options.max_redirects = 10;
  options.discard_body = true;
  // The guard lambda holds a reference to the policy. That is valid because the settings or the
  // default policy outlive this call.
  const netguard::Policy& policy = settings.policy ? *settings.policy : netguard::DefaultPolicy();
  options.guard = [&policy](const sockaddr* addr, socklen_t len) { return policy.Check(addr, len); };
  httpclient::Client& client = settings.client != nullptr ? *settings.client : httpclient::DefaultClient();

  // The second reading is taken only after the transport and body-read checks pass, so a failed
  // load never reads the clock a second time.
  const auto started = settings.clock();
  types::Result<httpclient::Response> response = client.Do(request, options);
  if (!response.ok()) return handleError(response.error());
  if (response->body_error) return handleError(response->body_error);
  const auto ended = settings.clock();

  if (response->status < 200 || response->status > 299) {
    return handleError(Error::New(
        log::Format("Failed to connect to server status code did not indicate success. %d", {response->status})));
  }
  // Whole milliseconds, truncated: 1,999,999 ns gives 1, and 999,999 ns gives 0.
  const int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started).count() / 1000000;
  types::JobResponseData result = types::JobResponseData::object();
  // A time of 0 is reported as -1, with no error.
  result["ms"] = ms == 0 ? int64_t{-1} : ms;
  log::Debug(result);
  return MeasurementResult{std::move(result), Error()};
}

}  // namespace pylonex::tests::load
