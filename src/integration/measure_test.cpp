// The built agent runs the HTTP, HLS and load-time measurements that the
// sandbox's job server sends, against the sandbox's own targets, and sends
// the results back on the job channel.

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/process.h"
#include "testsupport/sandbox.h"

namespace pylonex {
namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;
using testsupport::Sandbox;
using testsupport::TempDir;
using testsupport::WaitUntil;

// SetUp starts a sandbox and the agent, then waits up to 60 s until the job server reports an
// authenticated connection, so each test begins with the job channel ready.
class MeasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<Sandbox>(SANDBOX_DIR, SANDBOX_HTTP_PORT, SANDBOX_JOB_PORT);
    ProcessOptions options;
    options.args = {AGENT_BINARY, "--email", "demo@pylonex.test", "--password", "demo-password"};
    options.env["HOME"] = home_.path();
    options.env["XDG_CONFIG_HOME"] = config_.path();
    agent_ = std::make_unique<BackgroundProcess>(options);
    ASSERT_TRUE(WaitUntil([this] { return !State().at("authenticated").empty(); }, 60s))
        << agent_->Err() << sandbox_->Log();
  }
  void TearDown() override {
    agent_.reset();
    sandbox_.reset();
  }

  // parse throws on a malformed answer, which ends the calling test with an exception.
  nlohmann::json State() const { return nlohmann::json::parse(sandbox_->Control("jobs", R"({"op":"state"})")); }

  void Send(const nlohmann::json& job) const {
    sandbox_->Control("jobs", nlohmann::json{{"op", "job"}, {"job", job}}.dump());
  }

  // The "data" of every result received so far, by job id.
  std::map<std::string, nlohmann::json> Results() const {
    std::map<std::string, nlohmann::json> out;
    const nlohmann::json state = State();
    for (const nlohmann::json& r : state.at("results")) {
      const nlohmann::json& payload = r.at("payload");
      // A later result for the same job id replaces an earlier one.
      out[payload.at("job").at("id").get<std::string>()] = payload.at("data");
    }
    return out;
  }

  std::string Base() const { return "http://localhost:" + std::to_string(SANDBOX_HTTP_PORT); }

  TempDir home_;
  TempDir config_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<BackgroundProcess> agent_;
};

nlohmann::json job(const std::string& id, const std::string& type, const std::string& endpoint,
                   nlohmann::json configuration = nullptr) {
  // Frequency is fixed at 60; the configuration key is left out entirely when none is given, which
  // differs from sending null.
  nlohmann::json j = {{"id", id}, {"endpoint", endpoint}, {"type", type}, {"frequency", 60}};
  if (!configuration.is_null()) j["configuration"] = configuration;
  return j;
}

