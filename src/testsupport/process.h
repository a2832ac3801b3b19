#pragma once
// Child processes for whole-binary tests: run to completion with a timeout,
// or keep running in the background with their output collected.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pylonex::testsupport {

struct ProcessOptions {
  std::vector<std::string> args;              // argv[0] is the program path
  std::map<std::string, std::string> env;     // added to (and replacing in) the parent's environment
  std::vector<std::string> unset_env;         // removed from the environment
  std::string stdin_data;                     // written to standard input, then closed
  bool stdin_null = true;                     // no stdin_data: /dev/null
  std::string cwd;
};

struct ProcessResult {
  int exit_code = -1;        // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The parent's environment with `options.unset_env` removed and
// `options.env` added, as "NAME=value" entries.
std::vector<std::string> BuildEnvironment(const ProcessOptions& options);

// Polls `done` every `step` until it holds; false when `timeout` passes first.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(50));

// Runs to the end or until `timeout` (then SIGKILL).
ProcessResult RunProcess(const ProcessOptions& options, std::chrono::milliseconds timeout);

// A running child whose stdout and stderr are collected by a reader thread.
// Killed (SIGKILL) and reaped when destroyed.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const ProcessOptions& options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Waits until `needle` appears in stdout+stderr; false on timeout.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits for the process to end; nullopt on timeout.
  std::optional<ProcessResult> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  bool reaped_ = false;
  ProcessResult result_;
  std::jthread reader_;
};

// A fresh temporary directory, removed with its content when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace pylonex::testsupport
