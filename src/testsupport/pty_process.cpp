/*
 * Runs a child on a pseudo-terminal and records everything it draws. The constructor forks with
 * forkpty onto a 40 by 120 terminal and starts a reader thread that polls the master side and
 * appends to output_ under mu_. Type writes keystrokes to the same master, WaitForOutput polls the
 * buffer, and Wait reaps the child and attaches the output gathered. The destructor kills and
 * reaps a child still running before stopping the reader and closing the master.
 */
#include "testsupport/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <vector>

namespace pylonex::testsupport {

PtyProcess::PtyProcess(const ProcessOptions& options) {
  std::vector<std::string> env_list = BuildEnvironment(options);
  std::vector<char*> argv, envp;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_list) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  // forkpty makes the terminal's slave side the child's standard input, output and error, so error
  // text lands in the same buffer and the result's err stays empty.
  pid_ = ::forkpty(&master_fd_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
  // The master has just been made close-on-exec, so programs the test spawns later cannot hold the
  // terminal open; the reader then collects output until stopped or until the read fails.
  reader_ = std::jthread([this](std::stop_token stop) {
    char buf[4096];
    while (!stop.stop_requested()) {
      pollfd p{master_fd_, POLLIN, 0};
      // The 100 ms poll timeout lets the loop notice a stop request even while the child is
      // silent.
      int rc = ::poll(&p, 1, 100);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) continue;
      ssize_t n = ::read(master_fd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EIO once the child side is closed
      std::scoped_lock lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

PtyProcess::~PtyProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  ::close(master_fd_);
}

void PtyProcess::Type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = ::write(master_fd_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-byte write ends typing silently, leaving the rest of the keys unsent.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string PtyProcess::Output() const {
  std::scoped_lock lock(mu_);
  return output_;
}

bool PtyProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout, size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      // from is a byte offset into Output() and the match must start at or after it, so a caller
      // can pass the size taken before typing to ignore earlier text.
      if (output_.size() > from && output_.find(needle, from) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<ProcessResult> PtyProcess::Wait(std::chrono::milliseconds timeout) {
  // A second call returns the cached result without waiting.
  if (reaped_) return result_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
      // Let the reader collect what the child wrote last.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // The reader is not joined here, so bytes arriving after the pause are missing from out but
      // still show in Output().
      result_.out = Output();
      return result_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pylonex::testsupport
