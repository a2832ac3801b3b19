/*
 * Tests HLSTester with a fake HLS service and timer: the full key set on success, the error-list
 * text and -1 ms on failure, and rejection of undecodable configuration. It also covers the
 * encoding of an infinite ratio and one run against the real HLS service over a loopback server.
 */
#include "tests/hls/hls.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "services/HLSService.h"
#include "testsupport/scripted_server.h"
#include "types/json.h"
#include "utils/utils.h"

namespace pylonex::tests::hls {
namespace {

using types::Error;
using types::HLSResponse;
using types::HLSResult;
using types::Job;
using types::MeasurementResult;

// Returns the given elapsed time or error from End; Start does nothing, so no real time is
// measured.
class FakeTimer : public interfaces::ITimerService {
 public:
  explicit FakeTimer(types::Result<int64_t> end) : end_(std::move(end)) {}
  void Start() override {}
  types::Result<int64_t> End() override { return end_; }

 private:
  types::Result<int64_t> end_;
};

class FakeHLS : public interfaces::IHLSService {
 public:
  // `asked`, when given, receives the URL the tester passed, letting a test check that the job's
  // endpoint is used.
  explicit FakeHLS(HLSResult result, std::string* asked = nullptr) : result_(std::move(result)), asked_(asked) {}
  HLSResult HLS(const std::string& url) override {
    if (asked_) *asked_ = url;
    return result_;
  }

