// The only translation unit of the client that includes Beast: it is costly
// to compile, so everything WebSocket-specific stays here.
#include "socket/websocket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "utils/task.h"

namespace pylonex::socket {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using types::Error;
using types::Result;

// Counts transport I/O threads currently inside run(), across all transports.
std::atomic<int> g_io_threads{0};

struct ParsedURL {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string host_header;  // host[:port] as the Host header carries it
};

Result<ParsedURL> parseURL(const std::string& url) {
  ParsedURL out;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    out.secure = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return Error::New("unsupported URL scheme in " + url);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("malformed IPv6 host in " + url);
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return Error::New("malformed host in " + url);
  } else {
    // The last colon separates the port; if there is none, rfind gives npos and the whole
    // authority is the host. A trailing colon leaves an empty port, which then takes the default.
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error::New("missing host in " + url);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  // A host that still contains a colon is an IPv6 address, so it gets its brackets back for the
  // Host header.
  std::string host_part = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  out.host_header = host_part + ":" + out.port;
  return out;
}

std::string describe(const beast::error_code& ec) {
  // Errors from the TLS layer get a "tls: " prefix so they can be told apart from socket errors.
  if (ec.category() == net::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
    return "tls: " + ec.message();
  }
  return ec.message();
}

// One WebSocket over TCP (kSecure false) or TLS over TCP (kSecure true). All
// stream operations run on io_ thread; callers post to it and wait.
template <bool kSecure>
class WebSocketTransport final : public ITransport {
 public:
  using Stream = std::conditional_t<kSecure, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

  // tls must point to a client context when kSecure is true and is ignored otherwise.
  WebSocketTransport(ssl::context* tls, const WebSocketOptions& options)
      : options_(options),
        work_(net::make_work_guard(ioc_)),
        ws_(makeStream(tls)),
        resolver_(ioc_),
        dial_timer_(ioc_),
        write_timer_(ioc_) {
    io_thread_ = utils::StartThread("ws-io", [this](std::stop_token) {
      ++g_io_threads;
      ioc_.run();
      --g_io_threads;
    });
  }

