/*
 * Tests Policy against a table of address literals under both the production and local policies,
 * checks the own-address comparison in its plain, IPv4-mapped and NAT64 forms, checks refusal of
 * other families, truncated lengths and null, and checks that the default policy follows the
 * build's configuration. makeAddr turns a literal into a socket address and its length. The
 * production() and local() helpers supply an empty own-address list, so that only the address
 * classes decide.
 */
#include "netguard/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sysconfig/config.h"

namespace pylonex::netguard {
namespace {

// A socket address for an IPv4 or IPv6 literal.
struct Addr {
  // sockaddr_storage is large enough for either family and starts zeroed.
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Tries IPv4 first; the ports are set, but Check never reads them.
Addr makeAddr(const std::string& text) {
  Addr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(80);
    a.len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(443);
    a.len = sizeof(sockaddr_in6);
  } else {
    // The test keeps running with a zeroed family and zero length, so Check refuses the address
    // instead of crashing.
    ADD_FAILURE() << "bad literal " << text;
  }
  return a;
}

// No interface addresses, so that only the address classes decide.
Policy production() { return Policy::Production().WithLocalAddresses([] { return std::vector<RawAddress>{}; }); }
Policy local() { return Policy::Local().WithLocalAddresses([] { return std::vector<RawAddress>{}; }); }

TEST(GuardTest, ClassifiesAddressesUnderProductionAndLocalPolicies) {
  struct Case {
    const char* address;
    bool production_allows;
    bool local_allows;
    // Empty for allowed addresses; it is consulted only when the production policy refuses.
    const char* reason;  // part of the refusal text under the production policy
  };
  const Case cases[] = {
      // Public unicast, in every form.
      {"8.8.8.8", true, true, ""},
      {"1.1.1.1", true, true, ""},
      {"2001:4860:4860::8888", true, true, ""},
      {"::ffff:8.8.8.8", true, true, ""},
      {"64:ff9b::808:808", true, true, ""},
      // Edges of the refused IPv4 ranges, just outside.
      {"172.15.255.255", true, true, ""},
      {"172.32.0.0", true, true, ""},
      {"100.63.255.255", true, true, ""},
      {"100.128.0.0", true, true, ""},
      {"169.253.255.255", true, true, ""},
      {"223.255.255.255", true, true, ""},
      {"11.0.0.0", true, true, ""},
      // Loopback: allowed only by the local policy.
      {"127.0.0.1", false, true, "loopback"},
      {"127.255.255.254", false, true, "loopback"},
      {"::1", false, true, "loopback"},
      {"::ffff:127.0.0.1", false, true, "loopback address (IPv4-mapped form)"},
      {"64:ff9b::7f00:1", false, false, "loopback address (NAT64 form)"},
      // Refused everywhere.
      {"0.0.0.0", false, false, "this network"},
      {"0.1.2.3", false, false, "this network"},
      {"10.0.0.1", false, false, "private"},
      {"10.255.255.255", false, false, "private"},
      {"172.16.0.1", false, false, "private"},
      {"172.31.255.255", false, false, "private"},
      {"192.168.1.1", false, false, "private"},
      {"100.64.0.1", false, false, "carrier-grade NAT"},
      {"100.127.255.255", false, false, "carrier-grade NAT"},
      {"169.254.169.254", false, false, "link-local"},
      {"224.0.0.1", false, false, "multicast"},
      {"239.255.255.250", false, false, "multicast"},
      {"240.0.0.1", false, false, "reserved"},
      {"255.255.255.255", false, false, "broadcast"},
      {"::", false, false, "unspecified"},
      {"::ffff:10.1.2.3", false, false, "private network address (IPv4-mapped form)"},
      {"::ffff:169.254.169.254", false, false, "link-local address (IPv4-mapped form)"},
      {"64:ff9b::a00:1", false, false, "private network address (NAT64 form)"},
      {"64:ff9b::a9fe:a9fe", false, false, "link-local address (NAT64 form)"},
      {"64:ff9b:1::1", false, false, "local-use NAT64"},
      {"::10.0.0.1", false, false, "IPv4-compatible"},
      {"fc00::1", false, false, "unique local"},
      {"fdff:ffff::1", false, false, "unique local"},
      {"fe80::1", false, false, "link-local"},
      {"febf::1", false, false, "link-local"},
      {"fec0::1", false, false, "site-local"},
      {"ff02::1", false, false, "multicast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Addr a = makeAddr(c.address);
    types::Error prod = production().Check(a.get(), a.len);
    types::Error loc = local().Check(a.get(), a.len);
    // An Error tests true when set, so !prod means the connection is allowed.
    EXPECT_EQ(!prod, c.production_allows) << prod.Text();
    EXPECT_EQ(!loc, c.local_allows) << loc.Text();
    if (prod) {
      // rfind from position 0 is a prefix test. It also requires AddressText to print the literal
      // exactly as written, so the table's literals are in inet_ntop's canonical form.
      EXPECT_EQ(prod.Text().rfind(std::string("Connection to ") + c.address + " refused: ", 0), 0u) << prod.Text();
      // The production text is the one checked, which is why the loopback rows carry a reason even
      // though the local policy allows them.
      EXPECT_NE(prod.Text().find(c.reason), std::string::npos) << prod.Text();
    }
  }
}

TEST(GuardTest, RefusesTheMachinesOwnAddressesInEveryForm) {
  Policy policy = Policy::Production().WithLocalAddresses([] {
    return std::vector<RawAddress>{{203, 0, 113, 7},
                                   {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
  });
  for (const char* own : {"203.0.113.7", "::ffff:203.0.113.7", "64:ff9b::cb00:7107", "2001:db8::7"}) {
    SCOPED_TRACE(own);
    Addr a = makeAddr(own);
    types::Error err = policy.Check(a.get(), a.len);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("address of this machine"), std::string::npos) << err.Text();
  }
  // Neighbouring addresses pass, which shows that the comparison is exact and not by prefix.
  for (const char* other : {"203.0.113.8", "2001:db8::8"}) {
    SCOPED_TRACE(other);
    Addr a = makeAddr(other);
    EXPECT_FALSE(policy.Check(a.get(), a.len));
  }
}

TEST(GuardTest, RefusesOtherFamiliesAndTruncatedAddresses) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, "/tmp/x");
  types::Error err = local().Check(reinterpret_cast<const sockaddr*>(&un), sizeof un);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("address family"), std::string::npos) << err.Text();

  Addr a = makeAddr("8.8.8.8");
  // A length of sizeof(sa_family_t) is shorter than sockaddr_in, so even a public address is
  // refused.
  EXPECT_TRUE(local().Check(a.get(), sizeof(sa_family_t)));  // too short to hold an address
  EXPECT_TRUE(local().Check(nullptr, 0));
}

TEST(GuardTest, DefaultPolicyFollowsTheBuildsEnvironment) {
  const sysconfig::Config& config = sysconfig::GetConfig();
  // Repeats DefaultPolicy's own condition, so the test holds in every build environment.
  const bool local = !config.IsProduction && config.Env == sysconfig::Environment::LOCAL;
  Addr loopback = makeAddr("127.0.0.1");
  Addr pub = makeAddr("8.8.8.8");
  Addr priv = makeAddr("192.168.0.1");
  EXPECT_EQ(!Check(loopback.get(), loopback.len), local);
  EXPECT_EQ(DefaultPolicy().allows_loopback(), local);
  // Uses the real interface addresses, unlike the tests above.
  EXPECT_FALSE(Check(pub.get(), pub.len));
  EXPECT_TRUE(Check(priv.get(), priv.len));
}

}  // namespace
}  // namespace pylonex::netguard
