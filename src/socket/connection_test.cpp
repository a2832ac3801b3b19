/*
 * Tests Connection against an in-memory server: a Wire shared by the test and a FakeTransport
 * holds the frames to be read and records the frames written, and it can stall writes on demand.
 * Each test builds a Fixture, which creates the connection and installs a "disconnection" handler
 * that counts its calls. When the Fixture is destroyed it closes the connection, joins it and
 * waits for the task group, in that order. Tests push frames or emit, then wait on the Wire's
 * condition variable or poll with eventually. They then check the frames written, how many times
 * the connection was closed and the thread counts.
 */
#include "socket/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace pylonex::socket {
namespace {

using namespace std::chrono_literals;

// The far end of a fake transport, kept by the test.
struct Wire {
  std::mutex mu;
  // Every change to the fields below notifies cv, so the blocked Read and Write of FakeTransport
  // and any WaitFor all wake and recheck.
  std::condition_variable cv;
  std::deque<Message> incoming;       // guarded by mu
  std::vector<std::string> written;   // guarded by mu
  bool closed = false;                // guarded by mu
  bool hold_writes = false;           // guarded by mu: Write waits while set
  // Counted before Write waits on hold_writes, so a test can see that the writer has taken a frame
  // off the queue even while that frame is stalled.
  int writes_started = 0;             // guarded by mu
  // Counts every Close call without deduplicating, so a test can prove the connection closed its
  // transport exactly once however many threads closed it.
  int close_calls = 0;                // guarded by mu

  void Push(std::string text, bool binary = false) {
    std::scoped_lock lock(mu);
    incoming.push_back({std::move(text), binary});
    cv.notify_all();
  }
  void HoldWrites(bool hold) {
    std::scoped_lock lock(mu);
    hold_writes = hold;
    cv.notify_all();
  }
  std::vector<std::string> Written() {
    std::scoped_lock lock(mu);
    return written;
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(*this); });
  }
};

