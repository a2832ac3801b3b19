#pragma once

#include <string>

#include "types/dns.h"
#include "types/result.h"

namespace pylonex::interfaces {

// Lookups against the host's resolver configuration. On failure the list is
// absent and the resolver's error is returned unwrapped.
class IDNSService {
 public:
  virtual ~IDNSService() = default;
  virtual types::Result<types::ARecordResponse> ARecordLookup(const std::string& host) = 0;
  virtual types::Result<types::CNAMERecordResponse> CNAMELookup(const std::string& host) = 0;
  virtual types::Result<types::MXRecordResponse> MXRecordLookup(const std::string& host) = 0;
  virtual types::Result<types::NSRecordResponse> NSLookup(const std::string& host) = 0;
  virtual types::Result<types::TXTRecordResponse> TXTRecordLookup(const std::string& host) = 0;
};

}  // namespace pylonex::interfaces
