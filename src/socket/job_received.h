#pragma once
// Job dispatch: the job-type table, running one job with fresh services, and
// sending its result back on the connection it arrived on.

#include <functional>
#include <memory>
#include <string_view>

#include "types/errors.h"
#include "types/records.h"
#include "utils/task.h"

namespace pylonex::socket {

class Connection;

// One measurement, run with services made for this job alone.
using Measurement = std::function<types::MeasurementResult(const types::Job& job)>;

// The job-type table: the measurement for `type`, compared exactly (letter
// case included), or an empty function when the type is unknown.
using MeasurementTable = std::function<Measurement(std::string_view type)>;

// The node's own table.
Measurement MeasurementFor(std::string_view type);

// Sends one event with its JSON payload (socket/connection.h Emit).
using Emitter = std::function<types::Error(std::string_view event, std::string_view payload_json)>;

// Handler of "job_waiting_queue": logs "Performing %s job" and starts the
// job's own task in `tasks`; returns at once. The result goes back on
// `connection`, or is lost if that connection is gone by then.
void OnJobRecieved(const std::shared_ptr<Connection>& connection, const types::Job& job,
                   const MeasurementTable& table, utils::TaskGroup& tasks);

// The job's task: runs the measurement (blocking), logs its error, fills an
// empty "error" text of the result map with it, and emits "job_complete_queue"
// with the job as received and the map. Nothing is sent when the measurement
// returns no map. An unknown type is answered with an empty map.
void RunJob(const types::Job& job, const MeasurementTable& table, const Emitter& emit);

}  // namespace pylonex::socket
