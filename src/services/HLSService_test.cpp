/*
 * Exercises HLSService end to end against a scripted local HTTP server. A Routes table answers
 * each request target, and a stepping clock fixes the measured download times, so Speed, Ratio and
 * the variant choice are exact. The tests cover the last-segment figures, duration fallbacks, the
 * walk through master playlists, URI resolution, the all-empty response of each failure, the size,
 * depth and time limits, and the destination guard. Most services use localSettings, so loopback
 * connections pass unless a test sets another policy.
 */
#include "services/HLSService.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/scripted_server.h"
#include "utils/utils.h"

namespace pylonex::services {
namespace {

using std::chrono::milliseconds;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ServedRequest;

// Routes by exact target; anything else is a 404.
class Routes {
 public:
  // Adds or replaces the reply for one exact target; tests that loop over cases rebind the same
  // target, as the duration test does with /m.m3u8.
  void Add(std::string target, ScriptedReply reply) {
    // The same lock guards the lookup below, so the map is never read while it is being changed.
    std::scoped_lock lock(mu_);
    routes_[std::move(target)] = std::move(reply);
  }
  ScriptedReply operator()(const ServedRequest& r) {
    std::scoped_lock lock(mu_);
    auto it = routes_.find(r.target);
    // The unrouted 404 carries an HTML body, so a missing playlist fails in the decoder with "not
    // an M3U8 playlist", which the badvariant case relies on.
    if (it == routes_.end()) return ScriptedReply::Text(404, "<html>not found</html>");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, ScriptedReply> routes_;
};

// A reply of n generated bytes; the segment test compares the Base64 Body with
// testsupport::GeneratedBody of the same size.
ScriptedReply bytes(size_t n) {
  ScriptedReply r;
  r.generated_bytes = n;
  return r;
}

// A clock that advances by the given steps, one per reading.
std::function<std::chrono::steady_clock::time_point()> steppingClock(std::vector<int> steps_ms) {
  // The position and the current time live behind shared pointers, so every copy of the returned
  // function advances the same sequence; HLSSettings is copied into the service when it is passed
  // by value.
  auto state = std::make_shared<std::pair<std::vector<int>, size_t>>(std::move(steps_ms), 0);
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  return [state, t] {
    // Once the steps run out, the time stops moving: with {0, 1250} the readings are 0 and then
    // 1250 ms, and any later reading stays at 1250.
    if (state->second < state->first.size()) *t += milliseconds(state->first[state->second++]);
    return *t;
  };
}

HLSSettings localSettings() {
  HLSSettings s;
  // The local policy lets connections reach the scripted server on the loopback address, which the
  // production policy refuses (see the last test).
  s.policy = netguard::Policy::Local();
  return s;
}

struct Fixture : ::testing::Test {
  Routes routes;
  // routes is declared before server, so it is built before the server can call into it and
  // destroyed only after the server is gone.
  ScriptedHttpServer server{[this](const ServedRequest& r) { return routes(r); }};
  std::string Url(const std::string& path) const { return server.BaseUrl() + path; }
};

using HLSServiceTest = Fixture;

TEST_F(HLSServiceTest, MediaPlaylistDownloadsTheLastSegmentWithTheWorkedFigures) {
  routes.Add("/live/media.m3u8", ScriptedReply::Text(200,
                                                     "#EXTM3U\n#EXT-X-TARGETDURATION:6\n"
                                                     "#EXTINF:6.0,\nold.ts\n"
                                                     "#EXTINF:4.0,\nnew.ts\n"));
  routes.Add("/live/new.ts", bytes(1048576));
  HLSSettings settings = localSettings();
  // 1048576 bytes over the 1250 ms that the clock gives make Speed 838860.8, less a tiny amount
  // from the 1e-10 term, and Ratio 4000 / 1250 = 3.2.
  settings.clock = steppingClock({0, 1250});
  HLSService service(settings);

  types::HLSResult got = service.HLS(Url("/live/media.m3u8"));
  ASSERT_FALSE(got.error) << got.error.Text();
  const types::HLSResponse& r = got.response;
  EXPECT_EQ(r.File, Url("/live/new.ts"));
  // Duration comes from the last EXTINF, 4.0 s, not from the first one (6.0) or from the target
  // duration.
  EXPECT_EQ(r.Duration, 4000);
  EXPECT_EQ(r.Size, 1048576);
  EXPECT_EQ(r.Time, 1250);
  // A media playlist fetched directly has no variant, so Resolution and Bandwidth stay empty and
  // zero.
  EXPECT_EQ(r.Resolution, "");
  EXPECT_EQ(r.Bandwidth, 0u);
  EXPECT_EQ(r.Speed, 1048576 / (1250 + 0.0000000001) * 1000);
  // These bounds pin the result just below 838860.8, the effect of adding 1e-10 to the time.
  EXPECT_LT(r.Speed, 838860.8);
  EXPECT_GT(r.Speed, 838860.7999999);
  EXPECT_DOUBLE_EQ(r.Ratio, 3.2);
  EXPECT_EQ(r.Body, utils::Base64Encode(testsupport::GeneratedBody(1048576)));

  // Only the playlist and the last segment are fetched, with our User-Agent.
  std::vector<ServedRequest> requests = server.Requests();
  // Two requests, the playlist and new.ts; old.ts is never fetched.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/live/new.ts");
  for (const ServedRequest& req : requests) {
    EXPECT_EQ(req.Header("User-Agent").value_or(""), "pylonex-hls/0.0.1");
    // Counting the header catches a duplicate as well as a wrong value.
    EXPECT_EQ(req.HeaderCount("User-Agent"), 1u);
  }
}

TEST_F(HLSServiceTest, DurationFallsBackToTargetDurationAndIsTruncatedToMilliseconds) {
  struct Case { const char* playlist; int64_t duration; };
  // With no EXTINF, the target duration of 8 s gives 8000; 9.9999 s is 9999.9 ms, truncated to
  // 9999.
  const Case cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:8\nseg.ts\n", 8000},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXTINF:9.9999,\nseg.ts\n", 9999},
      {"#EXTM3U\n#EXTINF:2.5,\nseg.ts\n#EXTINF:0,\nlast.ts\n", 2500},  // a zero EXTINF keeps the last duration
  };
  routes.Add("/seg.ts", bytes(10));
  routes.Add("/last.ts", bytes(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playlist);
    routes.Add("/m.m3u8", ScriptedReply::Text(200, c.playlist));
    // A fresh service per case, so nothing carries over between playlists.
    HLSService service(localSettings());
    types::HLSResult got = service.HLS(Url("/m.m3u8"));
    ASSERT_FALSE(got.error) << got.error.Text();
    EXPECT_EQ(got.response.Duration, c.duration);
  }
}

TEST_F(HLSServiceTest, MasterPlaylistStopsAtTheFirstVariantFastEnough) {
  // Listed out of order: sorting by bandwidth tries A, then B; C is never fetched.
  routes.Add("/master.m3u8", ScriptedReply::Text(200,
                                                 "#EXTM3U\n"
                                                 "#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=320x180\nc/index.m3u8\n"
                                                 "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1920x1080\na/index.m3u8\n"
                                                 "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=1280x720\nb/index.m3u8\n"));
  for (const char* v : {"a", "b", "c"}) {
    routes.Add(std::string("/") + v + "/index.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:4.0,\nseg.ts\n"));
    routes.Add(std::string("/") + v + "/seg.ts", bytes(1000));
  }
  HLSSettings settings = localSettings();
  // Two readings per segment download. A takes 5000 ms for 4000 ms of media, a ratio of 0.8, which
  // is too slow. B takes 2000 ms, a ratio of 2.0, and the walk stops there, leaving the last two
  // steps unread.
  settings.clock = steppingClock({0, 5000, 0, 2000, 0, 1});  // A: ratio 0.8, B: 2.0
  HLSService service(settings);

