// Job-channel overhead: from a job frame read off the WebSocket to its result
// frame written back, for a job type the node does not know (so that no
// measurement runs). The connector, the connection and the WebSocket
// transport are the node's own; the job server is a raw WebSocket peer in
// this process, on loopback.
//
//   jobchannel_bench [jobs] [window]     defaults: 10000 jobs, 64 in flight
//
// Figures: median and p99 of the overhead (timestamps taken inside the node's
// transport) and of the round trip seen by the peer, one job at a time; jobs
// per second with `window` jobs in flight; resident memory before and after.
// Logging runs at info level into a sink that discards the lines (formatting
// is measured, terminal output is not).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/socket.h"
#include "socket/testpeer/ws_peer.h"
#include "socket/websocket.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace pylonex::socket {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kJobPrefix[] = R"(42["job_waiting_queue",{"id":")";
constexpr char kResultPrefix[] = R"(42["job_complete_queue",{"job":{"id":")";

long rssKiB(const char* field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// The job id right after `prefix`, or -1.
long idAfter(std::string_view frame, std::string_view prefix) {
  if (!frame.starts_with(prefix)) return -1;
  return std::atol(frame.data() + prefix.size());
}

std::string jobFrame(long id) {
  return std::string(kJobPrefix) + std::to_string(id) +
         R"(","endpoint":"http://127.0.0.1/bench","type":"bench_unknown","frequency":60,"configuration":{"a":1}}])";
}

// Timestamps of job frames read and result frames written, by job id.
struct Stamps {
  std::mutex mu;
  std::vector<Clock::time_point> read;     // guarded by mu
  std::vector<Clock::time_point> written;  // guarded by mu
};

// The node's transport with timestamps around it.
class TimingTransport : public ITransport {
 public:
  TimingTransport(std::unique_ptr<ITransport> inner, Stamps& stamps) : inner_(std::move(inner)), stamps_(stamps) {}
  types::Result<Message> Read(std::chrono::milliseconds limit) override {
    types::Result<Message> m = inner_->Read(limit);
    if (m.ok()) {
      long id = idAfter(m->data, kJobPrefix);
      if (id >= 0) stamp(stamps_.read, id);
    }
    return m;
  }
  types::Error Write(std::string_view text, std::chrono::milliseconds limit) override {
    types::Error err = inner_->Write(text, limit);
    if (!err) {
      long id = idAfter(text, kResultPrefix);
      if (id >= 0) stamp(stamps_.written, id);
    }
    return err;
  }
  void Close() override { inner_->Close(); }

