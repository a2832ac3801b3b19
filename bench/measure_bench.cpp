// Measurements over HTTP, against loopback servers in this process:
//
//   measure_bench [rounds]      default: 21 rounds of the timing comparison
//
// 1. Timing accuracy: "ms" of http_get and of load_time against a server that
//    answers after exactly 250 ms, next to libcurl's own CURLINFO_TOTAL_TIME
//    for the same URL in the same round. Goal: median difference within 2 ms.
// 2. HLS: one 10 MiB segment on loopback through the HLS measurement with the
//    segment returned ("returnStream": true): MB/s, and the peak resident
//    memory above idle. Goal: peak below 3.5 x the segment size.
// 3. 200 concurrent http_get jobs to a server with 100 ms latency: all
//    answered, no error, wall time. Goal: below 1 s.

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/HLSService.h"
#include "services/HTTPService.h"
#include "services/TimerService.h"
#include "testsupport/scripted_server.h"
#include "tests/hls/hls.h"
#include "tests/httpverbs/http.h"
#include "tests/load/load.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace {

using namespace pylonex;
using std::chrono::milliseconds;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ServedRequest;

// Requires a non-empty vector, and both callers return before reaching it when their vectors are
// empty. An odd count gives the middle value, an even count the mean of the two middle ones: {4,
// 1, 3, 2} sorts to 1,2,3,4 and yields (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches the field plus its colon at the start of the line, e.g. "VmRSS:   12345 kB". strtol
    // skips the spaces and stops at " kB", giving 12345. A field that is not found yields -1.
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Writing 5 to clear_refs asks the Linux kernel to reset the peak resident size (VmHWM) to the
// current resident size, so a later VmHWM read covers only what came after.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Only the endpoint and the optional configuration are set; every other job field keeps its
// default.
types::Job job(std::string endpoint, std::optional<std::string> configuration = std::nullopt) {
  types::Job j;
  j.Endpoint = std::move(endpoint);
  j.Configuration = std::move(configuration);
  return j;
}

// Builds a new tester, HTTP service and timer for each call, using the local network policy so the
// loopback servers can be reached.
types::MeasurementResult httpGet(const types::Job& j) {
  tests::httpverbs::HTTPTester tester(
      std::make_unique<services::HTTPService>(httpclient::DefaultClient(), netguard::Policy::Local()),
      std::make_unique<services::TimerService>());
  return tester.Get(j);
}

// libcurl write callback: returning size * n reports every byte as consumed, which keeps the
// transfer going while the body is thrown away.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

bool timingAccuracy(int rounds) {
  ScriptedHttpServer server([](const ServedRequest&) {
    ScriptedReply r = ScriptedReply::Text(200, "ok after 250 ms\n");
    r.delay = milliseconds(250);
    return r;
  });
  const std::string url = server.BaseUrl() + "/slow";
  tests::load::LoadSettings load;
  load.policy = netguard::Policy::Local();

  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // Keeps libcurl from using signals, as a multi-threaded process needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  std::vector<double> get_diff, load_diff, curl_ms;
  bool ok = true;
  // Runs rounds + 1 times because round 0 is dropped below. Each round compares http_get,
  // load_time and curl against the same 250 ms answer.
  for (int i = 0; i < rounds + 1; ++i) {
    types::MeasurementResult get = httpGet(job(url));
    types::MeasurementResult lt = tests::load::LoadTest(job(url), load);
    curl_easy_perform(curl);
    curl_off_t total_us = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total_us);
    // A failed round makes the whole check fail but does not stop it; the other rounds still count
    // toward the medians.
    if (get.error || lt.error) {
      std::printf("  round %d failed: %s %s\n", i, get.error.Text().c_str(), lt.error.Text().c_str());
      ok = false;
      continue;
    }
    if (i == 0) continue;  // the first round opens the connections
    // CURLINFO_TOTAL_TIME_T is in microseconds, so 250 800 becomes 250.8 ms. A positive difference
    // means the node reported a longer time than curl did.
    double c = static_cast<double>(total_us) / 1000.0;
    curl_ms.push_back(c);
    get_diff.push_back((*get.data)["ms"].get<double>() - c);
    load_diff.push_back((*lt.data)["ms"].get<double>() - c);
  }
  curl_easy_cleanup(curl);
  if (curl_ms.empty()) return false;
  auto maxAbs = [](const std::vector<double>& v) {
    double m = 0;
    for (double d : v) m = std::max(m, std::abs(d));
    return m;
  };
  double g = median(get_diff), l = median(load_diff);
  std::printf("1. timing accuracy, %zu rounds against a 250 ms answer\n", curl_ms.size());
  std::printf("   curl time_total median      %8.3f ms\n", median(curl_ms));
  std::printf("   http_get  ms - curl: median %+7.3f ms, max |d| %.3f ms\n", g, maxAbs(get_diff));
  std::printf("   load_time ms - curl: median %+7.3f ms, max |d| %.3f ms\n", l, maxAbs(load_diff));
  // Only the medians are judged. The largest absolute difference is printed but does not decide
  // the outcome.
  bool pass = ok && std::abs(g) <= 2 && std::abs(l) <= 2;
  std::printf("   goal |median| <= 2 ms: %s\n", pass ? "met" : "NOT met");
  return pass;
}