  types::HLSResult got = service.HLS(Url("/master.m3u8"));
  ASSERT_FALSE(got.error) << got.error.Text();
  // The response carries B's segment together with B's attributes from the master playlist.
  EXPECT_EQ(got.response.File, Url("/b/seg.ts"));
  EXPECT_EQ(got.response.Resolution, "1280x720");
  EXPECT_EQ(got.response.Bandwidth, 1000000u);
  EXPECT_DOUBLE_EQ(got.response.Ratio, 2.0);
  // Each variant that is tried costs two requests: its media playlist and its segment.
  EXPECT_EQ(server.CountRequests("/a/"), 2u);
  EXPECT_EQ(server.CountRequests("/b/"), 2u);
  EXPECT_EQ(server.CountRequests("/c/"), 0u);
}

TEST_F(HLSServiceTest, MasterPlaylistWithNoVariantFastEnoughReturnsTheLowest) {
  routes.Add("/master.m3u8", ScriptedReply::Text(200,
                                                 "#EXTM3U\n"
                                                 "#EXT-X-STREAM-INF:BANDWIDTH=2000,RESOLUTION=640x360\nhi.m3u8\n"
                                                 "#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=320x180\nlo.m3u8\n"));
  routes.Add("/hi.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1.0,\nhi.ts\n"));
  routes.Add("/lo.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1.0,\nlo.ts\n"));
  routes.Add("/hi.ts", bytes(100));
  routes.Add("/lo.ts", bytes(100));
  HLSSettings settings = localSettings();
  // hi (bandwidth 2000) is tried first and takes 4000 ms for 1000 ms of media, a ratio of 0.25; lo
  // takes 2000 ms, a ratio of 0.5. Neither reaches 1, so the lowest-bandwidth variant's own
  // download is returned.
  settings.clock = steppingClock({0, 4000, 0, 2000});  // ratios 0.25 and 0.5
  HLSService service(settings);

  types::HLSResult got = service.HLS(Url("/master.m3u8"));
  ASSERT_FALSE(got.error) << got.error.Text();
  EXPECT_EQ(got.response.File, Url("/lo.ts"));
  EXPECT_EQ(got.response.Resolution, "320x180");
  EXPECT_EQ(got.response.Bandwidth, 1000u);
  EXPECT_DOUBLE_EQ(got.response.Ratio, 0.5);
}