 private:
  void stamp(std::vector<Clock::time_point>& list, long id) {
    auto now = Clock::now();
    std::scoped_lock lock(stamps_.mu);
    if (static_cast<size_t>(id) < list.size()) list[static_cast<size_t>(id)] = now;
  }
  std::unique_ptr<ITransport> inner_;
  Stamps& stamps_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int run(long jobs, long window) {
  utils::SetDefaultThreadStack(256 * 1024);  // as the agent does
  log::SetLevel(log::Level::kInfo);
  log::SetSinkForTest([](log::Level, std::string_view) {});

  // Job ids: [0, jobs) one at a time, then 200 warm-up jobs, then `jobs` in
  // flight, then one last job.
  const long warm_first = jobs, burst_first = jobs + 200, last = 2 * jobs + 200;
  const auto ids = static_cast<size_t>(last + 1);
  Stamps stamps;
  stamps.read.resize(ids);
  stamps.written.resize(ids);

  // Peer side: answers "authenticate", sends jobs as results come back.
  std::mutex mu;
  std::condition_variable cv;
  bool authenticated = false;
  long next_id = 0, last_id = 0, done = 0;  // guarded by mu
  std::vector<Clock::time_point> sent(ids);
  std::vector<Clock::time_point> answered(ids);

  testpeer::WsPeer::Options peer_options;
  peer_options.record_frames = false;
  testpeer::WsPeer peer(peer_options);
  peer.SetResponder([&](const std::string& frame) -> std::vector<std::string> {
    if (frame.starts_with(R"(42["authenticate",)")) {
      std::scoped_lock lock(mu);
      authenticated = true;
      cv.notify_all();
      return {R"(42["authenticated"])"};
    }
    long id = idAfter(frame, kResultPrefix);
    if (id < 0) return {};
    std::scoped_lock lock(mu);
    answered[static_cast<size_t>(id)] = Clock::now();
    ++done;
    cv.notify_all();
    if (next_id < last_id) {
      sent[static_cast<size_t>(next_id)] = Clock::now();
      return {jobFrame(next_id++)};
    }
    return {};
  });

  ConnectorOptions options;
  options.url = peer.Url();
  Dialer websocket = WebSocketDialer();
  options.dialer = [&](const std::string& url, std::stop_token stop) -> types::Result<std::unique_ptr<ITransport>> {
    auto inner = websocket(url, stop);
    if (!inner.ok()) return inner.error();
    return std::unique_ptr<ITransport>(std::make_unique<TimingTransport>(std::move(inner).value(), stamps));
  };
  options.check_token = [](const std::string&) -> types::Result<types::UserResponse> {
    types::UserResponse user;
    user.Email = "bench@pylonex.test";
    return user;
  };

  long rss_start = rssKiB();
  Connector connector("bench-token", options);
  std::jthread connector_thread([&](std::stop_token stop) { connector.Run(stop); });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return authenticated; })) {
      std::fprintf(stderr, "the connector did not authenticate\n");
      return 1;
    }
  }
  // A few jobs to warm up, then idle memory.
  auto runPhase = [&](long first, long count, long in_flight) -> double {
    auto started = Clock::now();
    {
      std::unique_lock lock(mu);
      next_id = first;
      last_id = first + count;
      done = 0;
    }
    std::vector<std::string> initial;
    {
      std::scoped_lock lock(mu);
      for (long i = 0; i < in_flight && next_id < last_id; ++i) {
        sent[static_cast<size_t>(next_id)] = Clock::now();
        initial.push_back(jobFrame(next_id++));
      }
    }
    for (std::string& f : initial) peer.Send(std::move(f));
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 120s, [&] { return done == count; })) {
      std::fprintf(stderr, "only %ld of %ld jobs answered\n", done, count);
      std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
  };

  std::vector<double> overhead_us, round_trip_us;  // reserved before the idle figure
  overhead_us.resize(static_cast<size_t>(jobs));
  round_trip_us.resize(static_cast<size_t>(jobs));
  runPhase(warm_first, 200, 1);
  std::this_thread::sleep_for(300ms);
  long rss_idle = rssKiB();

  // One job at a time: the channel's own latency.
  runPhase(0, jobs, 1);
  {
    std::scoped_lock lock(stamps.mu);
    for (long i = 0; i < jobs; ++i) {
      auto idx = static_cast<size_t>(i);
      overhead_us[idx] = std::chrono::duration<double, std::micro>(stamps.written[idx] - stamps.read[idx]).count();
      round_trip_us[idx] = std::chrono::duration<double, std::micro>(answered[idx] - sent[idx]).count();
    }
  }

  // Many in flight: sustained rate.
  double seconds = runPhase(burst_first, jobs, window);
  double rate = static_cast<double>(jobs) / seconds;
  long rss_peak = rssKiB("VmHWM:");

  // Back to idle: the last finished tasks are reaped by the next job.
  runPhase(last, 1, 1);
  std::this_thread::sleep_for(500ms);
  long rss_after = rssKiB();
  malloc_trim(0);
  long rss_trimmed = rssKiB();

  connector_thread.request_stop();
  connector_thread.join();
  log::SetSinkForTest(nullptr);

  double median = percentile(overhead_us, 0.5), p99 = percentile(overhead_us, 0.99);
  std::printf("job channel, unknown job type, loopback WebSocket peer in process\n");
  std::printf("  overhead frame read -> result written (%ld jobs, one at a time)\n", jobs);
  std::printf("    median %8.1f us   p99 %8.1f us   (goal: median < 200 us)\n", median, p99);
  std::printf("  round trip seen by the peer\n");
  std::printf("    median %8.1f us   p99 %8.1f us\n", percentile(round_trip_us, 0.5), percentile(round_trip_us, 0.99));
  std::printf("  sustained, %ld in flight: %.0f jobs/s over %ld jobs   (goal: >= 5000 jobs/s)\n", window, rate, jobs);
  std::printf("  resident memory: start %ld KiB, idle %ld KiB, peak %ld KiB, after %ld KiB (%ld KiB after malloc_trim)\n",
              rss_start, rss_idle, rss_peak, rss_after, rss_trimmed);
  bool ok = median < 200 && rate >= 5000;
  std::printf("  %s\n", ok ? "goals met" : "GOALS NOT MET");
  return ok ? 0 : 2;
}

}  // namespace
}  // namespace pylonex::socket

int main(int argc, char** argv) {
  long jobs = argc > 1 ? std::atol(argv[1]) : 10000;
  long window = argc > 2 ? std::atol(argv[2]) : 64;
  if (jobs < 1 || window < 1) {
    std::fprintf(stderr, "usage: %s [jobs] [window]\n", argv[0]);
    return 2;
  }
  return pylonex::socket::run(jobs, window);
}
