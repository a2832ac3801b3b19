/*
 * Starts the Node.js sandbox server as a background process and talks to its control endpoint over
 * plain loopback sockets. The constructor blocks until the sandbox prints its ready line; Control
 * builds an HTTP/1.0 POST and hands it to RawHttp, and HttpBody cuts the body off the raw answer.
 */
#include "testsupport/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pylonex::testsupport {

Sandbox::Sandbox(const std::string& sandbox_dir, int http_port, int job_port, std::vector<std::string> extra_args)
    : http_port_(http_port), job_port_(job_port) {
  ProcessOptions options;
  // /usr/bin/env looks node up on the PATH of the child's environment.
  options.args = {"/usr/bin/env", "node", sandbox_dir + "/server.js"};
  for (auto& a : extra_args) options.args.push_back(std::move(a));
  options.env["SANDBOX_HTTP_PORT"] = std::to_string(http_port);
  options.env["SANDBOX_JOB_PORT"] = std::to_string(job_port);
  process_ = std::make_unique<BackgroundProcess>(options);
  // The ready text may appear on either stream; on failure the exception carries everything the
  // sandbox printed.
  if (!process_->WaitForOutput("sandbox ready", std::chrono::seconds(20))) {
    throw std::runtime_error("sandbox did not start: " + process_->Out() + process_->Err());
  }
}

// Destroying process_ kills and reaps the sandbox.
Sandbox::~Sandbox() = default;

std::string Sandbox::Control(const std::string& module, const std::string& json_body) const {
  // HTTP/1.0 makes the server close the connection after answering, which is how RawHttp knows the
  // answer is complete.
  std::string request = "POST /__control/" + module + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(json_body.size()) + "\r\n\r\n" + json_body;
  return HttpBody(RawHttp(http_port_, request));
}

std::string RawHttp(int port, const std::string& request_text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With a ten-second receive timeout, a silent server ends the read loop with whatever arrived
  // instead of blocking forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string answer;
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a failed connect or
  // short send skips reading and yields "".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request_text.data(), request_text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request_text.size())) {
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string HttpBody(const std::string& raw_answer) {
  size_t end = raw_answer.find("\r\n\r\n");
  // The body starts after the first blank line; an answer without one gives "".
  return end == std::string::npos ? "" : raw_answer.substr(end + 4);
}

}  // namespace pylonex::testsupport
