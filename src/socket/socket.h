#pragma once
// The job channel: one Socket.IO connection to the job server, kept up for
// ever. Each connection logs in with the token, authenticates, and hands the
// server's events to their handlers; a lost connection is replaced at once, a
// failed dial is retried after a pause. Status texts go to the configuration
// record ("Connecting...", "Not Logged In", "Authenticating", "Connected",
// "Unauthorized", "Disconnected").

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "socket/connection.h"
#include "socket/job_received.h"
#include "socket/transport.h"
#include "types/records.h"
#include "types/result.h"
#include "utils/task.h"

namespace pylonex::socket {

// Checks a login token with the service; returns the account on success.
using TokenCheck = std::function<types::Result<types::UserResponse>(const std::string& token)>;

struct ConnectorOptions {
  ConnectionOptions connection;
  std::chrono::milliseconds retry_delay{5000};  // pause after a failed dial
  std::string url;                  // empty: built from the configuration's WsConfig
  Dialer dialer;                    // empty: the WebSocket dialer
  TokenCheck check_token;           // empty: the login module's token check
  MeasurementTable measurements;    // empty: MeasurementFor
};

// Connects, and reconnects after every loss, until stopped. Not copyable;
// Run is called once.
class Connector {
 public:
  Connector(std::string token, ConnectorOptions options = {});
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Blocks until `stop` fires; then closes the connection and waits for every
  // thread and task it started (event handlers and jobs included).
  void Run(std::stop_token stop);

  // Connections whose threads have not been reaped yet (the live one included).
  int Connections() const;
  // Dials made so far, successful or not.
  int Dials() const;
  // Event and job tasks still running.
  size_t RunningTasks() const { return tasks_.Running(); }

 private:
  void install(const std::shared_ptr<Connection>& connection);
  void onSocketConnected(const std::shared_ptr<Connection>& connection);
  void onSocketDisconnect(const std::shared_ptr<Connection>& connection);
  void reapFinished();
  // Waits until `deadline` (none: no limit), the loss of `current`, or stop, reaping finished
  // connections meanwhile. False when stopped.
  bool waitFor(std::stop_token stop, const std::shared_ptr<Connection>& current,
               std::optional<std::chrono::steady_clock::time_point> deadline);

  const std::string token_;
  ConnectorOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<Connection> current_;             // guarded by mu_
  std::list<std::shared_ptr<Connection>> retired_;  // guarded by mu_
  bool lost_ = false;                               // guarded by mu_
  bool finished_ = false;                           // guarded by mu_: a connection's threads ended
  bool stopping_ = false;                           // guarded by mu_
  int dials_ = 0;                                   // guarded by mu_

  utils::TaskGroup tasks_;  // one task per event and per job; last so it is joined first
};

// Starts the job channel with `token` as a task of the process and returns.
void Connect(const std::string& token);

}  // namespace pylonex::socket
