#pragma once
// The HLS measurement ("hls"): times one walk of the job's playlist by the
// HLS service and reports the chosen rendition and segment.
//
// Result keys, all written on every run past the configuration: "file",
// "duration", "size", "time", "resolution", "bandwidth", "speed", "ratio",
// "body" (the segment's Base64 when "returnStream" is true, else ""), "ms"
// (the whole walk, -1 on failure) and, on failure, "error" (the error list
// text). An infinite "ratio" (a segment received within a millisecond) is
// written as the largest finite double, 1.7976931348623157e308, so that the
// result always encodes as JSON.
//
// Built afresh per job; not for concurrent use.

#include <memory>

#include "interfaces/IHLSService.h"
#include "interfaces/ITimerService.h"
#include "types/records.h"

namespace pylonex::tests::hls {

class HLSTester {
 public:
  HLSTester(std::unique_ptr<interfaces::IHLSService> hls, std::unique_ptr<interfaces::ITimerService> timer);

  types::MeasurementResult HLS(const types::Job& job);

 private:
  std::unique_ptr<interfaces::IHLSService> hls_;
  std::unique_ptr<interfaces::ITimerService> timer_;
};

// "ratio" as written into a result: +inf becomes the largest finite double,
// NaN (no media and no time) becomes 0.
double EncodableRatio(double ratio);

}  // namespace pylonex::tests::hls
