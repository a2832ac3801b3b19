/*
 * Exercises Client against a loopback FakeHttpServer, which records the raw text of every request
 * it receives and counts the connections it accepts. Each test builds a server from either a fixed
 * reply or a callback that picks a FakeReply per request, calls Do, and then checks both the
 * returned Response and what arrived on the wire. Failures while reading a body are expected
 * inside a successful Result as body_error, while bad URLs, refused connections, guard refusals,
 * redirect loops and stops are expected as the Result's error. Most tests share the process-wide
 * DefaultClient; the pooled-connection test makes its own Client so that its pool holds only what
 * that test put there.
 */
#include "httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "testsupport/fake_http_server.h"

namespace pylonex::httpclient {
namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeReply;
using namespace std::chrono_literals;

TEST(ClientTest, SendsBodyExactlyAndReadsResponse) {
  // Two X-A fields in the reply check that repeated header names are kept as separate entries
  // rather than merged.
  FakeHttpServer server(FakeHttpServer::Reply(201, "made", "X-A: 1\r\nX-A: 2\r\n"));
  // The body is 6 bytes, quotes included, which the Content-Length check below expects; the header
  // with an empty value must still go out as a bare "Empty:" line.
  Request request{"POST", server.BaseUrl() + "/p", {{"X-Custom", "v"}, {"Empty", ""}}, "\"ping\""};
  types::Result<Response> r = DefaultClient().Do(request);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_FALSE(r->body_error);
  int values = 0;
  for (const auto& [k, v] : r->headers) values += (k == "X-A");
  EXPECT_EQ(values, 2);
  // at(0) fails the test with an exception, rather than reading past an empty list, if no request
  // was recorded.
  std::string sent = server.Requests().at(0);
  EXPECT_TRUE(sent.starts_with("POST /p HTTP/1.1\r\n")) << sent;
  // The body must follow the blank line byte for byte, with nothing added after it.
  EXPECT_TRUE(sent.ends_with("\r\n\r\n\"ping\"")) << sent;
  EXPECT_NE(sent.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_NE(sent.find("X-Custom: v\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Empty:\r\n"), std::string::npos);
  // Only the caller's headers and Content-Length may be sent: no Content-Type is invented for the
  // body and no Expect header is added.
  EXPECT_EQ(sent.find("Content-Type"), std::string::npos);
  EXPECT_EQ(sent.find("Expect"), std::string::npos);
}

TEST(ClientTest, FollowsRedirectsAndStopsAfterTen) {
  FakeHttpServer server([](const std::string& req) {
    // /loop redirects to itself, so only the redirect limit can end it.
    if (req.starts_with("GET /loop")) return FakeReply{FakeHttpServer::Reply(302, "", "Location: /loop\r\n")};
    // The 301 carries a body of its own, which must not leak into the final response.
    if (req.starts_with("GET /a")) return FakeReply{FakeHttpServer::Reply(301, "moved", "Location: /b\r\n")};
    return FakeReply{FakeHttpServer::Reply(200, "final")};
  });
  types::Result<Response> ok = DefaultClient().Do({"GET", server.BaseUrl() + "/a"});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->body, "final");
  // effective_url is the URL after the last redirect, with the relative Location resolved against
  // the server's base.
  EXPECT_EQ(ok->effective_url, server.BaseUrl() + "/b");
  types::Result<Response> loop = DefaultClient().Do({"GET", server.BaseUrl() + "/loop"});
  ASSERT_FALSE(loop.ok());
  // With the default max_redirects of 10, the redirect after the tenth is refused and the error
  // text names the limit.
  EXPECT_NE(loop.error().Text().find("stopped after 10 redirects"), std::string::npos);
}

TEST(ClientTest, TransportErrors) {
  // A URL without a scheme, an unsupported scheme, and a loopback port expected to have no
  // listener must each fail at the transport level instead of yielding a status.
  const std::string cases[] = {"no-scheme.example/x", "ftp://127.0.0.1/x", "http://127.0.0.1:1/x"};
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    types::Result<Response> r = DefaultClient().Do({"GET", url});
    EXPECT_FALSE(r.ok());
  }
}

