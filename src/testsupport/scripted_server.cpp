/*
 * Serves HTTP/1.1 on a loopback port picked by the kernel, answering each parsed request with what
 * a test handler scripts. The constructor starts an acceptor thread, and each accepted connection
 * gets a worker running serve, which parses keep-alive requests in sequence, records them under
 * mu_ and writes the reply with an optional delay, stall, close or generated body. Stop, also run
 * by the destructor, ends the acceptor, shuts down every open connection and joins the workers.
 * Delays and stalls wait on cv_ with the shared stop token, so they end as soon as Stop is called.
 */
#include "testsupport/scripted_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pylonex::testsupport {
namespace {

// Case-insensitive comparison for header names and values, one byte at a time.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool sendAll(int fd, std::string_view data) {
  // Loops over partial sends; an interrupt retries, and any other failure or a zero-byte send
  // returns false.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Unknown codes still get a well-formed status line with a generic phrase.
    default: return "Status";
  }
}

// Trailing carriage returns are stripped along with blanks and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> ServedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Returns the first header with that name, ignoring case; HeaderCount lets a test detect
    // duplicates.
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

size_t ServedRequest::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); }));
}

ScriptedReply ScriptedReply::Text(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::Redirect(int status, std::string location) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// A fixed letter pattern computed from the index alone, so serve can stream any slice without
// building the whole body: i=0 gives 'a', i=1 gives 'h' and i=26 gives 'b', the same as
// GeneratedBody.
char GeneratedByte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 26) % 26); }

std::string GeneratedBody(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = GeneratedByte(i);
  return out;
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 512) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor ignores its own jthread token and watches stop_, so a single Stop call ends it
  // and every worker together.
  acceptor_ = std::jthread([this](std::stop_token) { acceptLoop(stop_.get_token()); });
}

ScriptedHttpServer::~ScriptedHttpServer() { Stop(); }

std::string ScriptedHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ServedRequest> ScriptedHttpServer::Requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

size_t ScriptedHttpServer::CountRequests(std::string_view prefix) const {
  std::scoped_lock lock(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const ServedRequest& r) { return r.target.starts_with(prefix); }));
}

void ScriptedHttpServer::Stop() {
  // A second call, such as the destructor's after an explicit Stop, does nothing.
  if (stop_.stop_requested()) return;
  // Requesting stop first and then shutting down the listening socket makes the blocked accept4
  // fail, so the acceptor returns.
  stop_.request_stop();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined first so no worker can be added after the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::jthread> workers;
  {
    std::scoped_lock lock(mu_);
    // Shutting down each connection wakes workers blocked in recv.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  cv_.notify_all();
  // Workers are joined outside mu_ because each one takes mu_ on exit to drop its descriptor;
  // joining under the lock would deadlock.
  workers.clear();  // joins
  ::close(listen_fd_);
}

bool ScriptedHttpServer::sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate never holds, so wait_for returns false on both timeout and stop; the stop check
  // tells them apart, giving true only when the whole delay passed.
  return !cv_.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void ScriptedHttpServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    ++connections_;
    std::scoped_lock lock(mu_);
    // A connection accepted while Stop is running is closed rather than given a worker.
    if (stop.stop_requested()) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    // The worker watches the server's shared token, not the one of its own jthread.
    workers_.emplace_back([this, fd, token = stop_.get_token()](std::stop_token) { serve(token, fd); });
  }
}

