#include "services/DNSService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "testsupport/process.h"

namespace pylonex::services {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// A UDP and TCP port that were both free a moment ago on 127.0.0.1.
int freeDnsPort() {
  // Binds UDP to port 0 to get a port chosen by the kernel, then checks that TCP can bind the same
  // port as well; after 20 failed attempts it returns 0.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(tcp);
    ::close(udp);
    // Both sockets are already closed here, so the port is free but not reserved until dnsmasq
    // binds it.
    if (ok) return ntohs(addr.sin_port);
  }
  return 0;
}

// dnsmasq on loopback serving the zone dns.test, and nothing else.
class DNSServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = freeDnsPort();
    testsupport::ProcessOptions options;
    // --no-resolv and --no-hosts keep dnsmasq from answering from upstream servers or its hosts
    // file; the auth options make it authoritative for dns.test, which yields the NS records ns1
    // and ns2.
    options.args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                    "--port=" + std::to_string(port_), "--listen-address=127.0.0.1", "--bind-interfaces",
                    "--no-resolv", "--no-hosts", "--log-facility=-", "--pid-file=",
                    "--host-record=a.dns.test,192.0.2.10,2001:db8::10",
                    "--host-record=v4.dns.test,192.0.2.11",
                    "--cname=c.dns.test,a.dns.test",
                    "--mx-host=dns.test,mail2.dns.test,20", "--mx-host=dns.test,mail.dns.test,10",
                    "--mx-host=dns.test,mailb.dns.test,10",
                    "--txt-record=dns.test,v=spf1 -all,second string", "--txt-record=dns.test,another",
                    "--auth-server=ns1.dns.test,lo", "--auth-zone=dns.test", "--auth-sec-servers=ns2.dns.test"};
    // When the test runs as root, dnsmasq is told to keep the root user.
    if (::geteuid() == 0) options.args.push_back("--user=root");
    server_ = new testsupport::BackgroundProcess(options);
    // A server that does not print "started" within 10 seconds fails the suite, and its output is
    // shown.
    if (!server_->WaitForOutput("started", 10s)) {
      FAIL() << "dnsmasq did not start: " << server_->Err() << server_->Out();
    }
  }
  static void TearDownTestSuite() {
    // The server object is released once, after the last test of the suite.
    delete server_;
    server_ = nullptr;
  }

  // Each test gets a fresh service with this single server configured.
  DNSService service() { return DNSService({"127.0.0.1:" + std::to_string(port_)}); }

  static inline int port_ = 0;
  static inline testsupport::BackgroundProcess* server_ = nullptr;
};

TEST_F(DNSServiceTest, AddressLookupsReturnBothFamilies) {
  DNSService dns = service();
  auto dual = dns.ARecordLookup("a.dns.test");
  ASSERT_TRUE(dual.ok()) << dual.error().Text();
  // IPv4 comes before IPv6 because ARecordLookup queries A before AAAA.
  EXPECT_EQ(dual->IPAddresses, (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
  // c.dns.test is an alias, so it returns the addresses of a.dns.test.
  auto via_alias = dns.ARecordLookup("c.dns.test");
  ASSERT_TRUE(via_alias.ok()) << via_alias.error().Text();
  EXPECT_EQ(via_alias->IPAddresses, (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
  auto v4 = dns.ARecordLookup("v4.dns.test");
  ASSERT_TRUE(v4.ok()) << v4.error().Text();
  // v4.dns.test has no AAAA record, and the lookup still succeeds with its single IPv4 address.
  EXPECT_EQ(v4->IPAddresses, std::vector<std::string>{"192.0.2.11"});
}

TEST_F(DNSServiceTest, CanonicalNameFollowsTheChain) {
  DNSService dns = service();
  struct Case {
    std::string host;
    std::string canonical;
  };
  // The cases cover a name with no alias, an alias, an alias in different case, and an input that
  // already ends with a dot.
  for (const Case& c : {Case{"a.dns.test", "a.dns.test."}, Case{"c.dns.test", "a.dns.test."},
                        Case{"C.DNS.test", "a.dns.test."}, Case{"v4.dns.test.", "v4.dns.test."}}) {
    SCOPED_TRACE(c.host);
    auto r = dns.CNAMELookup(c.host);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->HostNames, std::vector<std::string>{c.canonical});
  }
}

TEST_F(DNSServiceTest, MailNameAndTextRecords) {
  DNSService dns = service();
  auto mx = dns.MXRecordLookup("dns.test");
  ASSERT_TRUE(mx.ok()) << mx.error().Text();
  ASSERT_EQ(mx->MXRecords.size(), 3u);
  EXPECT_EQ(mx->MXRecords[0].Preference, 10);
  EXPECT_EQ(mx->MXRecords[1].Preference, 10);
  EXPECT_EQ(mx->MXRecords[2].Preference, 20);
  EXPECT_EQ(mx->MXRecords[2].Host, "mail2.dns.test.");
  // The two hosts with preference 10 come back in random order, so only their set is checked.
  std::vector<std::string> first_two{mx->MXRecords[0].Host, mx->MXRecords[1].Host};
  EXPECT_THAT(first_two, UnorderedElementsAre("mail.dns.test.", "mailb.dns.test."));

  auto ns = dns.NSLookup("dns.test");
  ASSERT_TRUE(ns.ok()) << ns.error().Text();
  EXPECT_THAT(ns->NSRecords, UnorderedElementsAre("ns1.dns.test.", "ns2.dns.test."));

  auto txt = dns.TXTRecordLookup("dns.test");
  ASSERT_TRUE(txt.ok()) << txt.error().Text();
  // The first TXT record holds two strings, joined without a separator.
  EXPECT_THAT(txt->TXTRecords, UnorderedElementsAre("v=spf1 -allsecond string", "another"));
}

TEST_F(DNSServiceTest, MissingNamesFailWithTheResolversError) {
  DNSService dns = service();
  EXPECT_EQ(dns.ARecordLookup("nope.dns.test").error().Text(), "lookup nope.dns.test: no such host");
  EXPECT_EQ(dns.CNAMELookup("nope.dns.test").error().Text(), "lookup nope.dns.test: no such host");
  EXPECT_EQ(dns.MXRecordLookup("nope.dns.test").error().Text(), "lookup nope.dns.test: no such host");
  EXPECT_EQ(dns.NSLookup("nope.dns.test").error().Text(), "lookup nope.dns.test: no such host");
  EXPECT_EQ(dns.TXTRecordLookup("nope.dns.test").error().Text(), "lookup nope.dns.test: no such host");
  // A name that exists without records of the asked type.
  EXPECT_FALSE(dns.MXRecordLookup("a.dns.test").ok());
}

TEST(DNSServiceHostConfigTest, AddressesAndCanonicalNameFromTheHostsFile) {
  DNSService dns;
  auto addresses = dns.ARecordLookup("localhost");
  ASSERT_TRUE(addresses.ok()) << addresses.error().Text();
  EXPECT_NE(std::find(addresses->IPAddresses.begin(), addresses->IPAddresses.end(), "127.0.0.1"),
            addresses->IPAddresses.end());
  auto canonical = dns.CNAMELookup("localhost");
  ASSERT_TRUE(canonical.ok()) << canonical.error().Text();
  EXPECT_EQ(canonical->HostNames, std::vector<std::string>{"localhost."});
}

}  // namespace
}  // namespace pylonex::services
