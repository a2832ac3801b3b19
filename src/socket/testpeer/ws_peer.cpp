#include "socket/testpeer/ws_peer.h"

#include <deque>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace pylonex::socket::testpeer {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

}  // namespace

// Sessions hold a reference to this object, so it must outlive every handler; the destructor
// ensures that by joining the thread.
struct WsPeer::Impl {
  // Handlers capture a shared_ptr to the session, so it lives while an operation is pending or
  // while self_hold is set.
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& impl, tcp::socket socket) : impl(impl), ws(std::move(socket)) {}

    Impl& impl;
    websocket::stream<beast::tcp_stream> ws;
    // Stays -1 until async_accept succeeds; read() indexes frames with it and is only started
    // after that.
    int index = -1;  // handshake order
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    struct Out {
      std::string data;
      bool binary;
    };
    // Outgoing messages go out one at a time, in order; writing is true while an async_write is in
    // flight, since the stream allows only one.
    std::deque<Out> out;
    bool writing = false;
    bool open = false;
    bool stalled = false;
    std::shared_ptr<Session> self_hold;

    void start() {
      auto self = shared_from_this();
      // On a read error the handler returns and drops the last shared_ptr, which destroys the
      // session.
      http::async_read(ws.next_layer(), buffer, request, [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->onRequest();
      });
    }

    void onRequest() {
      {
        std::scoped_lock lock(impl.mu);
        // These are recorded before any option is checked, so refused and unanswered handshakes
        // are visible too.
        impl.last_target = std::string(request.target());
        std::ostringstream head;
        // Each header is written as "Name: value\r\n"; the request line is not included.
        for (const auto& field : request) head << field.name_string() << ": " << field.value() << "\r\n";
        impl.last_head = head.str();
      }
      auto self = shared_from_this();
      if (!impl.options.answer_handshake) {
        stalled = true;
        self_hold = self;  // no operation is pending to keep the session alive
        return;
      }
      if (!impl.options.accept_websocket) {
        // Version 11 is HTTP/1.1; the handler captures the response's shared_ptr so it outlives
        // the async write.
        auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
        response->body() = "not found";
        response->prepare_payload();
        http::async_write(ws.next_layer(), *response, [self, response](beast::error_code, std::size_t) {
          beast::error_code ignored;
          // The socket is closed whether or not the write succeeded; open was never set, so
          // open_count is unchanged.
          self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
          self->ws.next_layer().socket().close(ignored);
        });
        return;
      }
      ws.read_message_max(64 * 1024 * 1024);
      ws.async_accept(request, [self](beast::error_code ec) {
        if (ec) return;
        self->open = true;
        {
          std::scoped_lock lock(self->impl.mu);
          // The slot index is the number of earlier handshakes, so the first connection gets 0 and
          // the second gets 1; a slot is added even without record_frames, so Connections still
          // counts handshakes.
          self->index = static_cast<int>(self->impl.frames.size());
          self->impl.frames.emplace_back();
          self->impl.open_count++;
          self->impl.cv.notify_all();
        }
        // open is already true here, so the frame is queued ahead of any pong or responder reply.
        if (!self->impl.options.open_frame.empty()) self->send(self->impl.options.open_frame, false);
        self->read();
      });
    }

    void read() {
      auto self = shared_from_this();
      buffer.clear();
      ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
        if (ec) {
          // A read error from a peer close, a drop or a broken socket marks the session closed,
          // and no new read is started.
          self->closed();
          return;
        }
        std::string text = beast::buffers_to_string(self->buffer.data());
        std::function<std::vector<std::string>(const std::string&)> responder;
        bool pong = false;
        {
          std::scoped_lock lock(self->impl.mu);
          if (self->impl.options.record_frames) self->impl.frames[static_cast<size_t>(self->index)].push_back(text);
          // The responder is copied under the lock and called after the lock is released. A
          // responder can therefore call the peer's locking methods, and SetResponder can replace
          // it in the meantime.
          responder = self->impl.responder;
          // Only a frame exactly "2" is a ping; its "3" is queued before the responder's replies.
          pong = self->impl.answer_pings && text == "2";
          self->impl.cv.notify_all();
        }
        if (pong) self->send("3", false);
        if (responder) {
          for (std::string& reply : responder(text)) self->send(std::move(reply), false);
        }
        self->read();
      });
    }

    void send(std::string data, bool binary) {
      // Sends to a closed or not yet accepted session are dropped.
      if (!open) return;
      out.push_back({std::move(data), binary});
      // If a write is already in flight, its completion handler picks up the queued message.
      if (!writing) writeNext();
    }

    void writeNext() {
      // Clears writing when the queue empties or the session closes, so the next send starts a new
      // chain.
      if (out.empty() || !open) {
        writing = false;
        return;
      }
      writing = true;
      ws.binary(out.front().binary);
      auto self = shared_from_this();
      ws.async_write(net::buffer(out.front().data), [self](beast::error_code ec, std::size_t) {
        if (ec) {
          self->closed();
          return;
        }
        self->out.pop_front();
        self->writeNext();
      });
    }

    void drop() {
      beast::error_code ignored;
      // Moving self_hold into a local lets a stalled session be freed once drop returns; keep
      // holds it during the calls below.
      auto keep = std::move(self_hold);
      ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      ws.next_layer().socket().close(ignored);
      // A pending read then fails and calls closed again, which returns at once because open is
      // false.
      closed();
    }

    void closed() {
      // Prevents a second decrement when several paths report the end, such as drop followed by
      // the failed read, or a failed read and a failed write.
      if (!open) return;
      open = false;
      out.clear();
      std::scoped_lock lock(impl.mu);
      impl.open_count--;
      impl.cv.notify_all();
    }
  };

  explicit Impl(Options opts) : options(std::move(opts)), acceptor(ioc), answer_pings(options.answer_pings) {
    // Port 0 lets the system choose a free port, which is read back after listen.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The first accept is queued before the thread starts, so run() has work at once.
    accept();
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // Runs on the peer thread because the acceptor and the sessions are used only there.
    net::post(ioc, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      for (auto& weak : sessions) {
        if (auto s = weak.lock()) s->drop();
      }
    });
    // Releasing the guard lets run() return once the remaining handlers finish, so join can
    // complete.
    work.reset();
    thread.join();
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // An accept error, such as the one caused by closing the acceptor in the destructor, ends
      // the accept loop.
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      auto session = std::make_shared<Session>(*this, std::move(socket));
      // Only a weak_ptr is kept, so this list never keeps a session alive.
      sessions.push_back(session);
      session->start();
      accept();
    });
  }

  // Newest session that completed the WebSocket handshake (peer thread only).
  std::shared_ptr<Session> newest() {
    // Scans from the latest accepted connection backwards and skips sessions that have expired,
    // never finished the handshake, or closed.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (auto s = it->lock(); s && s->open) return s;
    }
    return nullptr;
  }

  Options options;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(ioc)};
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::vector<std::weak_ptr<Session>> sessions;  // peer thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::vector<std::string>> frames;  // guarded by mu; one list per handshake, in order
  int open_count = 0;                             // guarded by mu
  std::string last_target;                        // guarded by mu
  std::string last_head;                          // guarded by mu
  bool answer_pings;                              // guarded by mu
  std::function<std::vector<std::string>(const std::string&)> responder;  // guarded by mu

  std::thread thread;
};

