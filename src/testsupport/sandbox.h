#pragma once
// The Node.js sandbox (local stand-in of the service) as a child process of a
// test, on the ports the local build was configured with.

#include <memory>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace pylonex::testsupport {

class Sandbox {
 public:
  // Starts `node <sandbox_dir>/server.js <extra_args...>` and waits until it
  // listens. Throws when it does not come up within 20 seconds.
  Sandbox(const std::string& sandbox_dir, int http_port, int job_port, std::vector<std::string> extra_args = {});
  ~Sandbox();

  // POST /__control/<module> with a JSON body; returns the JSON answer text.
  std::string Control(const std::string& module, const std::string& json_body) const;
  std::string Log() const { return process_->Out() + process_->Err(); }
  int http_port() const { return http_port_; }
  int job_port() const { return job_port_; }

 private:
  int http_port_;
  int job_port_;
  std::unique_ptr<BackgroundProcess> process_;
};

// A minimal blocking HTTP/1.0 exchange with 127.0.0.1:`port`; returns the
// whole raw answer (status line, headers, body), or "" when it fails.
std::string RawHttp(int port, const std::string& request_text);
// The body of a raw HTTP answer.
std::string HttpBody(const std::string& raw_answer);

}  // namespace pylonex::testsupport