TEST(ClientTest, BodyCapAndStalledBodyReportBodyError) {
  FakeHttpServer big(FakeHttpServer::Reply(200, std::string(5000, 'x')));
  Options capped;
  capped.max_body_bytes = 1000;
  types::Result<Response> r = DefaultClient().Do({"GET", big.BaseUrl()}, capped);
  // The status line and headers arrived, so the overrun of the 1000-byte cap by a 5000-byte body
  // is reported in body_error while the Result itself stays a success.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_NE(r->body_error.Text().find("limit of 1000 bytes"), std::string::npos);

  FakeHttpServer stall([](const std::string&) {
    // The reply announces 100 bytes of body but sends only the 7 bytes of "partial", so the
    // transfer can only end through a time limit.
    return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 0ms, false, true};
  });
  Options limited;
  // The 300 ms overall limit cuts the body read short; as the headers were already in, this too
  // lands in body_error.
  limited.timeout = 300ms;
  types::Result<Response> s = DefaultClient().Do({"GET", stall.BaseUrl()}, limited);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->body_error);
}

TEST(ClientTest, GuardRefusesEveryConnection) {
  FakeHttpServer server(FakeHttpServer::Reply(200, "secret"));
  Options guarded;
  guarded.guard = [](const sockaddr* addr, socklen_t) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof(text));
    }
    return types::Error::New(std::string("refused destination ") + text);
  };
  types::Result<Response> r = DefaultClient().Do({"GET", server.BaseUrl()}, guarded);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("refused destination 127.0.0.1"), std::string::npos);
  // The refusal must come before the server accepts any connection.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(ClientTest, GuardAlsoChecksPooledConnections) {
  FakeHttpServer server(FakeHttpServer::Reply(200, "ok"));
  // A private Client, so the connection left by the first call is known to sit in this client's
  // pool.
  Client client;
  ASSERT_TRUE(client.Do({"GET", server.BaseUrl() + "/open"}).ok());  // unguarded, leaves a pooled connection
  Options guarded;
  guarded.guard = [](const sockaddr* addr, socklen_t) {
    // Refusing only IPv4 hits the loopback server, while an empty Error lets any other family
    // through.
    return addr->sa_family == AF_INET ? types::Error::New("refused loopback") : types::Error();
  };
  types::Result<Response> r = client.Do({"GET", server.BaseUrl() + "/again"}, guarded);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("refused loopback"), std::string::npos);
  // The second request never reached the server and no new connection was made, so the guard was
  // applied to the reused pooled connection as well.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(ClientTest, StallTimeoutEndsASilentPeer) {
  FakeHttpServer stall([](const std::string&) {
    return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 0ms, false, true};
  });
  Options options;
  // No overall timeout is set; only the one-second stall limit can end the silent transfer, well
  // before the 300-second default.
  options.stall_timeout = std::chrono::seconds(1);
  types::Result<Response> r = DefaultClient().Do({"GET", stall.BaseUrl()}, options);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->body_error);
}

TEST(ClientTest, StopTokenEndsAWaitingRequest) {
  FakeHttpServer slow([](const std::string&) { return FakeReply{FakeHttpServer::Reply(200, "late"), 10s}; });
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  types::Result<Response> r = DefaultClient().Do({"GET", slow.BaseUrl()}, {}, stop.get_token());
  EXPECT_FALSE(r.ok());
  // Ending well inside the 10 s reply delay shows the stop cut the wait short rather than the
  // reply arriving.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ClientTest, ConcurrentCallersShareThePool) {
  FakeHttpServer server(FakeHttpServer::Reply(200, "ok"));
  {
    // The jthreads join when the block ends, so all 40 requests have finished before the counts
    // are checked.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&server] {
        for (int j = 0; j < 10; ++j) {
          types::Result<Response> r = DefaultClient().Do({"GET", server.BaseUrl() + "/x"});
          EXPECT_TRUE(r.ok() && r->body == "ok");
        }
      });
    }
  }
  EXPECT_EQ(server.Requests().size(), 40u);
  // 40 requests over at most 8 connections shows the four callers reused pooled connections
  // instead of opening one per request.
  EXPECT_LE(server.Connections(), 8);
}

}  // namespace
}  // namespace pylonex::httpclient
