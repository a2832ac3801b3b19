/*
 * Turns a job's type text into a measurement and runs jobs, reporting each result as a
 * "job_complete_queue" event. MeasurementFor builds a callable per type and returns an empty one
 * for unknown types. OnJobRecieved spawns one task per job, and that task calls RunJob with an
 * emitter bound to the connection. RunJob runs the measurement, turns a thrown exception into an
 * error, puts the error text into an empty "error" member, and emits only when there is response
 * data.
 */
#include "socket/job_received.h"

#include <exception>
#include <memory>
#include <string>

#include "services/HLSService.h"
#include "services/HTTPService.h"
#include "services/TimerService.h"
#include "socket/connection.h"
#include "tests/hls/hls.h"
#include "tests/httpverbs/http.h"
#include "tests/load/load.h"
#include "utils/log.h"

namespace pylonex::socket {
namespace {

using HTTPMethod = types::MeasurementResult (tests::httpverbs::HTTPTester::*)(const types::Job&);

Measurement httpTest(HTTPMethod method) {
  // The member-function pointer lets one wrapper serve all seven HTTP verbs. Each call builds a
  // fresh tester, so jobs share no tester state.
  return [method](const types::Job& job) {
    // The service's client is the process-wide default one; the rest is new.
    tests::httpverbs::HTTPTester tester(std::make_unique<services::HTTPService>(),
                                        std::make_unique<services::TimerService>());
    return (tester.*method)(job);
  };
}

}  // namespace

Measurement MeasurementFor(std::string_view type) {
  using tests::httpverbs::HTTPTester;
  if (type == "http_get") return httpTest(&HTTPTester::Get);
  if (type == "http_post") return httpTest(&HTTPTester::Post);
  if (type == "http_put") return httpTest(&HTTPTester::Put);
  if (type == "http_patch") return httpTest(&HTTPTester::Patch);
  if (type == "http_delete") return httpTest(&HTTPTester::Delete);
  if (type == "http_head") return httpTest(&HTTPTester::Head);
  if (type == "http_options") return httpTest(&HTTPTester::Options);
  if (type == "hls") {
    return [](const types::Job& job) {
      tests::hls::HLSTester tester(std::make_unique<services::HLSService>(),
                                   std::make_unique<services::TimerService>());
      return tester.HLS(job);
    };
  }
  if (type == "load_time") return [](const types::Job& job) { return tests::load::LoadTest(job); };
  // An empty Measurement marks an unknown type; RunJob tests for it.
  return {};
}

void OnJobRecieved(const std::shared_ptr<Connection>& connection, const types::Job& job,
                   const MeasurementTable& table, utils::TaskGroup& tasks) {
  log::Infof("Performing %s job", job.Type);
  // The task copies connection, job and table, so they stay valid after the event handler returns;
  // the shared_ptr also keeps the connection alive until the job ends.
  tasks.Spawn("job", [connection, job, table](std::stop_token) {
    // The emitter holds a reference to the task's own copy of the connection, and it is used only
    // while RunJob runs inside that task.
    RunJob(job, table, [&connection](std::string_view event, std::string_view payload) {
      return connection->Emit(event, payload);
    });
  });
}

void RunJob(const types::Job& job, const MeasurementTable& table, const Emitter& emit) {
  types::MeasurementResult result;
  // A null table is treated like an unknown type.
  Measurement measurement = table ? table(job.Type) : Measurement();
  if (!measurement) {
    log::Warning("Unknown job type", job.Type);
    // An unknown type is still answered, with an empty object as its data. A type such as "ftp"
    // emits {} with no error.
    result.data = types::JobResponseData::object();
  } else {
    // A measurement that throws is a failed measurement without a map: the
    // job goes unanswered, the node carries on.
    try {
      result = measurement(job);
    } catch (const std::exception& e) {
      result = {std::nullopt, types::Error::New(std::string("measurement failed: ") + e.what())};
    } catch (...) {
      result = {std::nullopt, types::Error::New("measurement failed")};
    }
  }
  if (result.error) log::Warning(result.error);
  // No data, for example after a thrown measurement, means nothing is emitted and the job goes
  // unanswered.
  if (!result.data) return;

  types::JobResponseData& data = *result.data;
  // The error text fills "error" only when that member exists, is a string and is empty, so a
  // message set by the measurement is kept.
  if (result.error && data.is_object()) {
    auto it = data.find("error");
    if (it != data.end() && it->is_string() && it->get_ref<const std::string&>().empty()) {
      *it = result.error.Text();
    }
  }
  // Checking the level first skips building the debug line when debug logging is off.
  if (log::Enabled(log::Level::kDebug)) log::Debug("Job Response for Job", job.Endpoint, data);
  // A failed emit, such as an overflood or a closed connection, is logged and not retried.
  if (types::Error err = emit("job_complete_queue", types::EncodeJobResponse({job, std::move(result.data)}))) {
    log::Warning(err);
  }
  log::Infof("Successfully performed %s job", job.Type);
}

}  // namespace pylonex::socket
