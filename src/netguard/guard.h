#pragma once
// Destination guard for traffic that job targets and proxy requests choose.
//
// Measurements and proxy relays connect wherever the service tells them to.
// On a production or staging node that must never reach the node's own
// network: loopback, private and carrier-grade NAT ranges, link-local,
// multicast and reserved space, the unspecified address, the addresses of
// this machine's interfaces, and the IPv4-mapped and NAT64 forms of any of
// these. The check runs on the address actually being connected (after name
// resolution, on every redirect hop), so a name that resolves to a refused
// address, or a redirect to one, is refused too.
//
// A local build (developer sandbox on loopback) allows loopback; everything
// else stays refused there as well.
//
// Thread-safe; Check never blocks beyond one getifaddrs call every few
// seconds.

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "types/errors.h"

namespace pylonex::netguard {

// One address of this machine: 4 bytes (IPv4) or 16 bytes (IPv6).
using RawAddress = std::vector<unsigned char>;

// What may be connected to. Copyable; copies share nothing mutable.
class Policy {
 public:
  // Production and staging: every class above is refused.
  static Policy Production();
  // Local sandbox builds: like Production, but loopback is allowed.
  static Policy Local();

  // Overrides where the machine's own addresses come from (tests). The
  // default reads the interfaces with getifaddrs, cached for two seconds.
  Policy WithLocalAddresses(std::function<std::vector<RawAddress>()> source) const;

  bool allows_loopback() const { return allow_loopback_; }

  // No error when a connection to `addr` is allowed; otherwise an error
  // naming the address and why it is refused. Unknown or truncated address
  // families are refused.
  types::Error Check(const sockaddr* addr, socklen_t len) const;

 private:
  bool allow_loopback_ = false;
  std::function<std::vector<RawAddress>()> local_addresses_;
};

// The policy of this build: Local() in a local (sandbox) build, Production()
// in production and staging builds.
const Policy& DefaultPolicy();

// DefaultPolicy().Check(addr, len).
types::Error Check(const sockaddr* addr, socklen_t len);

// Text form of an IPv4 or IPv6 socket address, without the port ("10.0.0.1",
// "fe80::1"); "address family N" for anything else.
std::string AddressText(const sockaddr* addr, socklen_t len);

}  // namespace pylonex::netguard