TEST_F(HLSServiceTest, ZeroDownloadTimeGivesInfiniteRatioAndQualifies) {
  routes.Add("/master.m3u8", ScriptedReply::Text(200,
                                                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=2x2\nhi.m3u8\n"
                                                 "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1x1\nlo.m3u8\n"));
  routes.Add("/hi.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1.0,\nhi.ts\n"));
  routes.Add("/hi.ts", bytes(100));
  HLSSettings settings = localSettings();
  // Both readings are equal, so Time is 0 and Ratio is +inf, which counts as fast enough; lo is
  // not even routed and is never requested.
  settings.clock = steppingClock({0, 0});
  HLSService service(settings);

  types::HLSResult got = service.HLS(Url("/master.m3u8"));
  ASSERT_FALSE(got.error) << got.error.Text();
  EXPECT_EQ(got.response.Time, 0);
  EXPECT_TRUE(std::isinf(got.response.Ratio) && got.response.Ratio > 0);
  EXPECT_EQ(got.response.Resolution, "2x2");
  EXPECT_EQ(server.CountRequests("/lo"), 0u);
}

TEST_F(HLSServiceTest, UrisAreResolvedAgainstTheRequestedPlaylistUrlAndUnescaped) {
  // The playlist is served after a redirect; relative URIs still resolve
  // against the URL that was asked for.
  routes.Add("/asked/list.m3u8", ScriptedReply::Redirect(302, "/served/list.m3u8"));
  // The playlist is served under /served/, but "../media/" is applied to /asked/list.m3u8, giving
  // /media/seg+one%2B.ts; unescaping then turns + into a blank and %2B into +.
  routes.Add("/served/list.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1,\n../media/seg+one%2B.ts\n"));
  // The server sees the blank sent as %20, while the literal + arrives as it is.
  routes.Add("/media/seg%20one+.ts", bytes(10));
  HLSService service(localSettings());

  types::HLSResult got = service.HLS(Url("/asked/list.m3u8"));
  ASSERT_FALSE(got.error) << got.error.Text();
  EXPECT_EQ(got.response.File, Url("/media/seg one+.ts"));
  EXPECT_EQ(server.CountRequests("/served/seg"), 0u);
}