  ~WebSocketTransport() override {
    // Close posts breakNow, so pending operations fail and their handlers finish before run() can
    // return.
    Close();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  Error Dial(const ParsedURL& url, std::stop_token stop) {
    std::promise<Error> done;
    std::future<Error> result = done.get_future();
    // url and done are captured by reference; Dial blocks on result until done is set, so both are
    // still alive when they are used.
    net::post(ioc_, [this, &url, &done] {
      dial_timer_.expires_after(options_.handshake_limit);
      dial_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) {
          // The flag lets the catch block in dial report a timeout instead of the error raised by
          // the broken socket.
          dial_timed_out_ = true;
          breakNow();
        }
      });
      net::co_spawn(ioc_, dial(url), [this, &done](std::exception_ptr ex, Error err) {
        dial_timer_.cancel();
        // Only an exception other than system_error reaches this point, and it is reported
        // generically.
        if (ex) err = Error::New("unexpected failure while connecting");
        done.set_value(std::move(err));
      });
    });
    // A stop breaks the socket; the dial then ends with an error at once.
    std::stop_callback on_stop(stop, [this] { Close(); });
    Error err = result.get();
    // A stop that arrives after the handshake has finished leaves no error, so the closed flag
    // turns the result into "stopped".
    if (!err && closed_.load()) err = Error::New("stopped");
    return err;
  }

  // Messages are read ahead on the I/O thread (a few at most), so a Read
  // takes the next one without a round trip through that thread.
  Result<Message> Read(std::chrono::milliseconds limit) override {
    std::unique_lock lock(inbox_mu_);
    if (!inbox_cv_.wait_for(lock, limit, [this] { return !inbox_.empty() || inbox_error_; })) {
      // A timeout is stored as the inbox error, so later reads fail as well, and the stream is
      // then broken on the I/O thread.
      inbox_error_ = Error::New("no message within " + std::to_string(limit.count()) + " ms");
      lock.unlock();
      net::post(ioc_, [this] { breakNow(); });
      return Error::New("no message within " + std::to_string(limit.count()) + " ms");
    }
    // Messages that are already queued are returned before the error, so data read before the end
    // is not lost.
    if (inbox_.empty()) return inbox_error_;
    Message message = std::move(inbox_.front());
    bool was_full = inbox_.size() == kReadAhead;
    inbox_.pop_front();
    lock.unlock();
    // readNext stops while the inbox is full, and freeing a slot restarts it. With 8 queued,
    // popping one leaves 7 and posts one readNext.
    if (was_full) net::post(ioc_, [this] { readNext(); });
    return message;
  }

  Error Write(std::string_view text, std::chrono::milliseconds limit) override {
    std::promise<Error> done;
    std::future<Error> result = done.get_future();
    // text is a view into the caller's data; it stays valid because Write blocks until done is
    // set.
    net::post(ioc_, [this, text, limit, &done] {
      if (broken_) {
        done.set_value(Error::New("use of closed network connection"));
        return;
      }
      // Reset for each write so an earlier timeout cannot change how a later error is described.
      write_timed_out_ = false;
      write_timer_.expires_after(limit);
      // Cancellation is ignored; only an expired timer breaks the stream, which makes the pending
      // write fail.
      write_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) {
          write_timed_out_ = true;
          breakNow();
        }
      });
      ws_.text(true);
      ws_.async_write(net::buffer(text.data(), text.size()), [this, limit, &done](beast::error_code ec, std::size_t) {
        write_timer_.cancel();
        if (ec) {
          done.set_value(Error::New(write_timed_out_ ? "message not written within " + std::to_string(limit.count()) + " ms"
                                                     : describe(ec)));
          breakNow();
          return;
        }
        done.set_value(Error());
      });
    });
    return result.get();
  }

  void Close() override {
    // exchange makes only the first call post breakNow, and Close never waits.
    if (closed_.exchange(true)) return;
    net::post(ioc_, [this] { breakNow(); });
  }

 private:
  // A read buffer that grew for a big message is given back afterwards.
  static constexpr std::size_t kKeptReadBuffer = 64 * 1024;

  static constexpr std::size_t kReadAhead = 8;

  // I/O thread: keeps one read pending while the inbox has room.
  void readNext() {
    // reading_ keeps a single async_read pending, because the stream allows only one.
    if (reading_ || broken_) return;
    {
      std::scoped_lock lock(inbox_mu_);
      // Reading pauses while the inbox is full or the stream has ended.
      if (inbox_.size() >= kReadAhead || inbox_error_) return;
    }
    reading_ = true;
    ws_.async_read(read_buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        failInbox(Error::New(describe(ec)));
        breakNow();
        return;
      }
      // Any message that was not text is marked binary.
      Message message{beast::buffers_to_string(read_buffer_.data()), !ws_.got_text()};
      read_buffer_.clear();
      // Capacity above 64 KiB is released, so one large message does not leave a large buffer
      // behind.
      if (read_buffer_.capacity() > kKeptReadBuffer) read_buffer_.shrink_to_fit();
      {
        std::scoped_lock lock(inbox_mu_);
        inbox_.push_back(std::move(message));
      }
      inbox_cv_.notify_one();
      readNext();
    });
  }

  // The stream ended: Read returns what was read before, then `err`.
  void failInbox(Error err) {
    {
      std::scoped_lock lock(inbox_mu_);
      // The first error wins: a later break does not overwrite a timeout or read error already
      // stored.
      if (!inbox_error_) inbox_error_ = std::move(err);
    }
    inbox_cv_.notify_all();
  }

  Stream makeStream(ssl::context* tls) {
    if constexpr (kSecure) {
      return Stream(ioc_, *tls);
    } else {
      (void)tls;
      return Stream(ioc_);
    }
  }

  net::awaitable<Error> dial(const ParsedURL& url) {
    try {
      // Each step that fails throws system_error, which the catch below handles.
      tcp::resolver::results_type endpoints = co_await resolver_.async_resolve(url.host, url.port, net::use_awaitable);
      co_await beast::get_lowest_layer(ws_).async_connect(endpoints, net::use_awaitable);
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
      if constexpr (kSecure) {
        auto& tls = ws_.next_layer();
        // Sends the host name as SNI; the peer's certificate is then verified and its name checked
        // against the same host.
        if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
          co_return Error::New("tls: cannot set the server name");
        }
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(url.host));
        co_await tls.async_handshake(ssl::stream_base::client, net::use_awaitable);
      }
      // No time limits of the stream's own: its timer would outlive a broken
      // socket and hold up the I/O thread. dial_timer_ and the per-operation
      // timers cover every wait.
      ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
      ws_.read_message_max(options_.read_message_max);
      // With auto-fragmentation off, each message goes out as a single frame.
      ws_.auto_fragment(false);
      co_await ws_.async_handshake(url.host_header, url.target, net::use_awaitable);
      // Read-ahead starts only after the handshake succeeds.
      readNext();
      co_return Error();
    } catch (const boost::system::system_error& e) {
      // When the dial timer fired, the caught error is the one caused by closing the socket, so
      // the time limit is reported instead.
      if (dial_timed_out_) co_return Error::New("no connection within " + std::to_string(options_.handshake_limit.count()) + " ms");
      co_return Error::New(describe(e.code()));
    }
  }

  // Runs on the I/O thread: fails every pending and later operation.
  void breakNow() {
    // broken_ makes later Write calls fail at once and stops readNext.
    broken_ = true;
    failInbox(Error::New("use of closed network connection"));
    beast::error_code ignored;
    // Cancelling the resolver and timers and closing the socket makes every pending operation
    // complete with an error, so no wait keeps the I/O thread busy.
    resolver_.cancel();
    dial_timer_.cancel();
    write_timer_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  const WebSocketOptions options_;
  // The hint 1 tells Asio that only one thread runs this context.
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  Stream ws_;
  tcp::resolver resolver_;
  net::steady_timer dial_timer_;
  net::steady_timer write_timer_;
  beast::flat_buffer read_buffer_;
  std::mutex inbox_mu_;
  std::condition_variable inbox_cv_;
  std::deque<Message> inbox_;  // guarded by inbox_mu_
  Error inbox_error_;          // guarded by inbox_mu_: set once the stream ended
  // Touched on the I/O thread only.
  bool broken_ = false;
  bool dial_timed_out_ = false;
  bool reading_ = false;
  bool write_timed_out_ = false;
  std::atomic<bool> closed_{false};
  std::jthread io_thread_;  // last: stopped first
};

