/*
 * Implements DNSService's lookups on two paths. Without configured servers, addresses and
 * canonical names come from getaddrinfo. All other lookups go through a Resolver, which builds a
 * private resolver state for the call, runs res_nsearch and returns the raw message; Answer then
 * parses that message's records. These lookups are MX, NS and TXT, and, when servers are given,
 * every lookup. Errors from both paths read "lookup <host>: <text>", with resolverText and
 * gaiError mapping the library codes onto shared wording such as "no such host".
 */
#include "services/DNSService.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <strings.h>

namespace pylonex::services {
namespace {

using types::Error;
using types::Result;

// Largest DNS message (TCP); kept on the heap, threads have small stacks.
constexpr size_t kAnswerSize = 65536;

// Every failure in this file names the host first, e.g. "lookup nope.dns.test: no such host".
Error lookupError(const std::string& host, const std::string& what) { return Error::New("lookup " + host + ": " + what); }

// Maps the resolver's h_errno codes; NO_DATA (the name exists but has no records of the type)
// reads the same as a missing name.
std::string resolverText(int h_errno_value) {
  switch (h_errno_value) {
    case HOST_NOT_FOUND:
    case NO_DATA:
      return "no such host";
    case TRY_AGAIN:
      return "temporary failure: the server failed or did not answer";
    case NO_RECOVERY:
      return "server misbehaving";
    default:
      return "resolver error " + std::to_string(h_errno_value);
  }
}

// Appends a final dot unless one is there, so "a.dns.test" and "a.dns.test." both become
// "a.dns.test."; an empty name becomes ".".
std::string fqdn(std::string name) {
  if (name.empty() || name.back() != '.') name.push_back('.');
  return name;
}

// Compares names ignoring case and one trailing dot each, so "C.DNS.test" equals "c.dns.test.";
// the size check comes first so strncasecmp compares only equal lengths.
bool sameName(const std::string& a, const std::string& b) {
  auto strip = [](std::string_view s) { return s.ends_with('.') ? s.substr(0, s.size() - 1) : s; };
  std::string_view x = strip(a), y = strip(b);
  return x.size() == y.size() && ::strncasecmp(x.data(), y.data(), x.size()) == 0;
}

// A resolver state of its own for one call.
class Resolver {
 public:
  // res_ninit loads the system resolver configuration into the zeroed state; its nameserver list
  // is replaced only when servers were given.
  explicit Resolver(const std::vector<std::string>& servers) : state_(std::make_unique<struct __res_state>()) {
    std::memset(state_.get(), 0, sizeof(struct __res_state));
    ok_ = ::res_ninit(state_.get()) == 0;
    // With no servers, or after a failed res_ninit, the state is left as loaded; a failed init
    // surfaces later in Query.
    if (!ok_ || servers.empty()) return;
    int n = 0;
    for (const std::string& server : servers) {
      // Only the first MAXNS accepted servers are used; the rest are ignored.
      if (n == MAXNS) break;
      std::string address = server;
      uint16_t port = NS_DEFAULTPORT;
      if (size_t colon = server.rfind(':'); colon != std::string::npos) {
        address = server.substr(0, colon);
        char* end = nullptr;
        long value = std::strtol(server.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || value <= 0 || value > 65535) continue;
        port = static_cast<uint16_t>(value);
      }
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      // Only dotted IPv4 text is accepted; anything else is skipped without an error, and n counts
      // only accepted servers.
      if (::inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) continue;
      state_->nsaddr_list[n++] = sin;
    }
    // nscount tells the resolver how many entries of nsaddr_list are filled.
    state_->nscount = n;
  }
  // res_nclose runs only after a successful res_ninit.
  ~Resolver() {
    if (ok_) ::res_nclose(state_.get());
  }
  // Copying is deleted because two owners would each close the same state.
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The answer message of a `type` query for `host` (search list applied).
  Result<std::vector<unsigned char>> Query(const std::string& host, int type) {
    if (!ok_) return lookupError(host, "cannot read the resolver configuration");
    std::vector<unsigned char> answer(kAnswerSize);
    // res_nsearch applies the search list and returns the answer length, or -1 with the reason in
    // res_h_errno.
    int n = ::res_nsearch(state_.get(), host.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
    if (n < 0) return lookupError(host, resolverText(state_->res_h_errno));
    // The length is capped at the buffer size before resizing, so the vector never claims more
    // bytes than the buffer holds.
    answer.resize(static_cast<size_t>(std::min<int>(n, static_cast<int>(kAnswerSize))));
    return answer;
  }

 private:
  std::unique_ptr<struct __res_state> state_;
  bool ok_ = false;
};

// Records of the answer section, parsed.
class Answer {
 public:
  // ns_initparse checks the message header and section counts; a failure becomes "cannot parse DNS
  // answer".
  static Result<Answer> Parse(const std::string& host, const std::vector<unsigned char>& message) {
    Answer a;
    if (::ns_initparse(message.data(), static_cast<int>(message.size()), &a.msg_) != 0) {
      return lookupError(host, "cannot parse DNS answer");
    }
    return a;
  }