WsPeer::WsPeer() : WsPeer(Options()) {}
WsPeer::WsPeer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
WsPeer::~WsPeer() = default;

uint16_t WsPeer::Port() const { return impl_->port; }

std::string WsPeer::Url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/socket.io/?EIO=3&transport=websocket";
}

std::vector<std::string> WsPeer::Frames(int index) const {
  std::scoped_lock lock(impl_->mu);
  // A negative index concatenates every connection's frames in handshake order, so lists ["a","b"]
  // and ["c"] give ["a","b","c"]. An index not yet handed out gives an empty list.
  if (index >= 0) {
    if (static_cast<size_t>(index) >= impl_->frames.size()) return {};
    return impl_->frames[static_cast<size_t>(index)];
  }
  std::vector<std::string> all;
  for (const auto& list : impl_->frames) all.insert(all.end(), list.begin(), list.end());
  return all;
}

int WsPeer::Connections() const {
  std::scoped_lock lock(impl_->mu);
  // Counts completed handshakes, closed ones included, because a frames slot is never removed.
  return static_cast<int>(impl_->frames.size());
}

int WsPeer::OpenConnections() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->open_count;
}

std::string WsPeer::LastTarget() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->last_target;
}

std::string WsPeer::LastRequestHead() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->last_head;
}

void WsPeer::Send(std::string text) {
  // Posted to the peer thread because newest and the session queues are used only there; with no
  // open connection the text is dropped.
  net::post(impl_->ioc, [impl = impl_.get(), text = std::move(text)]() mutable {
    if (auto s = impl->newest()) s->send(std::move(text), false);
  });
}

void WsPeer::SendBinary(std::string bytes) {
  net::post(impl_->ioc, [impl = impl_.get(), bytes = std::move(bytes)]() mutable {
    if (auto s = impl->newest()) s->send(std::move(bytes), true);
  });
}

void WsPeer::Drop() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    if (auto s = impl->newest()) s->drop();
  });
}

void WsPeer::SetAnswerPings(bool on) {
  std::scoped_lock lock(impl_->mu);
  impl_->answer_pings = on;
}

void WsPeer::SetResponder(std::function<std::vector<std::string>(const std::string&)> responder) {
  std::scoped_lock lock(impl_->mu);
  impl_->responder = std::move(responder);
}

bool WsPeer::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition runs without mu held, so it may call the peer's locking methods.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mu);
    // The 20 ms cap covers a notify that lands between the check and the wait, and changes that
    // send no notify.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace pylonex::socket::testpeer
