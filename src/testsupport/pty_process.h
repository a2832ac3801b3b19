#pragma once
// A child process on a pseudo-terminal: its standard input, output and error
// are the terminal, as for a user at a console. The test types on the master
// side and reads everything the child draws. Killed and reaped when destroyed.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "testsupport/process.h"

namespace pylonex::testsupport {

class PtyProcess {
 public:
  // Uses args, env, unset_env and cwd of `options`.
  explicit PtyProcess(const ProcessOptions& options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Types `keys` on the terminal.
  void Type(const std::string& keys);
  // Everything shown on the terminal so far.
  std::string Output() const;
  // Waits until `needle` appears in the output after `from` (an offset into
  // Output()); false on timeout.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0) const;
  // Waits for the child to end; nullopt on timeout.
  std::optional<ProcessResult> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int master_fd_ = -1;
  mutable std::mutex mu_;
  std::string output_;  // guarded by mu_
  bool reaped_ = false;
  ProcessResult result_;
  std::jthread reader_;
};

}  // namespace pylonex::testsupport
