#pragma once
// One Socket.IO connection to the job server: the reader, writer and pinger
// threads over a transport, the outgoing queue and the table of event
// handlers.
//
// Life of a connection: Create (alive) -> On(...) for every handler -> Start
// -> ... -> Close (by anyone, once: raises "disconnection") -> Join (by the
// owner, from a thread of its own). Frames leave in the order they were
// queued; a closed connection accepts no more frames.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "socket/engineio.h"
#include "socket/transport.h"
#include "types/errors.h"
#include "utils/task.h"

namespace pylonex::socket {

// Events the client raises itself: on the server's open packet (on the reader
// thread, before the next frame is read) and when the connection closes (on
// whichever thread closed it).
inline constexpr std::string_view kConnectionEvent = "connection";
inline constexpr std::string_view kDisconnectionEvent = "disconnection";

struct ConnectionOptions {
  std::chrono::milliseconds ping_interval{30000};  // first ping one interval after Start
  std::chrono::milliseconds read_limit{60000};     // per frame
  std::chrono::milliseconds write_limit{60000};    // per frame
  // An emit fails with "socket overflood" when this many frames wait.
  std::size_t queue_capacity = 500;
  // The writer closes the connection when more than this many frames wait.
  std::size_t writer_close_above = 498;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Runs one event. `payload` is the payload's JSON text as received (empty
  // when there is none). An error means the payload did not decode into the
  // handler's record: the event is dropped (and logged at debug level).
  using Handler = std::function<types::Error(const std::shared_ptr<Connection>& connection, std::string_view payload)>;

  // `tasks` runs one task per incoming event and must outlive the connection.
  static std::shared_ptr<Connection> Create(std::unique_ptr<ITransport> transport, ConnectionOptions options,
                                            utils::TaskGroup& tasks);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Installs (or replaces) the handler of `event`. Thread-safe.
  void On(std::string event, Handler handler);

  // Starts the reader, writer and pinger. `on_finished` runs on the last of
  // them to end, as its final act. Call once.
  void Start(std::function<void()> on_finished = {});

  // Frames `payload_json` (compact JSON) as an event and queues it; does not
  // wait for the write. Fails with "socket overflood" when the queue is full
  // and with "use of closed network connection" once the connection is closed.
  types::Error Emit(std::string_view event, std::string_view payload_json);

  // Closes once: breaks the transport, drops the queued frames, stops the
  // writer and pinger, then raises "disconnection" outside every lock. Later
  // calls do nothing. Never blocks on I/O; safe from any thread, handlers included.
  void Close();

  bool Alive() const;
  // True once the reader, writer and pinger have all ended.
  bool Finished() const;
  // Waits for the reader, writer and pinger and releases the transport. Only
  // after Close (it closes quietly, without raising, if needed), and never
  // from one of those threads.
  void Join();

  // The server's open packet (empty until it arrived).
  Handshake ServerHandshake() const;
  // Frames waiting in the outgoing queue.
  std::size_t Queued() const;

  // Process-wide counts, for leak checks in tests: connection objects alive,
  // and reader/writer/pinger threads running.
  static int LiveObjects();
  static int LiveThreads();

 private:
  Connection(std::unique_ptr<ITransport> transport, ConnectionOptions options, utils::TaskGroup& tasks);

  void readLoop();
  void writeLoop();
  void pingLoop();
  // False: protocol error, the caller closes.
  bool handleFrame(const std::string& text);
  types::Error enqueue(std::string frame);
  void close(bool raise);
  void raise(std::string_view event, std::string_view payload);
  void threadEnded();

  const ConnectionOptions options_;
  utils::TaskGroup& tasks_;

  mutable std::mutex live_mu_;  // taken before queue_mu_
  bool alive_ = true;                      // guarded by live_mu_
  std::unique_ptr<ITransport> transport_;  // guarded by live_mu_ for Close/Join; the reader and writer use it unlocked while they run

  mutable std::mutex queue_mu_;
  std::condition_variable writer_cv_;
  std::condition_variable pinger_cv_;
  std::deque<std::string> queue_;  // guarded by queue_mu_
  bool closed_ = false;            // guarded by queue_mu_

  mutable std::shared_mutex handlers_mu_;
  std::map<std::string, Handler, std::less<>> handlers_;  // guarded by handlers_mu_

  mutable std::mutex handshake_mu_;
  Handshake handshake_;  // guarded by handshake_mu_

  std::function<void()> on_finished_;
  std::atomic<int> running_{0};
  std::jthread reader_;
  std::jthread writer_;
  std::jthread pinger_;
};

}  // namespace pylonex::socket
