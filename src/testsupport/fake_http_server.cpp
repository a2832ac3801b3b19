/*
 * Runs a loopback HTTP/1.1 server for tests. Its acceptor thread starts one worker thread per
 * connection. Each worker reads requests by header end and Content-Length, and records the raw
 * text under mu_. It then asks the handler for a reply, which can be delayed, left open or
 * half-closed. Several requests can arrive on one connection. Stopping goes through the jthread
 * stop tokens and shutdown of open sockets, so blocked threads return promptly.
 */
#include "testsupport/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <stdexcept>

namespace pylonex::testsupport {
namespace {

// Finds Content-Length by a case-insensitive search for the header after a CRLF, and 17 is the
// length of "\r\ncontent-length:". With no such header the body length is 0, so the request ends
// at its blank line.
size_t contentLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t p = lower.find("\r\ncontent-length:");
  if (p == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + p + 17, nullptr, 10);
}

// Polls in 100 ms slices, so a stop request is noticed within about that time. Returns false on a
// stop or on any poll error other than EINTR.
bool waitReadable(std::stop_token& stop, int fd) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

// The address has port 0, so the kernel picks a free port, which getsockname then reads back into
// port_.
FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 256) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, after the socket listens and port_ is known.
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

FakeHttpServer::FakeHttpServer(std::string canned_reply)
    : FakeHttpServer([reply = std::move(canned_reply)](const std::string&) { return FakeReply{reply}; }) {}

// Stopping the acceptor first means no new workers are added while the list is taken. Shutting
// down the sockets wakes any blocked recv or send before the workers are stopped and joined.
FakeHttpServer::~FakeHttpServer() {
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::jthread> workers;
  {
    std::scoped_lock lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.request_stop();
  // Destroying each jthread joins it, so every worker has returned before its descriptor is closed
  // below.
  workers.clear();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<std::string> FakeHttpServer::Requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

// Builds a full response with a Content-Length matching the body. Any extra headers must each end
// in CRLF, because the blank line follows directly.
std::string FakeHttpServer::Reply(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

void FakeHttpServer::acceptLoop(std::stop_token stop) {
  while (waitReadable(stop, listen_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop waits for the next connection.
    if (fd < 0) continue;
    ++connections_;
    std::scoped_lock lock(mu_);
    open_fds_.push_back(fd);
    // The jthread passes its own stop token as the first argument, so each worker can be stopped
    // on its own.
    workers_.emplace_back([this, fd](std::stop_token s) { serve(s, fd); });
  }
}

void FakeHttpServer::serve(std::stop_token stop, int fd) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    size_t head_end;
    // Bytes past the previous request stay in buffer, so a pipelined next request is parsed
    // without another read.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!waitReadable(stop, fd)) return;
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    // The head is passed with its final CRLF, and the body length is added after the 4-byte blank
    // line.
    size_t total = head_end + 4 + contentLength(buffer.substr(0, head_end + 2));
    while (buffer.size() < total) {
      if (!waitReadable(stop, fd)) return;
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string request = buffer.substr(0, total);
    buffer.erase(0, total);
    {
      std::scoped_lock lock(mu_);
      requests_.push_back(request);
    }
    FakeReply reply = handler_(request);
    if (reply.delay.count() > 0) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate never holds, so this waits for the whole delay unless a stop is requested
      // first.
      cv.wait_for(l, stop, reply.delay, [] { return false; });
    }
    size_t sent = 0;
    while (sent < reply.bytes.size()) {
      ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    // The connection stays open with no more replies; incoming data is read and discarded until
    // the peer closes or a stop comes.
    if (reply.stall_after) {
      while (waitReadable(stop, fd)) {
        if (::recv(fd, chunk, sizeof(chunk), 0) <= 0) break;
      }
      return;
    }
    if (reply.close_after) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

}  // namespace pylonex::testsupport