class FakeTransport : public ITransport {
 public:
  explicit FakeTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  // Waits up to `limit` for a frame or a close. On timeout it also marks the wire closed, so every
  // later Read and Write fails as well. Closed is tested before incoming, so frames still waiting
  // after a close are never returned.
  types::Result<Message> Read(std::chrono::milliseconds limit) override {
    std::unique_lock lock(wire_->mu);
    if (!wire_->cv.wait_for(lock, limit, [&] { return wire_->closed || !wire_->incoming.empty(); })) {
      wire_->closed = true;
      return types::Error::New("read limit");
    }
    if (wire_->closed) return types::Error::New("closed");
    Message m = std::move(wire_->incoming.front());
    wire_->incoming.pop_front();
    return m;
  }
  // The write limit is ignored: while hold_writes is set, this blocks until the test releases it
  // or the transport closes. A frame is recorded only if the wire is still open once the wait
  // ends.
  types::Error Write(std::string_view text, std::chrono::milliseconds) override {
    std::unique_lock lock(wire_->mu);
    ++wire_->writes_started;
    wire_->cv.notify_all();
    wire_->cv.wait(lock, [&] { return wire_->closed || !wire_->hold_writes; });
    if (wire_->closed) return types::Error::New("closed");
    wire_->written.emplace_back(text);
    wire_->cv.notify_all();
    return types::Error();
  }
  // Only sets the flag and wakes waiters. A Read or Write blocked on the wire then returns
  // "closed", and this is how Close breaks the connection's threads out of I/O.
  void Close() override {
    std::scoped_lock lock(wire_->mu);
    wire_->closed = true;
    ++wire_->close_calls;
    wire_->cv.notify_all();
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// Polls `pred` until it holds or `timeout` passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  // For conditions outside the Wire's mutex, such as atomic counters or Connection getters. It
  // polls every millisecond until `pred` holds or the deadline passes.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

ConnectionOptions fastOptions() {
  ConnectionOptions options;
  // An hour-long ping interval keeps pings out of `written`, so tests can count frames exactly.
  // Limits of 10s keep Read and Write from timing out during a test.
  options.ping_interval = 1h;  // tests that want pings shorten it
  options.read_limit = 10s;
  options.write_limit = 10s;
  return options;
}

struct Fixture {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  utils::TaskGroup tasks;
  std::shared_ptr<Connection> connection;
  std::atomic<int> disconnections{0};

  explicit Fixture(ConnectionOptions options = fastOptions()) {
    connection = Connection::Create(std::make_unique<FakeTransport>(wire), options, tasks);
    // Close raises "disconnection" only once, so `disconnections` should end at 1 in every test
    // that closes.
    connection->On(std::string(kDisconnectionEvent), [this](const std::shared_ptr<Connection>& c, std::string_view) {
      ++disconnections;
      c->Close();  // closing again from the handler returns at once
      return types::Error();
    });
  }
  // Join is allowed only after Close. Wait then drains the per-event tasks, which may still hold
  // the connection, before `tasks` is destroyed.
  ~Fixture() {
    connection->Close();
    connection->Join();
    tasks.Wait();
  }
};

// "first" leaves the queue and stalls in Write, so the queue starts empty. The next 500 emits fill
// it to queue_capacity (500), and the 501st is refused. Refusing a frame does not close the
// connection.
TEST(ConnectionTest, EmitFailsWithOverfloodWhenFiveHundredFramesWait) {
  Fixture f;
  f.wire->HoldWrites(true);
  f.connection->Start();
  ASSERT_FALSE(f.connection->Emit("first", "1"));  // taken by the writer, which then blocks
  // Without this wait, "first" might still be in the queue and the refusal would come one emit
  // early.
  ASSERT_TRUE(f.wire->WaitFor([](Wire& w) { return w.writes_started == 1; }));
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(f.connection->Emit("e", std::to_string(i))) << i;
  types::Error err = f.connection->Emit("e", "500");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "socket overflood");
  EXPECT_TRUE(f.connection->Alive());
}

// Once writes are released, the writer finishes "first" and finds `waiting` frames queued. At 498
// it is not above writer_close_above, so every frame goes out in order. At 499 the writer closes,
// the 499 frames are dropped and only "first" was written.
TEST(ConnectionTest, WriterClosesWhenMoreThan498FramesWait) {
  struct Case {
    int waiting;
    bool closes;
  };
  for (const Case c : {Case{498, false}, Case{499, true}}) {
    SCOPED_TRACE(c.waiting);
    Fixture f;
    f.wire->HoldWrites(true);
    f.connection->Start();
    ASSERT_FALSE(f.connection->Emit("first", "0"));
    ASSERT_TRUE(f.wire->WaitFor([](Wire& w) { return w.writes_started == 1; }));
    for (int i = 0; i < c.waiting; ++i) ASSERT_FALSE(f.connection->Emit("e", std::to_string(i)));
    f.wire->HoldWrites(false);
    if (c.closes) {
      ASSERT_TRUE(eventually([&] { return f.disconnections.load() == 1; }));
      EXPECT_TRUE(f.wire->WaitFor([](Wire& w) { return w.closed; }));
      EXPECT_EQ(f.connection->Queued(), 0u);  // dropped, not sent
      EXPECT_EQ(f.wire->Written().size(), 1u);
      EXPECT_EQ(f.connection->Emit("late", "1").Text(), "use of closed network connection");
    } else {
      // `waiting` frames plus "first". For 498, that is 499 writes.
      ASSERT_TRUE(f.wire->WaitFor([&](Wire& w) { return w.written.size() == static_cast<size_t>(c.waiting) + 1; }));
      std::vector<std::string> written = f.wire->Written();
      EXPECT_EQ(written.front(), R"(42["first",0])");
      // Payloads run from 0 to waiting-1, so with 498 waiting the last frame carries 497.
      EXPECT_EQ(written.back(), R"(42["e",)" + std::to_string(c.waiting - 1) + "]");  // in order
      EXPECT_TRUE(f.connection->Alive());
    }
  }
}

// Eight closer threads race with the reader, which closes on the protocol error of "not a frame".
// Across all of them "disconnection" runs once and the transport is closed once.
TEST(ConnectionTest, CloseRaisesDisconnectionOnceFromManyClosers) {
  Fixture f;
  f.connection->Start();
  std::vector<std::jthread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { f.connection->Close(); });
  f.wire->Push("not a frame");  // the reader closes too
  // Destroying the jthreads joins them, so every Close call has returned before the checks below.
  closers.clear();
  ASSERT_TRUE(f.wire->WaitFor([](Wire& w) { return w.closed; }));
  f.connection->Join();
  EXPECT_EQ(f.disconnections.load(), 1);
  EXPECT_EQ(f.wire->close_calls, 1);
  EXPECT_TRUE(f.connection->Finished());
  EXPECT_FALSE(f.connection->Alive());
}

