#pragma once
// The load-time measurement ("load_time"): one GET of the job's URL with the
// whole body received and thrown away, timed from just before the request
// until the body ended, redirects included. Nothing in the page is parsed or
// followed.
//
// Result: {"ms": whole milliseconds, truncated} on success; {"ms": -1} when
// that time is 0; {"ms": -1, "error": text} on failure (URL, transport, body
// read, or a final status outside 200-299), with the error returned too.
// The job's configuration is not read. Blocks; safe to run concurrently.

#include <chrono>
#include <functional>
#include <optional>

#include "httpclient/client.h"
#include "netguard/guard.h"
#include "types/records.h"

namespace pylonex::tests::load {

struct LoadSettings {
  httpclient::Client* client = nullptr;     // null: the process-wide default client
  std::optional<netguard::Policy> policy;   // unset: the build's destination policy
  // The two readings around the request (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

types::MeasurementResult LoadTest(const types::Job& job);
types::MeasurementResult LoadTest(const types::Job& job, const LoadSettings& settings);

}  // namespace pylonex::tests::load
