/*
 * Runs LoadTest against a ScriptedHttpServer on loopback. The cases cover timing across redirects,
 * truncation of the milliseconds, failure maps and a very large discarded body. The Local policy
 * allows loopback. The Production policy is used with a client of its own so that its guard really
 * runs.
 */
#include "tests/load/load.h"

#include <memory>

#include <gtest/gtest.h>

#include "testsupport/scripted_server.h"

namespace pylonex::tests::load {
namespace {

using std::chrono::milliseconds;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ServedRequest;

types::Job job(std::string endpoint) {
  types::Job j;
  j.Endpoint = std::move(endpoint);
  // Configuration text that is not valid JSON; the tests pass only because LoadTest never reads
  // it.
  j.Configuration = "{this is not read";
  return j;
}

LoadSettings local() {
  LoadSettings s;
  s.policy = netguard::Policy::Local();
  return s;
}

struct LoadTestTest : ::testing::Test {
  // Each target changes the default 200 page. /slow waits 250 ms, /hop redirects to /slow, a few
  // targets get bare status codes, and /huge generates 80 MiB.
  ScriptedHttpServer server{[](const ServedRequest& r) {
    ScriptedReply reply = ScriptedReply::Text(200, "<html>page</html>");
    if (r.target == "/slow") reply.delay = milliseconds(250);
    if (r.target == "/hop") return ScriptedReply::Redirect(302, "/slow");
    if (r.target == "/404") reply.status = 404;
    if (r.target == "/304") reply.status = 304;
    if (r.target == "/300") reply.status = 300;
    if (r.target == "/299") reply.status = 299;
    if (r.target == "/huge") reply.generated_bytes = size_t{80} << 20;
    return reply;
  }};
};

TEST_F(LoadTestTest, TimesTheWholeLoadIncludingRedirects) {
  for (const char* path : {"/slow", "/hop"}) {
    SCOPED_TRACE(path);
    types::MeasurementResult got = LoadTest(job(server.BaseUrl() + path), local());
    ASSERT_FALSE(got.error) << got.error.Text();
    ASSERT_TRUE(got.data);
    // The success map holds only "ms".
    EXPECT_EQ(got.data->size(), 1u) << *got.data;
    EXPECT_GE((*got.data)["ms"].get<int64_t>(), 250);
  }
  std::vector<ServedRequest> seen = server.Requests();
  // Three requests reach the server: /slow, then /hop and the /slow it redirects to.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("User-Agent").value_or(""),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/51.0.2704.103 "
            "Safari/537.36 Pylonex Node");
}

TEST_F(LoadTestTest, MillisecondsAreTruncatedAndZeroIsReportedAsMinusOne) {
  struct Case { std::chrono::nanoseconds elapsed; int64_t ms; };
  const Case cases[] = {{std::chrono::nanoseconds(999'999), -1},
                        {std::chrono::nanoseconds(1'999'999), 1},
                        {std::chrono::nanoseconds(250'000'000), 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    LoadSettings s = local();
    auto readings = std::make_shared<int>(0);
    // The first clock reading is the epoch and every later one is the epoch plus the elapsed time,
    // so the measured time is exactly c.elapsed. For example, 999,999 ns truncates to 0 ms and is
    // reported as -1.
    s.clock = [readings, c] {
      return std::chrono::steady_clock::time_point{} + ((*readings)++ == 0 ? std::chrono::nanoseconds(0) : c.elapsed);
    };
    types::MeasurementResult got = LoadTest(job(server.BaseUrl() + "/fast"), s);
    ASSERT_FALSE(got.error) << got.error.Text();
    EXPECT_EQ(*got.data, (nlohmann::json{{"ms", c.ms}}));
  }
}

TEST_F(LoadTestTest, FailuresReportMinusOneAndTheText) {
  struct Case { std::string url; std::string error; LoadSettings settings; };
  const std::string base = server.BaseUrl();
  // A client of its own: a pooled connection to the server, opened by the
  // cases before, would never reach the guard again.
  httpclient::Client fresh;
  LoadSettings production;
  production.client = &fresh;
  production.policy = netguard::Policy::Production();
  // 304 and 300 fail like 404, because only 200-299 counts. A URL without a scheme fails with an
  // empty scheme name. 299 passes below as the top of the accepted range.
  const Case cases[] = {
      {base + "/404", "Failed to connect to server status code did not indicate success. 404", local()},
      {base + "/304", "Failed to connect to server status code did not indicate success. 304", local()},
      {base + "/300", "Failed to connect to server status code did not indicate success. 300", local()},
      {"localhost/x", "Get \"localhost/x\": unsupported protocol scheme \"\"", local()},
      {base + "/x", "Get \"" + base + "/x\": Connection to 127.0.0.1 refused: loopback address", production},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    types::MeasurementResult got = LoadTest(job(c.url), c.settings);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error.Text(), c.error);
    EXPECT_EQ(*got.data, (nlohmann::json{{"ms", -1}, {"error", c.error}}));
  }
  types::MeasurementResult ok = LoadTest(job(base + "/299"), local());
  EXPECT_FALSE(ok.error) << ok.error.Text();
}

// 80 MiB is larger than any body cap, yet the load succeeds because the body is discarded as it is
// read.
TEST_F(LoadTestTest, ABodyLargerThanAnyCapIsReadAndDiscarded) {
  types::MeasurementResult got = LoadTest(job(server.BaseUrl() + "/huge"), local());
  ASSERT_FALSE(got.error) << got.error.Text();
  EXPECT_FALSE(got.data->contains("error"));
}

}  // namespace
}  // namespace pylonex::tests::load