// Each case pushes one frame followed by a ping. A connection that survives answers the ping with
// "3"; one that closed on the first frame writes nothing. `typed` stays 0 in every surviving case:
// the string payload is refused by the handler and dropped, and "421" carries an ack id, so it is
// ignored.
TEST(ConnectionTest, ReaderAnswersPingsAndClosesOnBadInput) {
  struct Case {
    std::string name;
    Message message;
    bool closes;
  };
  const Case cases[] = {
      {"ping", {"2", false}, false},
      {"unknown event", {R"(42["nobody_listens",{}])", false}, false},
      {"undecodable payload", {R"(42["typed","text"])", false}, false},
      {"ack request", {R"(421["typed",{}])", false}, false},
      {"binary", {"2", true}, true},
      {"empty", {"", false}, true},
      {"garbage", {"hello", false}, true},
      {"bad open packet", {"0[]", false}, true},
      {"bad event", {"42[1]", false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::atomic<int> typed{0};
    f.connection->On("typed", [&](const std::shared_ptr<Connection>&, std::string_view payload) {
      if (!payload.starts_with("{")) return types::Error::New("not an object");
      ++typed;
      return types::Error();
    });
    f.connection->Start();
    f.wire->Push(c.message.data, c.message.binary);
    f.wire->Push("2");  // a ping after it is answered only if the connection survived
    if (c.closes) {
      ASSERT_TRUE(eventually([&] { return f.disconnections.load() == 1; }));
      EXPECT_TRUE(f.wire->Written().empty());
    } else {
      // The "ping" case answers its own frame as well as the trailing ping.
      size_t pongs = c.name == "ping" ? 2 : 1;
      ASSERT_TRUE(f.wire->WaitFor([&](Wire& w) { return w.written.size() == pongs; }));
      EXPECT_EQ(f.wire->Written(), std::vector<std::string>(pongs, "3"));
      EXPECT_TRUE(f.connection->Alive());
      EXPECT_EQ(typed.load(), 0);
    }
  }
}

// The "connection" handler spins until `release` is set while "hello" already waits on the wire.
// An empty `order` after 50ms shows that the reader has not moved on to the next frame.
TEST(ConnectionTest, OpenPacketRunsConnectionOnTheReaderBeforeTheNextFrame) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> order;  // guarded by mu
  std::atomic<bool> release{false};
  f.connection->On(std::string(kConnectionEvent), [&](const std::shared_ptr<Connection>& c, std::string_view) {
    while (!release) std::this_thread::sleep_for(1ms);
    std::scoped_lock lock(mu);
    // The handshake is stored before "connection" runs, so the sid from the open packet ("s1") is
    // already visible here.
    order.push_back("connection:" + c->ServerHandshake().sid);
    return types::Error();
  });
  f.connection->On("hello", [&](const std::shared_ptr<Connection>&, std::string_view payload) {
    std::scoped_lock lock(mu);
    order.push_back("hello:" + std::string(payload));
    return types::Error();
  });
  f.connection->Start();
  f.wire->Push(R"(0{"sid":"s1","upgrades":[],"pingInterval":1,"pingTimeout":1})");
  f.wire->Push(R"(42["hello",{"n":1}])");
  std::this_thread::sleep_for(50ms);
  {
    std::scoped_lock lock(mu);
    EXPECT_TRUE(order.empty());
  }
  release = true;
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock lock(mu);
    return order.size() == 2;
  }));
  std::scoped_lock lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"connection:s1", R"(hello:{"n":1})"}));
}

// With a 30ms interval and the first ping one interval after Start, three pings go out at about
// 30, 60 and 90ms. The check asks for at least 85ms.
TEST(ConnectionTest, PingerSendsEveryIntervalAndStopsWithTheConnection) {
  ConnectionOptions options = fastOptions();
  options.ping_interval = 30ms;
  Fixture f(options);
  auto started = std::chrono::steady_clock::now();
  f.connection->Start();
  ASSERT_TRUE(f.wire->WaitFor([](Wire& w) { return w.written.size() >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 85ms);  // first ping one interval after start
  // Nothing is emitted and nothing is pushed, so every written frame must be a ping.
  for (const std::string& frame : f.wire->Written()) EXPECT_EQ(frame, "2");
  f.connection->Close();
  f.connection->Join();
  EXPECT_TRUE(f.connection->Finished());
}

// No frame is ever pushed, so FakeTransport's Read fails after 50ms, and the reader closes the
// connection, raising "disconnection".
TEST(ConnectionTest, ReadLimitClosesTheConnection) {
  ConnectionOptions options = fastOptions();
  options.read_limit = 50ms;
  Fixture f(options);
  f.connection->Start();
  ASSERT_TRUE(eventually([&] { return f.disconnections.load() == 1; }));
  f.connection->Join();
}

TEST(ConnectionTest, JoinLeavesNoThreads) {
  // LiveThreads is process-wide, so the test compares against a baseline taken before the Fixture
  // exists.
  int before = Connection::LiveThreads();
  {
    Fixture f;
    std::atomic<bool> finished{false};
    f.connection->Start([&] { finished = true; });
    EXPECT_EQ(Connection::LiveThreads(), before + 3);
    f.connection->Close();
    f.connection->Join();
    // on_finished runs on the last thread to end, so it has already run by the time Join returns.
    EXPECT_TRUE(finished.load());
  }
  EXPECT_EQ(Connection::LiveThreads(), before);
  // This holds only once the Fixture has released its connection and drained its tasks, and only
  // if no connection from an earlier test is still alive.
  EXPECT_EQ(Connection::LiveObjects(), 0);
}

}  // namespace
}  // namespace pylonex::socket