  int Count() { return ns_msg_count(msg_, ns_s_an); }
  // Fills rr with answer record i and returns false when that record cannot be parsed, so callers
  // can skip it.
  bool Record(int i, ns_rr& rr) { return ::ns_parserr(&msg_, ns_s_an, i, &rr) == 0; }

  // The question's name (after the search list was applied).
  std::string QuestionName() {
    ns_rr rr;
    // Returns an empty name when the question section cannot be parsed.
    if (::ns_parserr(&msg_, ns_s_qd, 0, &rr) != 0) return "";
    return ns_rr_name(rr);
  }

  // Expands a possibly compressed name at `at`, with the whole message as the base for pointers,
  // and adds a trailing dot; nullopt when expansion fails.
  std::optional<std::string> Name(const unsigned char* at) {
    char name[NS_MAXDNAME];
    if (::dn_expand(ns_msg_base(msg_), ns_msg_end(msg_), at, name, sizeof(name)) < 0) return std::nullopt;
    return fqdn(name);
  }

 private:
  ns_msg msg_{};
};

// Addresses of one query type, appended to `out`.
Error addresses(Resolver& resolver, const std::string& host, int type, std::vector<std::string>& out) {
  Result<std::vector<unsigned char>> message = resolver.Query(host, type);
  if (!message.ok()) return message.error();
  Result<Answer> answer = Answer::Parse(host, message.value());
  if (!answer.ok()) return answer.error();
  for (int i = 0; i < answer->Count(); ++i) {
    ns_rr rr;
    if (!answer->Record(i, rr) || ns_rr_type(rr) != type) continue;
    char text[INET6_ADDRSTRLEN];
    int family = type == ns_t_a ? AF_INET : AF_INET6;
    size_t want = type == ns_t_a ? 4 : 16;
    if (ns_rr_rdlen(rr) != want || ::inet_ntop(family, ns_rr_rdata(rr), text, sizeof(text)) == nullptr) continue;
    out.emplace_back(text);
  }
  return Error();
}

// Maps getaddrinfo codes onto the same wording as resolverText; EAI_SYSTEM takes its text from
// errno, and EAI_NODATA is handled only where the platform defines it.
Error gaiError(const std::string& host, int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return lookupError(host, "no such host");
    case EAI_AGAIN:
      return lookupError(host, "temporary failure in name resolution");
    case EAI_SYSTEM:
      return lookupError(host, std::strerror(errno));
    default:
      return lookupError(host, ::gai_strerror(rc));
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

Result<std::unique_ptr<addrinfo, AddrInfoDeleter>> getAddrInfo(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // The list is owned by the unique_ptr from here on and released through freeaddrinfo.
  if (rc != 0) return gaiError(host, rc);
  return std::unique_ptr<addrinfo, AddrInfoDeleter>(list);
}

}  // namespace

DNSService::DNSService(std::vector<std::string> servers) : servers_(std::move(servers)) {}

Result<types::ARecordResponse> DNSService::ARecordLookup(const std::string& host) {
  types::ARecordResponse response;
  // Without servers, the path is getaddrinfo; a repeated address is dropped by a linear search,
  // keeping the first-seen order.
  if (servers_.empty()) {
    auto list = getAddrInfo(host, 0);
    if (!list.ok()) return list.error();
    for (const addrinfo* ai = list.value().get(); ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN];
      const void* addr = ai->ai_family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      // Entries of any family other than IPv4 and IPv6 are skipped before conversion.
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      if (::inet_ntop(ai->ai_family, addr, text, sizeof(text)) == nullptr) continue;
      if (std::find(response.IPAddresses.begin(), response.IPAddresses.end(), text) == response.IPAddresses.end()) {
        response.IPAddresses.emplace_back(text);
      }
    }
    return response;
  }
  Resolver resolver(servers_);
  // Both families are always queried; a failed A query does not stop the AAAA query.
  Error v4 = addresses(resolver, host, ns_t_a, response.IPAddresses);
  Error v6 = addresses(resolver, host, ns_t_aaaa, response.IPAddresses);
  if (response.IPAddresses.empty()) return v4 ? v4 : (v6 ? v6 : lookupError(host, "no such host"));
  return response;
}

Result<types::CNAMERecordResponse> DNSService::CNAMELookup(const std::string& host) {
  if (servers_.empty()) {
    auto list = getAddrInfo(host, AI_CANONNAME);
    if (!list.ok()) return list.error();
    // getaddrinfo puts ai_canonname on the first entry when AI_CANONNAME is asked; a missing or
    // empty one falls back to the host as given.
    const char* canonical = list.value()->ai_canonname;
    return types::CNAMERecordResponse{{fqdn(canonical != nullptr && *canonical != '\0' ? canonical : host)}};
  }
  Resolver resolver(servers_);
  Error first;
  // A is tried before AAAA; the first query that succeeds decides the answer, so AAAA matters only
  // when A failed.
  for (int type : {ns_t_a, ns_t_aaaa}) {
    Result<std::vector<unsigned char>> message = resolver.Query(host, type);
    if (!message.ok()) {
      if (!first) first = message.error();
      continue;
    }
    Result<Answer> answer = Answer::Parse(host, message.value());
    if (!answer.ok()) return answer.error();
    // Follow the chain from the question's name; the records may come in any order.
    std::string name = answer->QuestionName();
    // At most Count() hops are taken, so a CNAME loop ends instead of spinning. Each pass finds
    // the CNAME owned by the current name and moves to its target. For example, c.dns.test reaches
    // a.dns.test. in one hop; no CNAME is owned by that name, so the walk stops.
    for (int hops = 0; hops < answer->Count(); ++hops) {
      bool moved = false;
      for (int i = 0; i < answer->Count(); ++i) {
        ns_rr rr;
        if (!answer->Record(i, rr) || ns_rr_type(rr) != ns_t_cname || !sameName(ns_rr_name(rr), name)) continue;
        std::optional<std::string> target = answer->Name(ns_rr_rdata(rr));
        if (!target) return lookupError(host, "cannot parse DNS answer");
        name = *target;
        moved = true;
        break;
      }
      if (!moved) break;
    }
    return types::CNAMERecordResponse{{fqdn(name)}};
  }
  // Both queries failed; the A query's error is returned.
  return first;
}

Result<types::MXRecordResponse> DNSService::MXRecordLookup(const std::string& host) {
  Resolver resolver(servers_);
  Result<std::vector<unsigned char>> message = resolver.Query(host, ns_t_mx);
  if (!message.ok()) return message.error();
  Result<Answer> answer = Answer::Parse(host, message.value());
  if (!answer.ok()) return answer.error();
  types::MXRecordResponse response;
  for (int i = 0; i < answer->Count(); ++i) {
    ns_rr rr;
    // MX data is a 16-bit preference followed by the exchange name, so at least 3 bytes are
    // required, and the name starts at offset 2.
    if (!answer->Record(i, rr) || ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
    std::optional<std::string> exchange = answer->Name(ns_rr_rdata(rr) + 2);
    if (!exchange) return lookupError(host, "cannot parse DNS answer");
    response.MXRecords.push_back({*exchange, static_cast<uint16_t>(ns_get16(ns_rr_rdata(rr)))});
  }
  // Equal preferences are tried in random order (RFC 5321, section 5.1).
  thread_local std::minstd_rand random(std::random_device{}());
  // Shuffling first and then sorting stably by preference leaves equal preferences in shuffled
  // order; the generator is per thread, so threads never share one.
  std::shuffle(response.MXRecords.begin(), response.MXRecords.end(), random);
  std::stable_sort(response.MXRecords.begin(), response.MXRecords.end(),
                   [](const types::MXRecord& a, const types::MXRecord& b) { return a.Preference < b.Preference; });
  return response;
}

Result<types::NSRecordResponse> DNSService::NSLookup(const std::string& host) {
  Resolver resolver(servers_);
  Result<std::vector<unsigned char>> message = resolver.Query(host, ns_t_ns);
  if (!message.ok()) return message.error();
  Result<Answer> answer = Answer::Parse(host, message.value());
  if (!answer.ok()) return answer.error();
  types::NSRecordResponse response;
  for (int i = 0; i < answer->Count(); ++i) {
    ns_rr rr;
    if (!answer->Record(i, rr) || ns_rr_type(rr) != ns_t_ns) continue;
    std::optional<std::string> name = answer->Name(ns_rr_rdata(rr));
    // An unreadable name fails the whole lookup rather than skipping that record.
    if (!name) return lookupError(host, "cannot parse DNS answer");
    response.NSRecords.push_back(*name);
  }
  return response;
}

Result<types::TXTRecordResponse> DNSService::TXTRecordLookup(const std::string& host) {
  Resolver resolver(servers_);
  Result<std::vector<unsigned char>> message = resolver.Query(host, ns_t_txt);
  if (!message.ok()) return message.error();
  Result<Answer> answer = Answer::Parse(host, message.value());
  if (!answer.ok()) return answer.error();
  types::TXTRecordResponse response;
  for (int i = 0; i < answer->Count(); ++i) {
    ns_rr rr;
    if (!answer->Record(i, rr) || ns_rr_type(rr) != ns_t_txt) continue;
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    // TXT data is a run of length-prefixed strings; each length is checked against the remaining
    // bytes. For example, the strings "v=spf1 -all" and "second string" join to "v=spf1 -allsecond
    // string".
    while (p < end) {
      size_t len = *p++;
      if (len > static_cast<size_t>(end - p)) return lookupError(host, "cannot parse DNS answer");
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    response.TXTRecords.push_back(std::move(text));
  }
  return response;
}

}  // namespace pylonex::services
