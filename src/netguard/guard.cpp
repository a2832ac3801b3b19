/*
 * Checks each destination socket address against a connection policy before anything connects to
 * it. Policy::Check copies the address bytes, classifies them with classifyV4 or classifyV6 as
 * public, loopback or refused, and applies the loopback rule. It then compares the bytes, and any
 * IPv4 address embedded in an IPv6 form, with the machine's own addresses from local_addresses_.
 * The default address source is cachedInterfaceAddresses, whose cache is static and guarded by a
 * mutex, so every policy copy shares it. DefaultPolicy builds one policy on first use from the
 * system configuration, and the free Check delegates to it.
 */
#include "netguard/guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "sysconfig/config.h"

namespace pylonex::netguard {
namespace {

using types::Error;

// kPublic is the default, so a Verdict that no range matched allows the connection.
enum class Kind { kPublic, kLoopback, kRefused };

struct Verdict {
  Kind kind = Kind::kPublic;
  std::string reason;  // why it is refused (or "loopback address")
};

uint32_t v4FromBytes(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool inV4(uint32_t a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

Verdict classifyV4(uint32_t a) {
  struct Range { uint32_t net; int bits; Kind kind; const char* reason; };
  static constexpr Range kRanges[] = {
      {0x7F000000, 8, Kind::kLoopback, "loopback address"},
      {0x00000000, 8, Kind::kRefused, "unspecified or \"this network\" address"},
      {0x0A000000, 8, Kind::kRefused, "private network address"},
      {0xAC100000, 12, Kind::kRefused, "private network address"},
      {0xC0A80000, 16, Kind::kRefused, "private network address"},
      {0x64400000, 10, Kind::kRefused, "shared (carrier-grade NAT) address"},
      {0xA9FE0000, 16, Kind::kRefused, "link-local address"},
      {0xE0000000, 4, Kind::kRefused, "multicast address"},
      {0xFFFFFFFF, 32, Kind::kRefused, "broadcast address"},
      {0xF0000000, 4, Kind::kRefused, "reserved address"},
  };
  for (const Range& r : kRanges) {
    if (inV4(a, r.net, r.bits)) return {r.kind, r.reason};
  }
  return {};
}

// Reads prefix.size() bytes from b with no bounds check; every caller passes a 16-byte IPv6
// address and a prefix of at most 12 bytes.
bool prefixIs(const unsigned char* b, std::initializer_list<unsigned char> prefix) {
  size_t i = 0;
  for (unsigned char p : prefix) {
    if (b[i++] != p) return false;
  }
  return true;
}

// Classifies an IPv6 address; embedded IPv4 forms are classified by their
// IPv4 address. `embedded` receives that IPv4 address when there is one.
Verdict classifyV6(const unsigned char* b, std::optional<uint32_t>& embedded) {
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return {Kind::kRefused, "unspecified address"};
  // Runs before the IPv4-compatible test below, which would otherwise claim ::1, since its first
  // 12 bytes are zero too.
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return {Kind::kLoopback, "loopback address"};
  if (std::memcmp(b, kZero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF) {
    embedded = v4FromBytes(b + 12);
    Verdict v = classifyV4(*embedded);
    if (v.kind != Kind::kPublic) v.reason += " (IPv4-mapped form)";
    return v;
  }
  // Reached only after :: and ::1 are handled, so this catches the other ::/96 addresses, such as
  // ::10.0.0.1.
  if (std::memcmp(b, kZero, 12) == 0) return {Kind::kRefused, "deprecated IPv4-compatible address"};
  if (prefixIs(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) {
    embedded = v4FromBytes(b + 12);
    Verdict v = classifyV4(*embedded);
    if (v.kind != Kind::kPublic) {
      // A translator's loopback is not ours to allow: the NAT64 form of a
      // loopback address is refused even where loopback is allowed.
      v.kind = Kind::kRefused;
      v.reason += " (NAT64 form)";
    }
    return v;
  }
  // Matches only the first six bytes, the 64:ff9b:1::/48 local-use range; the /96 test above has
  // already taken its own addresses.
  if (prefixIs(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01})) return {Kind::kRefused, "local-use NAT64 address"};
  // The mask 0xFE covers fc00::/7, so both fc and fd first bytes match.
  if ((b[0] & 0xFE) == 0xFC) return {Kind::kRefused, "unique local (private) address"};
  // The top two bits of the second byte separate fe80::/10 (link-local) from fec0::/10
  // (site-local) on the next line; febf::1 is still link-local.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return {Kind::kRefused, "link-local address"};
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return {Kind::kRefused, "site-local address"};
  if (b[0] == 0xFF) return {Kind::kRefused, "multicast address"};
  return {};
}

// Stores the bytes in network order with the same 4- or 16-byte layout that Check builds, so the
// vectors compare directly. If getifaddrs fails, the list is empty and no address is refused as
// the machine's own.
std::vector<RawAddress> readInterfaceAddresses() {
  std::vector<RawAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* p = reinterpret_cast<const unsigned char*>(&in->sin_addr);
      out.emplace_back(p, p + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* p = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
      out.emplace_back(p, p + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Interfaces change rarely (DHCP, VPN up/down); a short cache keeps a burst
// of connections from asking the kernel once each.
std::vector<RawAddress> cachedInterfaceAddresses() {
  static std::mutex mu;
  static std::vector<RawAddress> cached;                      // guarded by mu
  static std::chrono::steady_clock::time_point fetched_at{};  // guarded by mu
  static bool fetched = false;                                // guarded by mu
  // The time is taken before the lock, so a call that waited on the mutex can be up to its wait
  // time older than the real age of the cache.
  auto now = std::chrono::steady_clock::now();
  std::scoped_lock lock(mu);
  // A fetch at time t serves calls up to t+2s; a call at t+2.5s reads the interfaces again.
  if (!fetched || now - fetched_at > std::chrono::seconds(2)) {
    cached = readInterfaceAddresses();
    fetched_at = now;
    fetched = true;
  }
  // Returns a copy, so callers iterate it after the lock is released.
  return cached;
}

// Every refusal has the form "Connection to <address> refused: <reason>"; the tests check that
// prefix.
Error refused(const sockaddr* addr, socklen_t len, std::string_view reason) {
  return Error::New("Connection to " + AddressText(addr, len) + " refused: " + std::string(reason));
}

}  // namespace

Policy Policy::Production() {
  Policy p;
  p.allow_loopback_ = false;
  // Copies of the policy hold the same function, and therefore share its static cache.
  p.local_addresses_ = cachedInterfaceAddresses;
  return p;
}

Policy Policy::Local() {
  // Derived from Production so that it keeps the same address source and changes only the loopback
  // flag.
  Policy p = Production();
  p.allow_loopback_ = true;
  return p;
}

// Changes a copy and leaves *this untouched, which keeps the factory policies reusable.
Policy Policy::WithLocalAddresses(std::function<std::vector<RawAddress>()> source) const {
  Policy p = *this;
  p.local_addresses_ = std::move(source);
  return p;
}

Error Policy::Check(const sockaddr* addr, socklen_t len) const {
  if (addr == nullptr) return Error::New("Connection refused: no address");
  RawAddress raw;
  std::optional<uint32_t> embedded;
  Verdict verdict;
  // The length check keeps the read of sin_addr inside the caller's buffer; shorter lengths fall
  // through to the refusal below.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* p = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    raw.assign(p, p + 4);
    verdict = classifyV4(v4FromBytes(p));
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* p = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
    raw.assign(p, p + 16);
    verdict = classifyV6(p, embedded);
  } else {
    return refused(addr, len, "address family not allowed");
  }

  if (verdict.kind == Kind::kLoopback) {
    // An allowed loopback address returns before the own-address comparison, so it is not refused
    // even when it appears among the interface addresses.
    if (allow_loopback_) return Error();
    return refused(addr, len, verdict.reason);
  }
  if (verdict.kind == Kind::kRefused) return refused(addr, len, verdict.reason);

  // An empty function skips the own-address comparison entirely.
  if (local_addresses_) {
    RawAddress v4;
    if (embedded) {
      v4 = {static_cast<unsigned char>(*embedded >> 24), static_cast<unsigned char>(*embedded >> 16),
            static_cast<unsigned char>(*embedded >> 8), static_cast<unsigned char>(*embedded)};
    }
    for (const RawAddress& own : local_addresses_()) {
      if (own == raw || (!v4.empty() && own == v4)) return refused(addr, len, "address of this machine");
    }
  }
  return Error();
}

const Policy& DefaultPolicy() {
  // Built once, on first call, under the language's thread-safe static initialisation; later
  // changes to the configuration are not seen.
  static const Policy kPolicy = [] {
    const sysconfig::Config& config = sysconfig::GetConfig();
    bool local = !config.IsProduction && config.Env == sysconfig::Environment::LOCAL;
    return local ? Policy::Local() : Policy::Production();
  }();
  return kPolicy;
}

Error Check(const sockaddr* addr, socklen_t len) { return DefaultPolicy().Check(addr, len); }

std::string AddressText(const sockaddr* addr, socklen_t len) {
  // INET6_ADDRSTRLEN is large enough for either family's text form.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr == nullptr) return "no address";
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) return buf;
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) != nullptr) return buf;
  }
  // Also reached for truncated lengths and when inet_ntop fails, not only for other families.
  return "address family " + std::to_string(addr->sa_family);
}

}  // namespace pylonex::netguard
