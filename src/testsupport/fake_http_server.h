#pragma once
// A loopback HTTP server for unit tests: answers each request with what the
// handler returns and records the raw requests it received. Keep-alive
// connections are served in order; each connection runs on its own thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pylonex::testsupport {

struct FakeReply {
  std::string bytes;                        // the raw answer (status line, headers, body)
  std::chrono::milliseconds delay{0};       // wait before answering
  bool close_after = false;                 // close the connection after answering
  bool stall_after = false;                 // keep the connection open, send nothing more
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const std::string& raw_request)>;
  explicit FakeHttpServer(Handler handler);
  // Answers every request with `canned_reply`.
  explicit FakeHttpServer(std::string canned_reply);
  ~FakeHttpServer();

  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const;
  int Connections() const { return connections_.load(); }

  // "HTTP/1.1 <status> X\r\nContent-Length: n\r\n<extra>\r\n<body>".
  static std::string Reply(int status, const std::string& body, const std::string& extra_headers = "");

 private:
  void acceptLoop(std::stop_token stop);
  void serve(std::stop_token stop, int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::list<std::jthread> workers_;    // guarded by mu_
  std::vector<int> open_fds_;          // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace pylonex::testsupport