void ScriptedHttpServer::serve(std::stop_token stop, int fd) {
  // buffer keeps any bytes past the current request, so pipelined requests on one connection are
  // parsed in turn.
  std::string buffer;
  char chunk[16 * 1024];
  auto readMore = [&]() -> bool {
    ssize_t n;
    do {
      n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };

  while (!stop.stop_requested()) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) goto done;
    }
    {
      ServedRequest request;
      // head keeps the last header line's CRLF but not the blank line.
      request.head = buffer.substr(0, head_end + 2);
      std::string_view head(request.head);
      size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      size_t sp1 = request_line.find(' ');
      // The target is whatever lies between the first and last space of the request line: "GET /a
      // HTTP/1.1" gives method GET and target /a.
      size_t sp2 = request_line.rfind(' ');
      request.method = std::string(request_line.substr(0, sp1));
      request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = head.substr(line_end + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest.remove_prefix(e == std::string_view::npos ? rest.size() : e + 2);
        size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      }
      buffer.erase(0, head_end + 4);

      // Content-Length wins over chunked encoding; with neither, the body stays empty.
      if (auto length = request.Header("Content-Length")) {
        size_t n = std::stoul(*length);
        while (buffer.size() < n) {
          if (!readMore()) goto done;
        }
        request.body = buffer.substr(0, n);
        buffer.erase(0, n);
      } else if (auto te = request.Header("Transfer-Encoding"); te && equalFold(*te, "chunked")) {
        for (;;) {
          size_t e;
          while ((e = buffer.find("\r\n")) == std::string::npos) {
            if (!readMore()) goto done;
          }
          // stoul stops at the first non-hex character, so "1a;x" reads as 26 bytes; waiting for
          // size+2 also covers the CRLF after the data.
          size_t size = std::stoul(buffer.substr(0, e), nullptr, 16);
          buffer.erase(0, e + 2);
          while (buffer.size() < size + 2) {
            if (!readMore()) goto done;
          }
          request.body.append(buffer, 0, size);
          buffer.erase(0, size + 2);
          // The zero-size chunk ends the body once the blank line after it is consumed.
          if (size == 0) break;
        }
      }
      {
        std::scoped_lock lock(mu_);
        // The request is recorded before the handler runs, so it shows in Requests even if the
        // reply is delayed or never sent.
        requests_.push_back(request);
      }

      ScriptedReply reply = handler_(request);
      // A delay cut short by Stop closes the connection without answering.
      if (reply.delay.count() > 0 && !sleepFor(stop, reply.delay)) goto done;

      size_t body_length = reply.generated_bytes ? *reply.generated_bytes : reply.body.size();
      // For a stall, the advertised length comes from stall_length regardless of the body, so the
      // client waits for bytes that never come.
      if (reply.stall_after_headers) body_length = reply.stall_length;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        if (equalFold(k, "Content-Length")) has_length = true;
        out += k + ": " + v + "\r\n";
      }
      bool bodiless = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
      // A Content-Length supplied by the handler is kept as it is; 1xx, 204 and 304 replies get
      // none.
      if (!has_length && !bodiless) out += "Content-Length: " + std::to_string(body_length) + "\r\n";
      if (reply.close) out += "Connection: close\r\n";
      out += "\r\n";
      // HEAD replies carry the body's Content-Length but not the body itself.
      bool send_body = request.method != "HEAD" && !bodiless;
      if (send_body && !reply.generated_bytes) out += reply.body;
      if (!sendAll(fd, out)) goto done;
      if (reply.stall_after_headers) {
        std::unique_lock lock(mu_);
        // Blocks until Stop; the predicate never holds, so only the stop token ends the wait.
        cv_.wait(lock, stop, [] { return false; });
        goto done;
      }
      if (send_body && reply.generated_bytes) {
        std::string piece;
        for (size_t sent = 0; sent < *reply.generated_bytes;) {
          // The body goes out in 64 KiB pieces; 150000 bytes are sent as 65536, 65536 and 18928.
          size_t n = std::min<size_t>(64 * 1024, *reply.generated_bytes - sent);
          piece.resize(n);
          for (size_t i = 0; i < n; ++i) piece[i] = GeneratedByte(sent + i);
          if (!sendAll(fd, piece)) goto done;
          sent += n;
        }
      }
      if (reply.close) goto done;
    }
  }
done:
  {
    std::scoped_lock lock(mu_);
    // The descriptor leaves open_fds_ before it is closed, so Stop never shuts down a number the
    // system may have reused.
    std::erase(open_fds_, fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace pylonex::testsupport
