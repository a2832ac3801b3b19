#include "socket/job_received.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/log.h"

namespace pylonex::socket {
namespace {

// One emitted event as the fake emitter recorded it.
struct Sent {
  std::string event;
  std::string payload;
};

// Captures log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    // The mutex guards lines_ against a sink call overlapping a Has call.
    log::SetSinkForTest([this](log::Level level, std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.push_back({level, std::string(line)});
    });
  }
  // Resets the sink so that nothing writes through a lambda whose capture has been destroyed.
  ~LogCapture() { log::SetSinkForTest(nullptr); }
  // A line counts only if its level is exactly `level` and it contains `text` as a substring.
  bool Has(log::Level level, const std::string& text) const {
    std::scoped_lock lock(mu_);
    for (const auto& [l, line] : lines_) {
      if (l == level && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// The endpoint holds &, < and > to check their escaping in the payload. The configuration has
// spaces and unsorted keys to show it is compacted but not reordered.
types::Job sampleJob(std::string type) {
  types::Job job;
  job.ID = "job-1";
  job.Endpoint = "http://localhost/x?a=1&b=<2>";
  job.Type = std::move(type);
  job.Frequency = 60;
  job.Configuration = R"({"b":[1, 2],"a":"x"})";
  return job;
}

// The type is matched exactly. A table built for "http_get" and asked for "HTTP_GET" returns the
// empty Measurement that marks an unknown type.
MeasurementTable tableWith(std::string type, Measurement m) {
  return [type, m](std::string_view t) { return t == type ? m : Measurement(); };
}

TEST(RunJobTest, FillsAnEmptyErrorTextOnly) {
  const types::Error failure = types::Error::New("connection refused");
  struct Case {
    std::string name;
    std::optional<types::JobResponseData> data;
    types::Error error;
    std::optional<std::string> want_data;  // nullopt: nothing sent
  };
  // Only an "error" that is an empty string gets replaced. A missing key is not added, and a
  // non-empty text or a null is kept. An empty text stays empty when the measurement reported no
  // error.
  const Case cases[] = {
      {"empty error filled", types::JobResponseData{{"ms", -1}, {"error", ""}}, failure,
       R"({"error":"connection refused","ms":-1})"},
      {"no error key", types::JobResponseData{{"ms", -1}}, failure, R"({"ms":-1})"},
      {"own text kept", types::JobResponseData{{"ms", 5}, {"error", "own"}}, failure, R"({"error":"own","ms":5})"},
      {"non-text error kept", types::JobResponseData{{"ms", 5}, {"error", nullptr}}, failure,
       R"({"error":null,"ms":5})"},
      {"no failure, empty text kept", types::JobResponseData{{"ms", 3}, {"error", ""}}, types::Error(),
       R"({"error":"","ms":3})"},
      {"no map: nothing sent", std::nullopt, failure, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::vector<Sent> sent;
    types::Job job = sampleJob("http_get");
    RunJob(job, tableWith("http_get", [&](const types::Job&) { return types::MeasurementResult{c.data, c.error}; }),
           [&](std::string_view event, std::string_view payload) {
             sent.push_back({std::string(event), std::string(payload)});
             return types::Error();
           });
    // With no map there is neither a send nor the success log line.
    if (!c.want_data) {
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(logs.Has(log::Level::kInfo, "Successfully performed http_get job"));
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].event, "job_complete_queue");
      EXPECT_EQ(sent[0].payload, R"({"job":{"id":"job-1","endpoint":"http://localhost/x?a=1\u0026b=\u003c2\u003e",)"
                                 R"("type":"http_get","frequency":60,"configuration":{"b":[1,2],"a":"x"}},"data":)" +
                                     *c.want_data + "}");
      EXPECT_TRUE(logs.Has(log::Level::kInfo, "Successfully performed http_get job"));
    }
    // The measurement's error is logged as a warning whether or not it was written into the map.
    if (c.error) {
      EXPECT_TRUE(logs.Has(log::Level::kWarning, "connection refused"));
    }
  }
}

TEST(RunJobTest, UnknownTypeIsAnsweredWithAnEmptyMap) {
  LogCapture logs;
  std::vector<Sent> sent;
  types::Job job = sampleJob("HTTP_GET");  // the match is case-sensitive
  // With no configuration the payload carries "configuration":null.
  job.Configuration.reset();
  RunJob(job, tableWith("http_get", [](const types::Job&) { return types::MeasurementResult{}; }),
         [&](std::string_view event, std::string_view payload) {
           sent.push_back({std::string(event), std::string(payload)});
           return types::Error();
         });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, R"({"job":{"id":"job-1","endpoint":"http://localhost/x?a=1\u0026b=\u003c2\u003e",)"
                             R"("type":"HTTP_GET","frequency":60,"configuration":null},"data":{}})");
  // The unknown type is logged as a warning. The job is still answered with "data":{} and logged
  // as performed.
  EXPECT_TRUE(logs.Has(log::Level::kWarning, "Unknown job typeHTTP_GET"));
  EXPECT_TRUE(logs.Has(log::Level::kInfo, "Successfully performed HTTP_GET job"));
}

TEST(RunJobTest, FailedEmitIsLoggedAndTheJobStillCounts) {
  LogCapture logs;
  int attempts = 0;
  RunJob(sampleJob("x"), tableWith("x", [](const types::Job&) {
           return types::MeasurementResult{types::JobResponseData{{"ms", 1}}, types::Error()};
         }),
         [&](std::string_view, std::string_view) {
           ++attempts;
           // The emitter fails every time. RunJob logs the failure as a warning, sends only once,
           // and still logs the job as performed.
           return types::Error::New("socket overflood");
         });
  EXPECT_EQ(attempts, 1);  // not retried
  EXPECT_TRUE(logs.Has(log::Level::kWarning, "socket overflood"));
  EXPECT_TRUE(logs.Has(log::Level::kInfo, "Successfully performed x job"));
}

TEST(RunJobTest, ThrowingMeasurementSendsNothing) {
  LogCapture logs;
  int sent = 0;
  RunJob(sampleJob("x"), tableWith("x", [](const types::Job&) -> types::MeasurementResult {
           // RunJob catches the exception and logs its message as a warning. Nothing is emitted.
           throw std::runtime_error("bad state");
         }),
         [&](std::string_view, std::string_view) {
           ++sent;
           return types::Error();
         });
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(logs.Has(log::Level::kWarning, "bad state"));
}

TEST(MeasurementForTest, TableIsCaseSensitiveAndKnowsNoMadeUpTypes) {
  // Types that differ from a known one only in letter case, and the empty type, map to no
  // measurement.
  for (std::string type : {"HTTP_GET", "Http_Get", "HLS", "nope", ""}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(MeasurementFor(type));
  }
  for (std::string type : {"http_get", "http_post", "http_put", "http_patch", "http_delete", "http_head", "http_options"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(MeasurementFor(type));
  }
  EXPECT_TRUE(MeasurementFor("hls"));
  EXPECT_TRUE(MeasurementFor("load_time"));
}

}  // namespace
}  // namespace pylonex::socket
