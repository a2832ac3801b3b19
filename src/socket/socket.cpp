/*
 * Runs the job channel. Run dials and wraps each transport in a Connection. It then installs the
 * event handlers and blocks in waitFor until the connection is lost, a stop is requested, or a
 * retry pause ends. Connections report back through mu_ and cv_: the disconnect handler sets lost_
 * for the current connection, and each connection's finish callback sets finished_ so retired
 * connections whose threads ended get joined. On stop every connection is closed and joined, then
 * the shared task group is drained.
 */
#include "socket/socket.h"

#include <optional>
#include <vector>

#include "authentication/login.h"
#include "socket/engineio.h"
#include "socket/node_status.h"
#include "socket/update_requested.h"
#include "socket/websocket.h"
#include "sysconfig/config.h"
#include "types/json.h"
#include "utils/log.h"


namespace pylonex::socket {
namespace {

TokenCheck defaultTokenCheck() {
  return [](const std::string& token) { return authentication::LoginWithToken(token); };
}

void setStatus(std::string status) { sysconfig::GetConfig().SetStatus(std::move(status)); }

// Events whose payload is ignored always run.
Connection::Handler withoutPayload(std::function<void()> fn) {
  // The payload is discarded and no error is returned, so the handler cannot fail on any payload.
  return [fn = std::move(fn)](const std::shared_ptr<Connection>&, std::string_view) {
    fn();
    return types::Error();
  };
}

}  // namespace

Connector::Connector(std::string token, ConnectorOptions options)
    : token_(std::move(token)), options_(std::move(options)) {
  // Each empty option is filled with its default here, so later code never checks for an empty URL
  // or function.
  if (options_.url.empty()) options_.url = BuildURL(sysconfig::GetConfig().GetWsConfig());
  if (!options_.dialer) options_.dialer = WebSocketDialer();
  if (!options_.check_token) options_.check_token = defaultTokenCheck();
  if (!options_.measurements) options_.measurements = MeasurementFor;
}

Connector::~Connector() {
  // The handlers installed on connections capture this, so all tasks are stopped and awaited
  // before members are destroyed, even if Run never ran.
  tasks_.RequestStop();
  tasks_.Wait();
}

int Connector::Connections() const {
  std::scoped_lock lock(mu_);
  // Counts connections not yet reaped: the retired ones plus the current one. This is 0 after Run
  // has returned.
  return static_cast<int>(retired_.size()) + (current_ ? 1 : 0);
}

int Connector::Dials() const {
  std::scoped_lock lock(mu_);
  return dials_;
}

void Connector::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Joins earlier connections whose threads have ended before dialing anew.
    reapFinished();
    log::Debug("Connecting to WS");
    setStatus("Connecting...");
    {
      std::scoped_lock lock(mu_);
      ++dials_;
    }
    // The stop token lets a stop cut a hanging dial short.
    types::Result<std::unique_ptr<ITransport>> transport = options_.dialer(options_.url, stop);
    if (!transport.ok()) {
      // A dial cut short by a stop is not logged as an error.
      if (stop.stop_requested()) break;
      log::Error(transport.error());
      // With no current connection, waitFor ends only on stop or the deadline. Finished
      // connections in the meantime are reaped and the wait goes on.
      if (!waitFor(stop, nullptr, std::chrono::steady_clock::now() + options_.retry_delay)) break;
      continue;
    }
    std::shared_ptr<Connection> connection =
        Connection::Create(std::move(transport).value(), options_.connection, tasks_);
    // Handlers are installed before Start so that the first events find them.
    install(connection);
    {
      std::scoped_lock lock(mu_);
      current_ = connection;
      // Clears the previous connection's loss so that the new wait does not return at once.
      lost_ = false;
    }
    // Runs when the connection's threads end. It only raises finished_, and waitFor does the
    // joining.
    connection->Start([this] {
      std::scoped_lock lock(mu_);
      finished_ = true;
      cv_.notify_all();
    });
    // With no deadline this returns true only on a loss, and false on stop.
    bool running = waitFor(stop, connection, std::nullopt);
    {
      std::scoped_lock lock(mu_);
      // The connection is retired rather than dropped so that its threads are joined later. After
      // a loss the next dial follows at once, without retry_delay.
      retired_.push_back(std::move(current_));
      current_.reset();
    }
    if (!running) break;
  }

  // Stopping: close what is open, then wait for everything started.
  std::list<std::shared_ptr<Connection>> all;
  {
    std::scoped_lock lock(mu_);
    // stopping_ makes onSocketDisconnect ignore the disconnections that Close is about to cause.
    stopping_ = true;
    if (current_) retired_.push_back(std::move(current_));
    current_.reset();
    // Taken out under the lock so that Close and Join run without holding mu_, which the
    // connections' callbacks take.
    all.swap(retired_);
  }
  // All connections are closed first and joined afterwards, so their shutdowns overlap.
  for (const auto& connection : all) connection->Close();
  for (const auto& connection : all) connection->Join();
  tasks_.RequestStop();
  tasks_.Wait();
}