// On a failed dial the transport is destroyed here, which closes it and joins its thread.
template <bool kSecure>
Result<std::unique_ptr<ITransport>> dialWith(ssl::context* tls, const WebSocketOptions& options, const ParsedURL& url,
                                             const std::string& text_url, std::stop_token stop) {
  auto transport = std::make_unique<WebSocketTransport<kSecure>>(tls, options);
  if (Error err = transport->Dial(url, stop)) return Error::Wrap(err, "Unable to connect to " + text_url);
  return std::unique_ptr<ITransport>(std::move(transport));
}

}  // namespace

Dialer WebSocketDialer(WebSocketOptions options) {
  // One TLS context for every dial of this dialer; made on first wss:// use.
  struct Shared {
    WebSocketOptions options;
    std::once_flag once;
    std::optional<ssl::context> tls;
    Error tls_error;
  };
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  // A URL that fails to parse is wrapped in the same way as a failed dial.
  return [shared](const std::string& url, std::stop_token stop) -> Result<std::unique_ptr<ITransport>> {
    Result<ParsedURL> parsed = parseURL(url);
    if (!parsed.ok()) return Error::Wrap(parsed.error(), "Unable to connect to " + url);
    if (!parsed->secure) return dialWith<false>(nullptr, shared->options, parsed.value(), url, stop);
    std::call_once(shared->once, [&shared] {
      shared->tls.emplace(ssl::context::tls_client);
      beast::error_code ec;
      shared->tls->set_default_verify_paths(ec);
      if (!ec && !shared->options.extra_ca_file.empty()) shared->tls->load_verify_file(shared->options.extra_ca_file, ec);
      if (ec) shared->tls_error = Error::New("tls: cannot load trusted roots: " + ec.message());
    });
    if (shared->tls_error) return Error::Wrap(shared->tls_error, "Unable to connect to " + url);
    return dialWith<true>(&*shared->tls, shared->options, parsed.value(), url, stop);
  };
}

int LiveWebSocketThreads() { return g_io_threads.load(); }

}  // namespace pylonex::socket
