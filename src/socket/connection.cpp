/*
 * Runs a socket session over an ITransport with three threads. The reader reads frames and raises
 * events, the writer drains a bounded queue of frames into the transport, and the pinger queues
 * "2" every ping_interval. Every outgoing frame goes through enqueue. The first close flips
 * alive_, closes the transport, sets closed_ and empties the queue under queue_mu_, and wakes the
 * writer and the pinger. Handlers are registered by event name and looked up under a shared lock,
 * and event frames run on tasks_ with a shared_ptr that keeps the connection alive. Handlers must
 * be registered with On before Start.
 */
#include "socket/connection.h"

#include <utility>

#include "utils/log.h"

namespace pylonex::socket {
namespace {

// Counters across all connections: objects built and not yet destroyed, and loop threads started
// and not yet ended.
std::atomic<int> g_objects{0};
std::atomic<int> g_threads{0};

// Frames can be large; a log line shows their start only.
std::string preview(std::string_view text) {
  // A 100-character frame is logged as its first 80 characters plus "...".
  constexpr size_t kMax = 80;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

// raise and handleFrame call shared_from_this, which needs the connection to be owned by a
// shared_ptr from the start.
std::shared_ptr<Connection> Connection::Create(std::unique_ptr<ITransport> transport, ConnectionOptions options,
                                               utils::TaskGroup& tasks) {
  return std::shared_ptr<Connection>(new Connection(std::move(transport), options, tasks));
}

Connection::Connection(std::unique_ptr<ITransport> transport, ConnectionOptions options, utils::TaskGroup& tasks)
    : options_(options), tasks_(tasks), transport_(std::move(transport)) {
  ++g_objects;
}

Connection::~Connection() {
  // Closed without the disconnection event, so no handler runs during destruction.
  close(false);
  // The owner joins before letting go, and the threads never hold the last
  // reference, so this never runs on one of them.
  for (std::jthread* t : {&reader_, &writer_, &pinger_}) {
    if (t->joinable()) t->join();
  }
  --g_objects;
}

int Connection::LiveObjects() { return g_objects.load(); }
int Connection::LiveThreads() { return g_threads.load(); }

void Connection::On(std::string event, Handler handler) {
  std::unique_lock lock(handlers_mu_);
  // A second registration for the same event replaces the first.
  handlers_[std::move(event)] = std::move(handler);
}

void Connection::Start(std::function<void()> on_finished) {
  on_finished_ = std::move(on_finished);
  // The count is set before any thread starts, so a thread that ends at once cannot bring it to 0
  // early.
  running_ = 3;
  g_threads += 3;
  // The handlers are in place before the reader starts, so the open packet
  // always finds "connection".
  reader_ = utils::StartThread("ws-reader", [this](std::stop_token) { readLoop(); threadEnded(); });
  writer_ = utils::StartThread("ws-writer", [this](std::stop_token) { writeLoop(); threadEnded(); });
  pinger_ = utils::StartThread("ws-pinger", [this](std::stop_token) { pingLoop(); threadEnded(); });
}

void Connection::threadEnded() {
  --g_threads;
  // Only the thread that takes the count to 0 calls on_finished_, and it calls it on that thread.
  if (--running_ == 0 && on_finished_) on_finished_();
}

types::Error Connection::Emit(std::string_view event, std::string_view payload_json) {
  return enqueue(EncodeEvent(event, payload_json));
}

types::Error Connection::enqueue(std::string frame) {
  {
    std::scoped_lock lock(queue_mu_);
    if (closed_) return types::Error::New("use of closed network connection");
    // When queue_capacity frames are waiting, further frames are refused rather than blocking the
    // caller.
    if (queue_.size() >= options_.queue_capacity) return types::Error::New("socket overflood");
    queue_.push_back(std::move(frame));
  }
  writer_cv_.notify_one();
  return types::Error();
}

void Connection::Close() { close(true); }

void Connection::close(bool raise_event) {
  // alive_ is flipped only once, so the transport is closed and the queue dropped on the first
  // call only. live_mu_ is always taken before queue_mu_.
  bool was_alive = false;
  {
    std::scoped_lock live(live_mu_);
    if (alive_) {
      was_alive = true;
      alive_ = false;
      if (transport_) transport_->Close();
      // The dropped frames are freed after queue_mu_ is released.
      std::deque<std::string> dropped;
      {
        std::scoped_lock queue(queue_mu_);
        closed_ = true;
        dropped.swap(queue_);
      }
      // Both waits check closed_, so the writer and the pinger each return after this wake.
      writer_cv_.notify_all();
      pinger_cv_.notify_all();
    }
  }
  // Outside the lock: the handler may close this connection again, which
  // then returns at once.
  if (was_alive && raise_event) raise(kDisconnectionEvent, "");
}

bool Connection::Alive() const {
  std::scoped_lock lock(live_mu_);
  return alive_;
}

bool Connection::Finished() const { return running_.load() == 0; }

// Closes without the event and joins all three threads. The transport is then moved out under
// live_mu_ and destroyed after that lock is released.
void Connection::Join() {
  close(false);
  for (std::jthread* t : {&reader_, &writer_, &pinger_}) {
    if (t->joinable()) t->join();
  }
  std::unique_ptr<ITransport> transport;
  {
    std::scoped_lock live(live_mu_);
    transport.swap(transport_);
  }
  // Destroyed outside the lock: this waits for the transport's own thread.
}

Handshake Connection::ServerHandshake() const {
  std::scoped_lock lock(handshake_mu_);
  return handshake_;
}

std::size_t Connection::Queued() const {
  std::scoped_lock lock(queue_mu_);
  return queue_.size();
}

void Connection::raise(std::string_view event, std::string_view payload) {
  Handler handler;
  {
    std::shared_lock lock(handlers_mu_);
    auto it = handlers_.find(event);
    if (it == handlers_.end()) {
      log::Debug("No handler for event ", std::string(event), "; dropped");
      return;
    }
    // The handler is copied so it runs without the lock, and On may replace it meanwhile. A
    // handler error is only logged.
    handler = it->second;
  }
  if (types::Error err = handler(shared_from_this(), payload)) {
    log::Debug("Dropped event ", std::string(event), ": ", err);
  }
}

void Connection::readLoop() {
  for (;;) {
    types::Result<Message> message = transport_->Read(options_.read_limit);
    if (!message.ok()) {
      // After a local close a failing read is expected, so the warning is logged only while the
      // connection is still alive.
      if (Alive()) log::Warning("Job server connection failed: ", message.error());
      Close();
      return;
    }
    if (message->binary) {
      log::Error("Unexpected binary frame from the job server");
      Close();
      return;
    }
    if (!handleFrame(message->data)) {
      Close();
      return;
    }
  }
}

bool Connection::handleFrame(const std::string& text) {
  Frame frame = ParseFrame(text);
  switch (frame.kind) {
    case FrameKind::kOpen: {
      types::Result<Handshake> handshake = DecodeHandshake(frame.payload);
      if (!handshake.ok()) {
        log::Error("Invalid open packet from the job server: ", handshake.error());
        return false;
      }
      {
        std::scoped_lock lock(handshake_mu_);
        handshake_ = std::move(handshake).value();
      }
      // "connection" is raised on the reader thread itself, after the handshake is stored, so
      // ServerHandshake is valid inside the handler.
      raise(kConnectionEvent, "");
      return true;
    }
    case FrameKind::kPing:
      (void)enqueue("3");
      return true;
    case FrameKind::kProbe:
      (void)enqueue("3probe");
      return true;
    case FrameKind::kIgnored:
      return true;
    case FrameKind::kEvent: {
      // The handler runs in a task of its own so that a slow one never holds
      // up the reader.
      tasks_.Spawn("ws-event", [self = shared_from_this(), event = std::move(frame.event),
                                payload = std::move(frame.payload)](std::stop_token) { self->raise(event, payload); });
      return true;
    }
    // Falls out of the switch to the shared log-and-fail path below.
    case FrameKind::kProtocolError:
      break;
  }
  log::Error("Invalid frame from the job server (", frame.event, "): ", preview(text));
  return false;
}

void Connection::writeLoop() {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    writer_cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    // closed_ is checked before the queue, so frames still waiting at close are never written.
    if (closed_) return;
    if (queue_.size() > options_.writer_close_above) {
      size_t waiting = queue_.size();
      // queue_mu_ is released before Close, which takes queue_mu_ itself.
      lock.unlock();
      log::Error("Too many frames waiting to be sent to the job server (", waiting, "); closing the connection");
      Close();
      return;
    }
    std::string frame = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released during Write, so enqueue keeps working while a slow write is in
    // progress.
    lock.unlock();
    types::Error err = transport_->Write(frame, options_.write_limit);
    if (err) {
      if (Alive()) log::Warning("Job server connection failed: ", err);
      Close();
      return;
    }
    lock.lock();
  }
}

void Connection::pingLoop() {
  // next advances by a fixed step from the start, so the cadence does not drift with the time
  // enqueue takes.
  auto next = std::chrono::steady_clock::now() + options_.ping_interval;
  std::unique_lock lock(queue_mu_);
  for (;;) {
    // wait_until with a predicate returns true only when closed_ is set; a timeout returns false
    // and sends a ping.
    if (pinger_cv_.wait_until(lock, next, [this] { return closed_; })) return;
    next += options_.ping_interval;
    // queue_mu_ is released because enqueue locks it.
    lock.unlock();
    (void)enqueue("2");
    lock.lock();
  }
}

}  // namespace pylonex::socket