bool Connector::waitFor(std::stop_token stop, const std::shared_ptr<Connection>& current,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  // Waking on finished_ even without a current connection lets a retry pause still reap ended
  // connections.
  auto wake = [&] { return finished_ || (current && lost_); };
  for (;;) {
    bool woke = deadline ? cv_.wait_until(lock, stop, *deadline, wake) : cv_.wait(lock, stop, wake);
    if (stop.stop_requested()) return false;
    // The wait gave up with the condition false, so the deadline passed.
    if (!woke) return true;  // deadline
    if (current && lost_) return true;
    // finished_ is cleared before reaping. The lock is released because reapFinished takes mu_
    // itself.
    finished_ = false;
    lock.unlock();
    reapFinished();
    lock.lock();
  }
}

void Connector::reapFinished() {
  std::vector<std::shared_ptr<Connection>> done;
  {
    std::scoped_lock lock(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      // Only connections that report Finished are taken; the others stay for a later pass.
      if ((*it)->Finished()) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after the lock is released.
  for (const auto& connection : done) connection->Join();
}

void Connector::install(const std::shared_ptr<Connection>& connection) {
  connection->On(std::string(kConnectionEvent), [this](const std::shared_ptr<Connection>& c, std::string_view) {
    onSocketConnected(c);
    return types::Error();
  });
  connection->On(std::string(kDisconnectionEvent), [this](const std::shared_ptr<Connection>& c, std::string_view) {
    onSocketDisconnect(c);
    return types::Error();
  });
  connection->On("authenticated", withoutPayload([] { setStatus("Connected"); }));
  connection->On("unauthorized", withoutPayload([] { setStatus("Unauthorized"); }));
  // The payload is logged compacted. A payload that is not JSON becomes the handler's error.
  connection->On("error", [](const std::shared_ptr<Connection>&, std::string_view payload) {
    types::Result<std::string> value = types::CompactJson(payload);
    if (!value.ok()) return value.error();
    log::Error(value.value());
    return types::Error();
  });
  // A payload that does not decode as a job becomes the handler's error, and no task is started.
  connection->On("job_waiting_queue", [this](const std::shared_ptr<Connection>& c, std::string_view payload) {
    types::Result<types::Job> job = types::DecodeJob(payload);
    if (!job.ok()) return job.error();
    // The job runs as a task in tasks_, so the final Wait in Run and in the destructor covers it.
    OnJobRecieved(c, job.value(), options_.measurements, tasks_);
    return types::Error();
  });
  connection->On("node_status_changed", [](const std::shared_ptr<Connection>&, std::string_view payload) {
    types::Result<StatusUpdate> update = DecodeStatusUpdate(payload);
    if (!update.ok()) return update.error();
    OnStatusChanged(update.value());
    return types::Error();
  });
  connection->On("node_update_requested", [](const std::shared_ptr<Connection>&, std::string_view payload) {
    return OnNodeUpdateRequested(payload);
  });
}

void Connector::onSocketConnected(const std::shared_ptr<Connection>& connection) {
  // The token is checked on each connect, reconnections included.
  types::Result<types::UserResponse> user = options_.check_token(token_);
  if (!user.ok()) {
    log::Error(user.error());
    // With a refused token the connection stays open, but authenticate is never sent.
    setStatus("Not Logged In");
    return;
  }
  log::Info("Successfully logged in to Pylonex");
  setStatus("Authenticating");
  sysconfig::GetConfig().SetUser(user->Email);
  if (types::Error err = connection->Emit("authenticate", types::EncodeAuthEmit({token_}))) log::Error(err);
}

void Connector::onSocketDisconnect(const std::shared_ptr<Connection>& connection) {
  // The status is set even for stale or stopping connections. Only the loss of the current
  // connection wakes Run.
  setStatus("Disconnected");
  std::scoped_lock lock(mu_);
  if (stopping_ || connection != current_) return;
  log::Error("Disconnected, reconnecting...");
  lost_ = true;
  cv_.notify_all();
}

void Connect(const std::string& token) {
  // The connector lives inside the process task and runs until that task is asked to stop.
  utils::ProcessTasks().Spawn("ws-connect", [token](std::stop_token stop) {
    Connector connector(token);
    connector.Run(stop);
  });
}

}  // namespace pylonex::socket