TEST_F(HLSServiceTest, FailuresReturnTheAllEmptyResponseAndTheError) {
  routes.Add("/404seg.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1,\nmissing.ts\n"));
  routes.Add("/httpseg.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1,\nhttpseg1.ts\n"));
  routes.Add("/nouri.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"));
  routes.Add("/zero.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:0,\nseg.ts\n"));
  routes.Add("/html", ScriptedReply::Text(200, "<html>hello</html>"));
  routes.Add("/badesc.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1,\nseg%zz.ts\n"));
  routes.Add("/big.m3u8", bytes(5000));
  routes.Add("/loop", ScriptedReply::Redirect(302, "/loop"));
  routes.Add("/badvariant.m3u8", ScriptedReply::Text(200,
                                                     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2\nmissing.m3u8\n"
                                                     "#EXT-X-STREAM-INF:BANDWIDTH=1\n404seg.m3u8\n"));
  struct Case { std::string url; std::string error; bool exact; };
  // Why each case fails: httpseg1.ts begins with "http", so it is used as a URL that has no
  // scheme; nouri has no segment; zero has a 0 duration and no target duration; /html and the 404
  // page fail the decoder; /big.m3u8 exceeds the 1000-byte cap set below; /loop redirects to
  // itself.
  const Case cases[] = {
      {Url("/404seg.m3u8"), "Received HTTP 404 for " + Url("/missing.ts") + "\n", true},
      {Url("/httpseg.m3u8"), "Get \"httpseg1.ts\": unsupported protocol scheme \"\"", true},
      {Url("/nouri.m3u8"), "Invalid last piece URI or duration", true},
      {Url("/zero.m3u8"), "Invalid last piece URI or duration", true},
      {Url("/html"), "not an M3U8 playlist", false},
      {Url("/badesc.m3u8"), "invalid URL escape \"%zz\"", false},
      {Url("/big.m3u8"), "exceeds the limit of 1000 bytes", false},
      {Url("/loop"), "stopped after 10 redirects", false},
      {Url("/badvariant.m3u8"), "not an M3U8 playlist", false},  // the first variant fails: no other is tried
      {"not a url at all", "unsupported protocol scheme", false},
  };
  HLSSettings settings = localSettings();
  // Lowered so that the 5000-byte playlist exceeds it.
  settings.max_playlist_bytes = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HLSService service(settings);
    types::HLSResult got = service.HLS(c.url);
    ASSERT_TRUE(got.error);
    if (c.exact) {
      EXPECT_EQ(got.error.Text(), c.error);
    } else {
      EXPECT_NE(got.error.Text().find(c.error), std::string::npos) << got.error.Text();
    }
    const types::HLSResponse& r = got.response;
    // Whatever failed, and however far the walk got, no partial figure is left in the response.
    EXPECT_TRUE(r.File.empty() && r.Duration == 0 && r.Size == 0 && r.Time == 0 && r.Resolution.empty() &&
                r.Bandwidth == 0 && r.Speed == 0 && r.Ratio == 0 && r.Body.empty());
  }
  EXPECT_EQ(server.CountRequests("/404seg"), 1u);  // only from the first case
}

TEST_F(HLSServiceTest, SegmentOverTheCapFails) {
  routes.Add("/m.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1,\nseg.ts\n"));
  routes.Add("/seg.ts", bytes(200000));
  HLSSettings settings = localSettings();
  // The 200000-byte segment is twice this cap, while the playlist stays under its own 4 MiB
  // default.
  settings.max_segment_bytes = 100000;
  HLSService service(settings);
  types::HLSResult got = service.HLS(Url("/m.m3u8"));
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error.Text().find("exceeds the limit of 100000 bytes"), std::string::npos) << got.error.Text();
}

TEST_F(HLSServiceTest, MasterPlaylistsThatLoopAreCutOffAtTheDepthLimit) {
  // The master playlist's only variant is itself, so the walk can end only at the depth limit.
  routes.Add("/self.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nself.m3u8\n"));
  HLSService service(localSettings());
  types::HLSResult got = service.HLS(Url("/self.m3u8"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error.Text(), "Master playlists nested more than 8 levels deep at " + Url("/self.m3u8"));
  // The playlist is fetched nine times before the error: once at the top and once per allowed
  // level of nesting.
  EXPECT_EQ(server.CountRequests("/self.m3u8"), 9u);
}

TEST_F(HLSServiceTest, AStalledSegmentGivesUpAtTheRequestLimit) {
  routes.Add("/m.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1,\nstall.ts\n"));
  ScriptedReply stall;
  // The server sends the headers and part of the body, then stops, so only the overall request
  // limit can end the download.
  stall.stall_after_headers = true;
  stall.body = "partial";
  routes.Add("/stall.ts", stall);
  HLSSettings settings = localSettings();
  // A 300 ms limit keeps the test short; finishing within the 10 s bound below shows the limit
  // also covered the body.
  settings.request_timeout = milliseconds(300);
  HLSService service(settings);

  auto started = std::chrono::steady_clock::now();
  types::HLSResult got = service.HLS(Url("/m.m3u8"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error.Text().find("timed out"), std::string::npos) << got.error.Text();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(HLSServiceTest, TheDestinationGuardRefusesLoopbackUnderTheProductionPolicy) {
  routes.Add("/m.m3u8", ScriptedReply::Text(200, "#EXTM3U\n#EXTINF:1,\nseg.ts\n"));
  // Default settings with the production policy, not localSettings.
  HLSSettings settings;
  settings.policy = netguard::Policy::Production();
  HLSService service(settings);
  types::HLSResult got = service.HLS(Url("/m.m3u8"));
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error.Text().find("Connection to 127.0.0.1 refused: loopback address"), std::string::npos)
      << got.error.Text();
  // The guard refuses the loopback address before connecting, so the server never sees a request.
  EXPECT_EQ(server.Requests().size(), 0u);
}

}  // namespace
}  // namespace pylonex::services