// 10 << 20 = 10 485 760 bytes, i.e. 10 MiB.
constexpr size_t kSegment = size_t{10} << 20;

bool hlsSegment() {
  ScriptedHttpServer server([](const ServedRequest& r) {
    // Any target other than the playlist, here seg.ts, gets kSegment generated bytes.
    if (r.target == "/live.m3u8") return ScriptedReply::Text(200, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\nseg.ts\n");
    ScriptedReply seg;
    seg.generated_bytes = kSegment;
    return seg;
  });
  services::HLSSettings settings;
  settings.policy = netguard::Policy::Local();
  std::vector<double> speeds;
  long worst_peak = 0;
  bool ok = true;
  for (int i = 0; i < 5; ++i) {
    // Trimming the heap and pausing before reading the idle figure, then resetting the peak, makes
    // each run's peak minus idle reflect this run alone.
    malloc_trim(0);
    std::this_thread::sleep_for(milliseconds(50));
    long idle = statusKb("VmRSS");
    resetPeak();
    types::MeasurementResult got;
    {
      tests::hls::HLSTester tester(std::make_unique<services::HLSService>(settings),
                                   std::make_unique<services::TimerService>());
      got = tester.HLS(job(server.BaseUrl() + "/live.m3u8", R"({"returnStream":true})"));
    }
    long peak = statusKb("VmHWM");
    // A result whose size is not exactly the segment size counts as a failure, as an error does.
    if (got.error || !got.data || (*got.data)["size"] != kSegment) {
      std::printf("  HLS failed: %s\n", got.error.Text().c_str());
      ok = false;
      continue;
    }
    speeds.push_back((*got.data)["speed"].get<double>() / 1e6);
    worst_peak = std::max(worst_peak, peak - idle);
  }
  if (speeds.empty()) return false;
  // worst_peak is in kB, so it is scaled to bytes before dividing. For example, 30 720 kB is 31
  // 457 280 bytes, or 3.0 times the segment size, which is under the 3.5 goal.
  double ratio = static_cast<double>(worst_peak) * 1024 / static_cast<double>(kSegment);
  std::printf("2. HLS, one %zu-byte segment on loopback, returned as Base64, 5 runs\n", kSegment);
  std::printf("   speed median %.1f MB/s (best %.1f)\n", median(speeds), *std::max_element(speeds.begin(), speeds.end()));
  std::printf("   peak RSS above idle: %ld kB = %.2f x segment size\n", worst_peak, ratio);
  bool pass = ok && ratio < 3.5;
  std::printf("   goal < 3.5 x: %s\n", pass ? "met" : "NOT met");
  return pass;
}

bool concurrentJobs() {
  constexpr int kJobs = 200;
  ScriptedHttpServer server([](const ServedRequest&) {
    ScriptedReply r = ScriptedReply::Text(200, "slow page\n");
    r.delay = milliseconds(100);
    return r;
  });
  const std::string url = server.BaseUrl() + "/page";
  std::atomic<int> answered{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    // Each thread spins on `go`, so all 200 requests start together rather than in creation order.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      types::MeasurementResult r = httpGet(job(url + "?job=" + std::to_string(i)));
      // The time must be at least the server's 100 ms delay. An answer faster than the delay
      // counts as failed.
      if (r.data && !r.error && (*r.data)["ms"].get<int64_t>() >= 100) {
        ++answered;
      } else {
        ++failed;
        if (r.error) std::printf("   job %d: %s\n", i, r.error.Text().c_str());
      }
    });
  }
  // The clock starts after all threads exist, so thread creation is left out of the wall time.
  auto started = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("3. %d concurrent http_get jobs, 100 ms server latency\n", kJobs);
  std::printf("   answered %d, failed %d, wall %.1f ms, connections opened %zu\n", answered.load(), failed.load(), wall,
              server.Connections());
  // 200 jobs of 100 ms each would take 20 000 ms one after another, so staying under 1000 ms
  // requires them to run concurrently.
  bool pass = answered == kJobs && failed == 0 && wall < 1000;
  std::printf("   goal all answered, no error, < 1 s: %s\n", pass ? "met" : "NOT met");
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  // libcurl's global init runs before any thread uses curl.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  log::SetLevel(log::Level::kInfo);
  // A non-numeric or non-positive argument gives at least 1 round.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  bool a = timingAccuracy(rounds);
  bool b = hlsSegment();
  bool c = concurrentJobs();
  std::fflush(stdout);
  // _Exit skips destructors and does not flush stdio, so stdout is flushed just before it.
  std::_Exit(a && b && c ? 0 : 1);
}