 private:
  HLSResult result_;
  std::string* asked_;
};

HLSResponse sample() {
  HLSResponse r;
  r.File = "http://cdn.test/b/seg.ts";
  r.Duration = 4000;
  r.Size = 1048576;
  r.Time = 1250;
  r.Resolution = "1280x720";
  // Above the 32-bit signed range, so any narrowing on the way into the map would show.
  r.Bandwidth = 4000000000u;
  // The expected map repeats this exact expression, so the two doubles compare equal.
  r.Speed = 1048576 / (1250 + 0.0000000001) * 1000;
  r.Ratio = 3.2;
  r.Body = "AAEC";
  return r;
}

Job job(std::optional<std::string> configuration) {
  Job j;
  j.Endpoint = "http://cdn.test/master.m3u8";
  j.Configuration = std::move(configuration);
  return j;
}

MeasurementResult run(HLSResult result, std::optional<std::string> configuration,
                      types::Result<int64_t> ms = int64_t{1300}, std::string* asked = nullptr) {
  HLSTester tester(std::make_unique<FakeHLS>(std::move(result), asked), std::make_unique<FakeTimer>(std::move(ms)));
  return tester.HLS(job(std::move(configuration)));
}

TEST(HLSTesterTest, WritesEveryKeyFromTheServiceResult) {
  struct Case { std::optional<std::string> config; std::string body; };
  // The body appears only in the last case, where the key is spelled in capitals beside an unknown
  // key; "null" keeps the defaults just like no configuration.
  const Case cases[] = {
      {std::nullopt, ""},
      {"null", ""},
      {R"({"returnStream":false})", ""},
      {R"({"RETURNSTREAM":true,"other":1})", "AAEC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.value_or("(none)"));
    std::string asked;
    MeasurementResult got = run(HLSResult{sample(), Error()}, c.config, int64_t{1300}, &asked);
    ASSERT_FALSE(got.error) << got.error.Text();
    EXPECT_EQ(asked, "http://cdn.test/master.m3u8");
    const nlohmann::json want = {
        {"file", "http://cdn.test/b/seg.ts"},
        {"duration", 4000},
        {"size", 1048576},
        {"time", 1250},
        {"resolution", "1280x720"},
        {"bandwidth", 4000000000u},
        {"speed", 1048576 / (1250 + 0.0000000001) * 1000},
        {"ratio", 3.2},
        {"body", c.body},
        {"ms", 1300},
    };
    EXPECT_EQ(*got.data, want);
  }
}

TEST(HLSTesterTest, FailuresCarryTheErrorListAndEmptyValues) {
  const Error not_found = Error::New("Received HTTP 404 for http://cdn.test/b/seg.ts\n");
  const Error timer = Error::New("Must call Start() on timer before calling End()");
  struct Case { std::string name; Error service; types::Result<int64_t> ms; std::string text; };
  // Even the 12 ms from a working timer is replaced by -1 once the service fails.
  const Case cases[] = {
      {"segment 404", not_found, int64_t{12},
       "1 error occurred:\n\t* Received HTTP 404 for http://cdn.test/b/seg.ts\n\n\n"},
      {"timer and service", not_found, timer,
       "2 errors occurred:\n\t* Must call Start() on timer before calling End()\n"
       "\t* Received HTTP 404 for http://cdn.test/b/seg.ts\n\n\n"},
      {"timer alone", Error(), timer, "1 error occurred:\n\t* Must call Start() on timer before calling End()\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing service comes with an empty response, so its fields must come out as empty values;
    // with a working service the sample fills them.
    HLSResult result{c.service ? HLSResponse{} : sample(), c.service};
    MeasurementResult got = run(result, std::nullopt, c.ms);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error.Text(), c.text);
    ASSERT_TRUE(got.data);
    EXPECT_EQ((*got.data)["error"], c.text);
    EXPECT_EQ((*got.data)["ms"], -1);
    if (c.service) {
      EXPECT_EQ((*got.data)["file"], "");
      EXPECT_EQ((*got.data)["bandwidth"], 0);
      EXPECT_EQ((*got.data)["ratio"], 0.0);
      EXPECT_EQ((*got.data)["body"], "");
    }
  }
}

// Bad JSON, a string where a boolean belongs, and an array instead of an object each stop the run
// before the timer starts, with no map returned.
TEST(HLSTesterTest, ConfigurationThatDoesNotDecodeReturnsNoMap) {
  for (const char* config : {"{", R"({"returnStream":"yes"})", "[true]"}) {
    SCOPED_TRACE(config);
    MeasurementResult got = run(HLSResult{sample(), Error()}, config);
    EXPECT_FALSE(got.data);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error.Text().rfind("Unable to parse Job Configuration: ", 0), 0u) << got.error.Text();
  }
}

TEST(HLSTesterTest, AnInfiniteRatioIsWrittenAsTheLargestFiniteNumber) {
  HLSResponse r = sample();
  r.Time = 0;
  r.Ratio = std::numeric_limits<double>::infinity();
  r.Speed = 1048576 / (0 + 0.0000000001) * 1000;
  MeasurementResult got = run(HLSResult{r, Error()}, std::nullopt);
  ASSERT_FALSE(got.error);
  EXPECT_EQ((*got.data)["ratio"].get<double>(), std::numeric_limits<double>::max());
  const std::string wire = types::DumpJson(*got.data);
  // The encoder writes the largest finite double in exponent form, so the result stays valid JSON.
  EXPECT_NE(wire.find("\"ratio\":1.7976931348623157e+308"), std::string::npos) << wire;
  EXPECT_EQ(EncodableRatio(std::nan("")), 0);
}

TEST(HLSTesterTest, EndToEndOverLoopbackWithTheRealService) {
  // Serves a master playlist with one variant, that variant's media playlist with one 2-second
  // segment, and a 4-byte segment; any other path gets 404.
  testsupport::ScriptedHttpServer server([](const testsupport::ServedRequest& r) {
    if (r.target == "/master.m3u8") {
      return testsupport::ScriptedReply::Text(
          200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nv/media.m3u8\n");
    }
    if (r.target == "/v/media.m3u8") {
      return testsupport::ScriptedReply::Text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg-1.ts\n");
    }
    if (r.target == "/v/seg-1.ts") return testsupport::ScriptedReply::Text(200, std::string("\x00\x01\x02\xFF", 4));
    return testsupport::ScriptedReply::Text(404, "");
  });
  services::HLSSettings settings;
  settings.policy = netguard::Policy::Local();
  // The real service walks the playlists and only the time is faked, which is why "ms" is exactly
  // 5.
  HLSTester tester(std::make_unique<services::HLSService>(settings), std::make_unique<FakeTimer>(int64_t{5}));
  Job j;
  j.Endpoint = server.BaseUrl() + "/master.m3u8";
  j.Configuration = R"({"returnStream":true})";
  MeasurementResult got = tester.HLS(j);
  ASSERT_FALSE(got.error) << got.error.Text();
  const nlohmann::json& d = *got.data;
  EXPECT_EQ(d["file"], server.BaseUrl() + "/v/seg-1.ts");
  EXPECT_EQ(d["resolution"], "640x360");
  // Resolution and bandwidth come from the variant line of the master playlist, and duration 2000
  // from the 2.0-second segment entry.
  EXPECT_EQ(d["bandwidth"], 800000);
  EXPECT_EQ(d["duration"], 2000);
  EXPECT_EQ(d["size"], 4);
  // The body is the Base64 of the four segment bytes, returned because "returnStream" is true.
  EXPECT_EQ(d["body"], "AAEC/w==");
  EXPECT_EQ(d["ms"], 5);
}

}  // namespace
}  // namespace pylonex::tests::hls
