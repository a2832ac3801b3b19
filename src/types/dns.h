/*
 * Plain result records for DNS lookups, one per record type: each holds its answers as strings,
 * except MX, which pairs each host with its preference.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pylonex::types {

struct ARecordResponse { std::vector<std::string> IPAddresses; };
struct CNAMERecordResponse { std::vector<std::string> HostNames; };
struct NSRecordResponse { std::vector<std::string> NSRecords; };
struct MXRecord {
  std::string Host;
  uint16_t Preference = 0;
};
struct MXRecordResponse { std::vector<MXRecord> MXRecords; };
struct TXTRecordResponse { std::vector<std::string> TXTRecords; };

}  // namespace pylonex::types
