/*
 * Checks HTTPTester in two ways. First it runs with a scripted FakeHTTP and FakeTimer, which show
 * the result map for each outcome and the exact Request built from a job's configuration. Then it
 * runs through the real HTTPService, client and a ScriptedHttpServer on loopback, which show
 * redirects, the body cap, URL errors and the destination guard. Most tests are case tables looped
 * under SCOPED_TRACE, so a failure names its case. FindAllMatches and CanonicalHeaderKey are also
 * checked directly against small tables.
 */
#include "tests/httpverbs/http.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "services/HTTPService.h"
#include "testsupport/log_capture.h"
#include "testsupport/scripted_server.h"
#include "utils/utils.h"

namespace pylonex::tests::httpverbs {
namespace {

using httpclient::Request;
using httpclient::Response;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ServedRequest;
using types::Error;
using types::Job;
using types::MeasurementResult;

class FakeTimer : public interfaces::ITimerService {
 public:
  // Every End after a Start returns the same configured result, so a case can make the timer fail
  // by passing an Error here.
  explicit FakeTimer(types::Result<int64_t> end) : end_(std::move(end)) {}
  void Start() override { started_ = true; }
  types::Result<int64_t> End() override {
    // Each End must follow a Start, and End resets the flag, so a second End without a new Start
    // fails too.
    if (!started_) return Error::New("Must call Start() on timer before calling End()");
    started_ = false;
    return end_;
  }

 private:
  types::Result<int64_t> end_;
  bool started_ = false;
};

class FakeHTTP : public interfaces::IHTTPService {
 public:
  using Fn = std::function<types::Result<Response>(const Request&)>;
  // The request log is shared with the caller, so it can be read after the tester and this fake
  // are destroyed.
  FakeHTTP(Fn fn, std::shared_ptr<std::vector<Request>> seen) : fn_(std::move(fn)), seen_(std::move(seen)) {}
  types::Result<Response> Do(const Request& request) override {
    // The request is recorded before the scripted answer runs, so it is logged even when the
    // answer is an error.
    seen_->push_back(request);
    return fn_(request);
  }

