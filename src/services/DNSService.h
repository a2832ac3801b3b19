#pragma once
// DNS lookups of the DNS test. Stateless and thread-safe: every call builds
// its own resolver state, so concurrent jobs never share one. Each lookup
// blocks for as long as the resolver's own time-outs and retries allow.

#include <string>
#include <vector>

#include "interfaces/IDNSService.h"

namespace pylonex::services {

class DNSService : public interfaces::IDNSService {
 public:
  // The host's resolver configuration: addresses and canonical names follow
  // the system's name-service order (hosts file, then DNS); NS, MX and TXT
  // ask the configured DNS servers.
  DNSService() = default;
  // Every lookup asks only `servers`, each "a.b.c.d" or "a.b.c.d:port" (at
  // most three; tests point this at a local server).
  explicit DNSService(std::vector<std::string> servers);

  // Every IPv4 and IPv6 address, in the resolver's order, in text form.
  types::Result<types::ARecordResponse> ARecordLookup(const std::string& host) override;
  // One name: where the CNAME chain ends (the name itself without one), with
  // a trailing dot.
  types::Result<types::CNAMERecordResponse> CNAMELookup(const std::string& host) override;
  // By ascending preference; equal preferences in random order.
  types::Result<types::MXRecordResponse> MXRecordLookup(const std::string& host) override;
  types::Result<types::NSRecordResponse> NSLookup(const std::string& host) override;
  // One text per record, its character-strings joined without a separator.
  types::Result<types::TXTRecordResponse> TXTRecordLookup(const std::string& host) override;

 private:
  std::vector<std::string> servers_;
};

}  // namespace pylonex::services
