/*
 * Runs one HLS measurement: reads the job's optional configuration, times one call to the HLS
 * service, and copies the service's response into the result map. A configuration that fails to
 * decode returns no map at all. Later failures return a filled map whose "ms" is -1 and whose
 * "error" holds the combined error list.
 */
#include "tests/hls/hls.h"

#include <cmath>
#include <limits>

#include "types/json.h"
#include "utils/log.h"

namespace pylonex::tests::hls {
namespace {

using types::Error;
using types::MeasurementResult;

// Only "returnStream" is read; with no configuration the default in HLSConfiguration stays.
Error parseHLSConfig(const std::optional<std::string>& raw, types::HLSConfiguration& config) {
  if (!raw) {
    log::Debug("No config specified for job, go ahead with defaults");
    return Error();
  }
  types::Result<types::JsonObject> object = types::JsonObject::Parse(*raw, "types.HLSConfiguration");
  if (!object.ok()) return Error::Wrap(object.error(), "Unable to parse Job Configuration");
  return Error::Wrap(object->ReadBool("returnStream", config.ReturnStream), "Unable to parse Job Configuration");
}

MeasurementResult handleError(types::JobResponseData result, const Error& err) {
  // An "error" already in the map is kept, while "ms" is always overwritten with -1.
  if (!result.contains("error")) result["error"] = err.Text();
  result["ms"] = -1;
  return MeasurementResult{std::move(result), err};
}

}  // namespace

double EncodableRatio(double ratio) {
  if (std::isnan(ratio)) return 0;
  // -inf likewise becomes the lowest finite double.
  if (std::isinf(ratio)) return ratio > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return ratio;
}

HLSTester::HLSTester(std::unique_ptr<interfaces::IHLSService> hls, std::unique_ptr<interfaces::ITimerService> timer)
    : hls_(std::move(hls)), timer_(std::move(timer)) {}

MeasurementResult HLSTester::HLS(const types::Job& job) {
  types::JobResponseData result = types::JobResponseData::object();
  types::HLSConfiguration config;
  if (Error err = parseHLSConfig(job.Configuration, config); err) return MeasurementResult{std::nullopt, err};

  timer_->Start();
  types::HLSResult walk = hls_->HLS(job.Endpoint);
  types::Result<int64_t> elapsed = timer_->End();

  // Newest first in the text: the timer's error, then the service's.
  std::vector<Error> errors;
  if (walk.error) errors.push_back(walk.error);
  // A timer failure is reported even when the walk succeeded, and either failure turns "ms" into
  // -1 in handleError.
  if (!elapsed.ok()) errors.push_back(elapsed.error());

  types::HLSResponse& r = walk.response;
  result["file"] = r.File;
  result["duration"] = r.Duration;
  result["size"] = r.Size;
  result["time"] = r.Time;
  result["resolution"] = r.Resolution;
  result["bandwidth"] = r.Bandwidth;
  result["speed"] = r.Speed;
  result["ratio"] = EncodableRatio(r.Ratio);
  // The segment body goes out only on request; otherwise the key is still written, as an empty
  // string.
  result["body"] = config.ReturnStream ? std::move(r.Body) : std::string();
  result["ms"] = elapsed.ok() ? elapsed.value() : int64_t{-1};

  if (errors.empty()) return MeasurementResult{std::move(result), Error()};
  return handleError(std::move(result), types::ErrorList(errors));
}

}  // namespace pylonex::tests::hls