 private:
  Fn fn_;
  std::shared_ptr<std::vector<Request>> seen_;
};

Response reply(long status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Leaving the configuration unset gives a job with no configuration at all, which takes the
// defaults path.
Job job(std::string endpoint, std::optional<std::string> configuration = std::nullopt) {
  Job j;
  j.ID = "job-1";
  j.Endpoint = std::move(endpoint);
  j.Configuration = std::move(configuration);
  return j;
}

// The timer reads 42 ms unless a case says otherwise. Any method string not matched below falls
// through to Delete.
MeasurementResult runWith(const std::string& method, const Job& j, FakeHTTP::Fn fn, types::Result<int64_t> ms = int64_t{42},
                          std::shared_ptr<std::vector<Request>> seen = std::make_shared<std::vector<Request>>()) {
  HTTPTester tester(std::make_unique<FakeHTTP>(std::move(fn), seen), std::make_unique<FakeTimer>(std::move(ms)));
  if (method == "GET") return tester.Get(j);
  if (method == "HEAD") return tester.Head(j);
  if (method == "OPTIONS") return tester.Options(j);
  if (method == "POST") return tester.Post(j);
  if (method == "PUT") return tester.Put(j);
  if (method == "PATCH") return tester.Patch(j);
  return tester.Delete(j);
}

// value() assumes hashing succeeds; the expected bodyHash values are built with the same helper
// the tester uses.
std::string sha256(std::string_view s) { return utils::GetHashFromByteArray(s).value(); }

TEST(HTTPTesterTest, ResultMapsForEachOutcome) {
  const std::string url = "http://example.test/page";
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> config;
    FakeHTTP::Fn fn;
    types::Result<int64_t> ms;
    nlohmann::json want;
    bool error;
  };
  // Builds an answer function that ignores the request and returns a fixed status and body,
  // capturing both by value.
  auto answer = [](long status, std::string body) {
    return [status, body](const Request&) -> types::Result<Response> { return reply(status, body); };
  };
  // Some cases mark edges. A 0 ms timer gives response_time 0 but "ms" 1. HEAD neither hashes nor
  // compiles the expression, even an unbalanced one. An empty body has no bodyHash. A transport
  // error yields only "ms" and "error". Body-read and timer errors keep statusCode but have no
  // response_time. "REGEX" and "Body" show member names are matched without regard to case.
  const Case cases[] = {
      {"GET 200 without configuration", "GET", std::nullopt, answer(200, "hello"), int64_t{42},
       {{"statusCode", 200}, {"response_time", 42}, {"bodyHash", sha256("hello")}, {"ms", 42}}, false},
      {"404 not accepted", "GET", std::nullopt, answer(404, "nope"), int64_t{42},
       {{"statusCode", 404}, {"response_time", 42}, {"ms", -1},
        {"error", "The response from the server did not satisfy the given status codes. 404"}}, true},
      {"404 accepted by configuration", "GET", R"({"statusCodes":[404]})", answer(404, "nope"), int64_t{7},
       {{"statusCode", 404}, {"response_time", 7}, {"bodyHash", sha256("nope")}, {"ms", 7}}, false},
      {"200 no longer accepted", "GET", R"({"statusCodes":[201,204]})", answer(200, "x"), int64_t{7},
       {{"statusCode", 200}, {"response_time", 7}, {"ms", -1},
        {"error", "The response from the server did not satisfy the given status codes. 200"}}, true},
      {"HEAD ignores the expression", "HEAD", R"({"regex":"(unclosed"})", answer(200, "body"), int64_t{5},
       {{"statusCode", 200}, {"response_time", 5}, {"ms", 5}}, false},
      {"204 with no body", "OPTIONS", R"({"statusCodes":[204]})", answer(204, ""), int64_t{5},
       {{"statusCode", 204}, {"response_time", 5}, {"ms", 5}}, false},
      {"empty match on an empty body", "GET", R"({"regex":"^"})", answer(200, ""), int64_t{5},
       {{"statusCode", 200}, {"response_time", 5}, {"matches", {""}}, {"ms", 5}}, false},
      {"all matches", "GET", R"({"REGEX":"\\d+"})", answer(200, "a1b22c333"), int64_t{5},
       {{"statusCode", 200}, {"response_time", 5}, {"bodyHash", sha256("a1b22c333")},
        {"matches", {"1", "22", "333"}}, {"ms", 5}}, false},
      {"no match", "GET", R"({"regex":"xyz"})", answer(200, "abc"), int64_t{5},
       {{"statusCode", 200}, {"response_time", 5}, {"bodyHash", sha256("abc")}, {"ms", -1},
        {"error", "No matches for given regex in response body: No matches for given regex in response body"}}, true},
      {"zero milliseconds", "GET", std::nullopt, answer(200, "x"), int64_t{0},
       {{"statusCode", 200}, {"response_time", 0}, {"bodyHash", sha256("x")}, {"ms", 1}}, false},
      {"transport error", "GET", std::nullopt,
       [](const Request&) -> types::Result<Response> { return Error::New("Get \"u\": Could not resolve host"); },
       int64_t{5}, {{"ms", -1}, {"error", "Get \"u\": Could not resolve host"}}, true},
      {"body read error", "GET", std::nullopt,
       [](const Request&) -> types::Result<Response> {
         // A partial body plus body_error stands for a read that stopped part way. The failure
         // must win over the status 200.
         Response r = reply(200, "partial");
         r.body_error = Error::New("Get \"u\": response body exceeds the limit of 7 bytes");
         return r;
       },
       int64_t{5}, {{"statusCode", 200}, {"ms", -1}, {"error", "Get \"u\": response body exceeds the limit of 7 bytes"}},
       true},
      {"timer error", "GET", std::nullopt, answer(200, "x"), Error::New("Must call Start() on timer before calling End()"),
       {{"statusCode", 200}, {"ms", -1}, {"error", "Must call Start() on timer before calling End()"}}, true},
  };
  // Each case builds a new tester, so no state crosses cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementResult got = runWith(c.method, job(url, c.config), c.fn, c.ms);
    ASSERT_TRUE(got.data.has_value());
    EXPECT_EQ(*got.data, c.want) << got.data->dump();
    // The returned error is set exactly when the case expects failure, and its text must equal the
    // map's "error" entry.
    EXPECT_EQ(static_cast<bool>(got.error), c.error);
    if (got.error) {
      EXPECT_EQ(got.error.Text(), (*got.data)["error"].get<std::string>());
    }
  }
}

// The expression "(a" cannot compile. Only the prefix of the error is checked, because the rest is
// RE2's own parse message. The size check below ensures that message is not empty.
TEST(HTTPTesterTest, ExpressionThatDoesNotCompile) {
  MeasurementResult got = runWith("GET", job("http://h/", R"({"regex":"(a"})"),
                                  [](const Request&) -> types::Result<Response> { return reply(200, "a"); });
  ASSERT_TRUE(got.data);
  const std::string prefix = "No matches for given regex in response body: Error parsing regex: ";
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ((*got.data)["error"].get<std::string>().rfind(prefix, 0), 0u) << *got.data;
  EXPECT_GT((*got.data)["error"].get<std::string>().size(), prefix.size());
  EXPECT_EQ((*got.data)["ms"], -1);
}

// Each configuration fails to decode in its own way: malformed JSON, a string status code, a
// fractional code, a non-string header value, a non-string regex, and a top-level array.
TEST(HTTPTesterTest, ConfigurationThatDoesNotDecodeReturnsNoMap) {
  for (const char* config : {"{not json", R"({"statusCodes":["200"]})", R"({"statusCodes":[200.5]})",
                             R"({"headers":{"a":1}})", R"({"regex":7})", R"([1,2])"}) {
    SCOPED_TRACE(config);
    // GET and POST are both run because the body verbs take their own path before the shared call.
    for (const char* method : {"GET", "POST"}) {
      auto seen = std::make_shared<std::vector<Request>>();
      MeasurementResult got = runWith(method, job("http://h/", config),
                                      [](const Request&) -> types::Result<Response> { return reply(200, ""); },
                                      int64_t{1}, seen);
      EXPECT_FALSE(got.data.has_value());
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error.Text().rfind("Unable to parse Job Configuration: ", 0), 0u) << got.error.Text();
      // A configuration that does not decode must stop before any request is sent.
      EXPECT_TRUE(seen->empty());
    }
  }
}

TEST(HTTPTesterTest, BuildsTheRequestFromTheConfiguration) {
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> config;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // A "null" configuration acts like none. A string body is sent as JSON text, so it keeps its
  // quotes, and an object keeps its number text ("2.50"). GET drops a configured body. Header
  // names are canonicalized, Content-Length and Host are left out, and an empty User-Agent gets
  // the default.
  const Case cases[] = {
      {"no configuration", "GET", std::nullopt, std::nullopt, {{"User-Agent", kDefaultUserAgent}}},
      {"null configuration", "DELETE", "null", std::nullopt, {{"User-Agent", kDefaultUserAgent}}},
      {"string body keeps its quotes", "POST", R"({"body":"ping"})", "\"ping\"", {{"User-Agent", kDefaultUserAgent}}},
      {"object body as its text", "PUT", R"({"Body":{"a":[1,2.50,"x"],"b":null}})", R"({"a":[1,2.50,"x"],"b":null})",
       {{"User-Agent", kDefaultUserAgent}}},
      {"number body", "PATCH", R"({"body":42})", "42", {{"User-Agent", kDefaultUserAgent}}},
      {"body on a verb without one", "GET", R"({"body":"x"})", std::nullopt, {{"User-Agent", kDefaultUserAgent}}},
      {"configured user agent, canonical names", "POST",
       R"({"headers":{"user-agent":"probe/1","x-custom-HEADER":"v","content-length":"99","host":"evil"}})",
       std::nullopt, {{"X-Custom-Header", "v"}, {"User-Agent", "probe/1"}}},
      {"empty user agent gets the default", "GET", R"({"headers":{"User-Agent":""}})", std::nullopt,
       {{"User-Agent", kDefaultUserAgent}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<std::vector<Request>>();
    // The endpoint holds a space, which must reach the service percent-encoded as %20.
    MeasurementResult got = runWith(c.method, job("http://h/x y", c.config),
                                    [](const Request&) -> types::Result<Response> { return reply(200, "ok"); },
                                    int64_t{3}, seen);
    ASSERT_FALSE(got.error) << got.error.Text();
    ASSERT_EQ(seen->size(), 1u);
    const Request& r = seen->front();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, "http://h/x%20y");
    EXPECT_EQ(r.body, c.body);
    // Sorting copies of both lists makes the check ignore header order.
    auto sorted = [](auto v) { std::sort(v.begin(), v.end()); return v; };
    EXPECT_EQ(sorted(r.headers), sorted(c.headers));
  }
}

TEST(HTTPTesterTest, ConfigurationWithoutMembersTakesDefaults) {
  // LogCapture records log lines while it is alive, so only this test's debug messages are
  // checked.
  testsupport::LogCapture logs;
  MeasurementResult got = runWith("GET", job("http://h/"),
                                  [](const Request&) -> types::Result<Response> { return reply(200, ""); });
  ASSERT_FALSE(got.error);
  EXPECT_TRUE(logs.Has(log::Level::kDebug, "No config specified for job, go ahead with defaults")) << logs.Text();
  EXPECT_TRUE(logs.Has(log::Level::kDebug, "No Regex specified for test")) << logs.Text();
}

TEST(HTTPTesterTest, FindAllMatchesFollowsLeftmostFirstNonOverlappingRules) {
  struct Case { const char* re; std::string text; std::vector<std::string> want; };
  const Case cases[] = {
      {"a*", "baaab", {"", "aaa", ""}},        // no empty match right after "aaa"
      {"", "\xC3\xA9", {"", ""}},              // steps over a two-byte character at once
      {"", "\xFF" "a", {"", "", ""}},          // an invalid byte is one step
      {"a|ab", "abab", {"a", "a"}},            // leftmost-first, not longest
      {"\\bx", "xx x", {"x", "x"}},            // context before the start position counts
      {"^a", "aaa", {"a"}},
      {"(?m)^\\w+", "one\ntwo", {"one", "two"}},
      {"z", "abc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.re);
    // Each pattern must compile, so a failure here points at the table and not at FindAllMatches.
    RE2 re(c.re);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(FindAllMatches(re, c.text), c.want);
  }
}

TEST(HTTPTesterTest, CanonicalHeaderKeys) {
  struct Case { const char* in; const char* want; };
  // A name with a space, or with a non-ASCII byte such as "Ä", is not made of token characters, so
  // it is left unchanged. An underscore does not start a new word ("x_y" -> "X_y"), and an empty
  // word between two dashes stays empty.
  const Case cases[] = {
      {"content-type", "Content-Type"}, {"X-CUSTOM-header", "X-Custom-Header"}, {"a--b", "A--B"},
      {"user agent", "user agent"},     {"x_y", "X_y"},                         {"ÄB", "ÄB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

// On the wire, through the real HTTP service and client.
struct WireTest : ::testing::Test {
  // One client per fixture instance, so each test gets a pool with no connections left over from
  // another test.
  httpclient::Client fresh_client;
  // Request targets pick the reply. /redirect moves to /final, /loop redirects to itself without
  // end, /big generates 5000 bytes, and any other target echoes its own path in a 200 body.
  ScriptedHttpServer server{[](const ServedRequest& r) {
    if (r.target == "/redirect") return ScriptedReply::Redirect(302, "/final");
    if (r.target == "/loop") return ScriptedReply::Redirect(302, "/loop");
    if (r.target == "/big") {
      ScriptedReply big;
      big.generated_bytes = 5000;
      return big;
    }
    return ScriptedReply::Text(200, "final body " + r.target);
  }};

  // By default the cap is the service's maximum body size and the policy is Local, which allows
  // loopback. The timer always reads 9 ms, so "ms" is 9 on success.
  MeasurementResult run(const std::string& method, const Job& j, size_t cap = services::HTTPService::kMaxBodyBytes,
                        netguard::Policy policy = netguard::Policy::Local()) {
    // A refusing policy gets a client of its own: a connection pooled by an
    // earlier case would never reach the guard again.
    httpclient::Client& client = policy.allows_loopback() ? httpclient::DefaultClient() : fresh_client;
    HTTPTester tester(std::make_unique<services::HTTPService>(client, policy, cap),
                      std::make_unique<FakeTimer>(int64_t{9}));
    if (method == "POST") return tester.Post(j);
    if (method == "HEAD") return tester.Head(j);
    return tester.Get(j);
  }
};

// The object body must go out as its exact JSON text. That text is 21 bytes, hence the
// Content-Length of 21.
TEST_F(WireTest, SendsTheBodyByteForByteWithTheConfiguredHeaders) {
  MeasurementResult got =
      run("POST", job(server.BaseUrl() + "/echo",
                      R"({"body":{"k":"v","n":[1,2.0]},"headers":{"x-trace":"abc","content-type":"application/json"}})"));
  ASSERT_FALSE(got.error) << got.error.Text();
  std::vector<ServedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"k":"v","n":[1,2.0]})");
  EXPECT_EQ(seen[0].Header("Content-Length").value_or(""), "21");
  EXPECT_EQ(seen[0].Header("X-Trace").value_or(""), "abc");
  EXPECT_EQ(seen[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent").value_or(""), kDefaultUserAgent);
  // The default User-Agent appears exactly once, so a configured header list does not add a second
  // one.
  EXPECT_EQ(seen[0].HeaderCount("User-Agent"), 1u);
  // Searching the raw head shows the header went out under its canonical name with its value
  // unchanged.
  EXPECT_NE(seen[0].head.find("\r\nX-Trace: abc\r\n"), std::string::npos) << seen[0].head;

  // A second POST with a string body on the same fixture. No Content-Type is added when none was
  // configured.
  got = run("POST", job(server.BaseUrl() + "/plain", R"({"body":"ping"})"));
  ASSERT_FALSE(got.error) << got.error.Text();
  seen = server.Requests();
  EXPECT_EQ(seen.back().body, "\"ping\"");
  EXPECT_FALSE(seen.back().Header("Content-Type").has_value());
}

TEST_F(WireTest, OutcomesOverTheWire) {
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    size_t cap;
    netguard::Policy policy;
    std::optional<int> status;
    std::string error;  // part of the error text; empty: success
  };
  const std::string base = server.BaseUrl();
  const Case cases[] = {
      {"redirect followed", "GET", base + "/redirect", services::HTTPService::kMaxBodyBytes, netguard::Policy::Local(),
       200, ""},
      {"HEAD", "HEAD", base + "/x", services::HTTPService::kMaxBodyBytes, netguard::Policy::Local(), 200, ""},
      {"redirect loop", "GET", base + "/loop", services::HTTPService::kMaxBodyBytes, netguard::Policy::Local(),
       std::nullopt, "stopped after 10 redirects"},
      {"body over the cap", "GET", base + "/big", 1000, netguard::Policy::Local(), 200,
       "response body exceeds the limit of 1000 bytes"},
      {"no scheme", "GET", base.substr(7) + "/x", services::HTTPService::kMaxBodyBytes, netguard::Policy::Local(),
       std::nullopt, "first path segment in URL cannot contain colon"},
      {"other scheme", "GET", "ftp://127.0.0.1/x", services::HTTPService::kMaxBodyBytes, netguard::Policy::Local(),
       std::nullopt, "unsupported protocol scheme \"ftp\""},
      {"refused destination", "GET", base + "/x", services::HTTPService::kMaxBodyBytes, netguard::Policy::Production(),
       std::nullopt, "Connection to 127.0.0.1 refused: loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementResult got = run(c.method, job(c.url), c.cap, c.policy);
    ASSERT_TRUE(got.data);
    const nlohmann::json& data = *got.data;
    if (c.status) {
      EXPECT_EQ(data.value("statusCode", 0), *c.status) << data;
    } else {
      EXPECT_FALSE(data.contains("statusCode")) << data;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << got.error.Text();
      EXPECT_EQ(data["ms"], 9);
      // On success, every method except HEAD hashes the body.
      EXPECT_EQ(data.contains("bodyHash"), c.method != "HEAD") << data;
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_NE(got.error.Text().find(c.error), std::string::npos) << got.error.Text();
      EXPECT_EQ(data["ms"], -1);
      // On every failure here "ms" is -1 and no response_time is written.
      EXPECT_FALSE(data.contains("response_time")) << data;
    }
  }
  // The redirect's body is the final page's.
  MeasurementResult got = run("GET", job(base + "/redirect"));
  EXPECT_EQ((*got.data)["bodyHash"], sha256("final body /final"));
}

}  // namespace
}  // namespace pylonex::tests::httpverbs