TEST_F(MeasureTest, RunsTheMeasurementsAndReportsTheirResults) {
  const std::string base = Base();
  Send(job("get", "http_get", base + "/targets/status/200", {{"regex", "o+"}}));
  // The echo target returns the request, and the regex picks out the JSON "body" string together
  // with its escaped quotes.
  Send(job("post", "http_post", base + "/targets/echo",
           {{"body", {{"hello", "world"}}}, {"regex", R"("body":"(?:[^"\\]|\\.)*")"}}));
  // HEAD gets no body, so the regex has nothing to run on.
  Send(job("head", "http_head", base + "/targets/status/200", {{"regex", "x"}}));
  // Listing 404 as an accepted status turns that response into a success.
  Send(job("delete404", "http_delete", base + "/targets/status/404", {{"statusCodes", {404}}}));
  // Without statusCodes a 404 counts as a failure, checked below.
  Send(job("get404", "http_get", base + "/targets/status/404"));
  // statusCodes given as a string instead of a list makes the configuration fail to decode.
  Send(job("badconfig", "http_get", base + "/targets/status/200", {{"statusCodes", "200"}}));
  // returnStream false keeps the segment's contents out of the result.
  Send(job("hls", "hls", base + "/hls/demo.m3u8", {{"returnStream", false}}));
  Send(job("hls404", "hls", base + "/hls/missing-segment.m3u8"));
  Send(job("load", "load_time", base + "/targets/delay?ms=250"));
  Send(job("load404", "load_time", base + "/targets/status/404"));

  std::map<std::string, nlohmann::json> results;
  // Nine of the ten jobs are expected to answer, since badconfig never does.
  ASSERT_TRUE(WaitUntil([&] { return (results = Results()).size() >= 9; }, 60s)) << agent_->Err();

  const nlohmann::json& get = results.at("get");
  EXPECT_EQ(get.at("statusCode"), 200);
  EXPECT_EQ(get.at("matches"), nlohmann::json::array({"o", "o", "o"})) << get;  // "hello from the sandbox"
  // ms equals response_time, except that a response_time of 0 shows up as 1 in ms.
  EXPECT_EQ(get.at("ms"), get.at("response_time").get<int64_t>() == 0 ? 1 : get.at("response_time").get<int64_t>());
  // The body hash is checked only for its length of 64 characters.
  EXPECT_EQ(get.at("bodyHash").get<std::string>().size(), 64u);

  // The request body went out byte for byte: the echo shows it.
  const nlohmann::json& post = results.at("post");
  EXPECT_EQ(post.at("matches"), nlohmann::json::array({R"("body":"{\"hello\":\"world\"}")"})) << post;

  const nlohmann::json& head = results.at("head");
  EXPECT_EQ(head.at("statusCode"), 200);
  EXPECT_FALSE(head.contains("bodyHash") || head.contains("matches") || head.contains("error")) << head;

  EXPECT_EQ(results.at("delete404").at("statusCode"), 404);
  EXPECT_FALSE(results.at("delete404").contains("error"));

  const nlohmann::json& get404 = results.at("get404");
  // ms of -1 marks a failed measurement.
  EXPECT_EQ(get404.at("ms"), -1);
  EXPECT_EQ(get404.at("error"), "The response from the server did not satisfy the given status codes. 404");

  // Loopback is fast: the best variant plays at least in real time.
  const nlohmann::json& hls = results.at("hls");
  EXPECT_FALSE(hls.contains("error")) << hls;
  // Resolution, bandwidth, size and duration belong to the chosen variant and the segment it
  // downloaded, whose URL is given in file.
  EXPECT_EQ(hls.at("resolution"), "1920x1080");
  EXPECT_EQ(hls.at("bandwidth"), 3000000);
  EXPECT_EQ(hls.at("size"), 1048576);
  EXPECT_EQ(hls.at("duration"), 4000);
  EXPECT_EQ(hls.at("file"), base + "/hls/v/high/seg-2.ts");
  // body stays empty because returnStream was false.
  EXPECT_EQ(hls.at("body"), "");
  EXPECT_GE(hls.at("ratio").get<double>(), 1.0);

  const nlohmann::json& hls404 = results.at("hls404");
  EXPECT_EQ(hls404.at("ms"), -1);
  // The error text is a one-entry list with a tab and bullet and trailing blank lines, and names
  // the segment URL rather than the playlist.
  EXPECT_EQ(hls404.at("error"), "1 error occurred:\n\t* Received HTTP 404 for " + base +
                                    "/hls/segment?status=404\n\n\n");
  // A failed segment counts zero bytes.
  EXPECT_EQ(hls404.at("size"), 0);

  // The target delays its answer by 250 ms, so the load time cannot be shorter.
  EXPECT_GE(results.at("load").at("ms").get<int64_t>(), 250);
  // The whole data object is compared, so a failed load reports nothing but ms and error.
  EXPECT_EQ(results.at("load404"),
            (nlohmann::json{{"ms", -1}, {"error", "Failed to connect to server status code did not indicate success. 404"}}));

  // A configuration that does not decode is answered with nothing at all.
  std::this_thread::sleep_for(500ms);
  // The half-second wait after the other nine results gives a late badconfig answer time to show.
  EXPECT_EQ(Results().count("badconfig"), 0u);
}

}  // namespace
}  // namespace pylonex
