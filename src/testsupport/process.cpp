/*
 * Starts child programs with piped standard streams and collects their stdout and stderr, either
 * to completion with a timeout or in the background. spawn forks and execs the child in its own
 * process group, and drain runs on the BackgroundProcess reader thread, appending both pipes into
 * buffers guarded by its mutex. Wait reaps the child, kills the group so the pipes close, joins
 * the reader and copies the buffers into the result. BuildEnvironment also feeds PtyProcess, and
 * the file and temporary-directory helpers serve the same tests.
 */
#include "testsupport/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pylonex::testsupport {

std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  // std::map keeps one value per name and yields the entries sorted by name; parent entries
  // without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal runs before the additions, so a name listed in both unset_env and env ends up with the
  // env value; for example unset_env {"HOME"} with env {"HOME": "/x"} gives "HOME=/x".
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is checked before the deadline, so a condition that already holds returns true even with
  // a zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

namespace {

// Starts the child; returns its pid and the parent ends of the pipes.
pid_t spawn(const ProcessOptions& options, int* out_fd, int* err_fd, int* in_fd) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // The pipes are close-on-exec, so only the copies the child makes with dup2 survive execve; the
  // parent closes its copies of the child's ends, so drain sees end of file once every holder of
  // the write ends has exited.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env = BuildEnvironment(options);
  std::vector<char*> argv, envp;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Standard input is a pipe unless stdin_null is set and there is no stdin_data; only then does
  // the child get /dev/null.
  bool use_stdin = !options.stdin_data.empty() || !options.stdin_null;

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // In the child, setpgid makes it lead its own process group whose id equals its pid, which lets
  // the parent kill any grandchildren with kill(-pid).
  if (pid == 0) {
    ::setpgid(0, 0);
    if (use_stdin) {
      ::dup2(in_pipe[0], 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Exit code 126 marks a failed chdir and 127 a failed execve, following the shell convention.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  // SIGPIPE is ignored process-wide, so a child that exits without reading its input makes write
  // fail instead of killing the test.
  if (use_stdin && !options.stdin_data.empty()) {
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(in_pipe[1], options.stdin_data.data(), options.stdin_data.size());
  }
  // The write end is handed out only when the caller asks for it and no data was written;
  // otherwise closing it gives the child end of file on standard input. BackgroundProcess passes
  // nullptr, so its children always find the pipe closed.
  if (in_fd != nullptr && options.stdin_data.empty() && !options.stdin_null) {
    *in_fd = in_pipe[1];
  } else {
    ::close(in_pipe[1]);
  }
  return pid;
}

// exit_code keeps its -1 default when the child died from a signal.
void fillStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

// Reads both pipes until both are closed.
void drain(int out_fd, int err_fd, std::mutex& mu, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    // Any poll error other than an interrupt ends the loop with whatever was collected.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe reporting any event, hang-up included, is read; a read of zero or an error closes
      // it and sets the slot to -1 so poll ignores it from then on.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::scoped_lock lock(mu);
      (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

ProcessResult RunProcess(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  BackgroundProcess process(options);
  std::optional<ProcessResult> r = process.Wait(timeout);
  if (r) return *r;
  // On timeout the child is killed and waited for up to ten more seconds; the result is still
  // marked timed out with exit code -1, and keeps the collected output unless that second wait
  // also times out.
  process.Signal(SIGKILL);
  ProcessResult killed = process.Wait(std::chrono::seconds(10)).value_or(ProcessResult{});
  killed.timed_out = true;
  killed.exit_code = -1;
  return killed;
}

BackgroundProcess::BackgroundProcess(const ProcessOptions& options) {
  pid_ = spawn(options, &out_fd_, &err_fd_, nullptr);
  reader_ = std::jthread([this] { drain(out_fd_, err_fd_, mu_, out_, err_); });
}

BackgroundProcess::~BackgroundProcess() {
  // Not reaped means Wait never saw the exit, so the child is killed and reaped here to leave no
  // zombie behind.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The reader ends when the pipes close; a grandchild holding them would
  // keep it open, so kill the whole process group too.
  ::kill(-pid_, SIGKILL);
  if (reader_.joinable()) reader_.join();
}

std::string BackgroundProcess::Out() const { std::scoped_lock lock(mu_); return out_; }
std::string BackgroundProcess::Err() const { std::scoped_lock lock(mu_); return err_; }

bool BackgroundProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both streams are checked every 20 ms; with a zero timeout the loop body never runs and the
  // result is false.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::scoped_lock lock(mu_);
      if (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<ProcessResult> BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Once reaped, a later call skips the loop and returns the same status and output again, since
  // the reader is already joined.
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      fillStatus(status, result_);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader collect the last bytes.
  ::kill(-pid_, SIGKILL);
  if (reader_.joinable()) reader_.join();
  ProcessResult r = result_;
  r.out = Out();
  r.err = Err();
  return r;
}

// After reaping, the pid may belong to another process, so nothing is sent then.
void BackgroundProcess::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nodetest-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the directory
  // for the owner only.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // Truncation replaces an existing file entirely rather than appending to it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace pylonex::testsupport
