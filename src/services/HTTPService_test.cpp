/*
 * Tests HTTPService::Do against a scripted local server. Requests go out as given and any status
 * counts as success. Malformed headers are refused before anything is sent. An over-long body is
 * reported through body_error, and the production policy refuses the loopback server.
 */
#include "services/HTTPService.h"

#include <gtest/gtest.h>

#include "testsupport/scripted_server.h"

namespace pylonex::services {
namespace {

using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ServedRequest;

TEST(HTTPServiceTest, SendsTheRequestAsGivenAndReturnsAnyStatus) {
  ScriptedHttpServer server([](const ServedRequest& r) {
    return ScriptedReply::Text(r.target == "/missing" ? 404 : 200, "body of " + r.target);
  });
  HTTPService service(httpclient::DefaultClient(), netguard::Policy::Local());
  for (const char* path : {"/page", "/missing"}) {
    SCOPED_TRACE(path);
    httpclient::Request request;
    request.method = "PUT";
    request.url = server.BaseUrl() + path;
    // A repeated name is sent twice, not merged or replaced; the server counts two X-One headers.
    request.headers = {{"X-One", "1"}, {"X-One", "2"}};
    request.body = "payload";
    types::Result<httpclient::Response> got = service.Do(request);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // A 404 still makes ok() true; only transport failures become errors.
    EXPECT_EQ(got->status, std::string(path) == "/missing" ? 404 : 200);
    EXPECT_EQ(got->body, std::string("body of ") + path);
  }
  std::vector<ServedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[0].HeaderCount("X-One"), 2u);
}

TEST(HTTPServiceTest, RefusesHeadersThatWouldBreakTheRequest) {
  ScriptedHttpServer server([](const ServedRequest&) { return ScriptedReply::Text(200, "ok"); });
  HTTPService service(httpclient::DefaultClient(), netguard::Policy::Local());
  struct Case { std::string name, value, error; };
  const Case cases[] = {
      {"X-A", "v\r\nX-Injected: 1", "invalid header field value for \"X-A\""},
      {"X-A", std::string("v\0w", 3), "invalid header field value for \"X-A\""},
      {"Bad Name", "v", "invalid header field name \"Bad Name\""},
      {"X:Y", "v", "invalid header field name \"X:Y\""},
      {"", "v", "invalid header field name \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    httpclient::Request request;
    request.url = server.BaseUrl() + "/";
    request.headers = {{c.name, c.value}};
    types::Result<httpclient::Response> got = service.Do(request);
    // Each refusal comes from the header check, with its exact message.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // None of the five requests reached the server.
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(HTTPServiceTest, CapsTheBodyAndGuardsTheDestination) {
  ScriptedHttpServer server([](const ServedRequest&) {
    ScriptedReply reply;
    reply.generated_bytes = 5000;
    return reply;
  });
  httpclient::Request request;
  request.url = server.BaseUrl() + "/big";

  // A 1000-byte cap against a 5000-byte body.
  HTTPService capped(httpclient::DefaultClient(), netguard::Policy::Local(), 1000);
  types::Result<httpclient::Response> got = capped.Do(request);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  // The cap does not fail the call: the status arrives, the body is cut to at most 1000 bytes and
  // body_error explains why.
  ASSERT_TRUE(got->body_error);
  EXPECT_NE(got->body_error.Text().find("exceeds the limit of 1000 bytes"), std::string::npos);
  EXPECT_LE(got->body.size(), 1000u);

  httpclient::Client fresh;  // no pooled connection that was opened without the guard
  HTTPService guarded(fresh, netguard::Policy::Production());
  got = guarded.Do(request);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("Connection to 127.0.0.1 refused: loopback address"), std::string::npos)
      << got.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u);  // only the capped request arrived
}

}  // namespace
}  // namespace pylonex::services
