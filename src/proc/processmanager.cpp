/*
 * Finds and kills other running instances of the program by scanning a proc-style directory.
 * ListProcesses reads each numeric entry's stat file into a Process holding the pid, parent pid
 * and executable name. getTessvaneProcesses keeps the names that contain the product word,
 * case-insensitively, and drops the caller's own pid; DeleteOtherInstances then passes each match
 * to the kill function. The root directory and the kill function are parameters;
 * DeleteOtherTessvaneProcesses supplies /proc, getpid and KillProcess.
 */
#include "proc/processmanager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "utils/log.h"

namespace pylonex::proc {
namespace {

using types::Error;

constexpr std::string_view kProductWord = "pylonex";

// Appends to out and stops once more than 64 KiB has been read; a cut-off read still returns true,
// and only a read error returns false.
bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];  // a stat line is a few hundred bytes
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  ::close(fd);
  return ok;
}

bool parsePid(std::string_view name, int& pid) {
  // The leading-digit test drops entries such as "self"; from_chars must then consume the whole
  // name, so "12a" is rejected.
  if (name.empty() || name[0] < '0' || name[0] > '9') return false;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return ec == std::errc() && end == name.data() + name.size();
}

// "<pid> (<name>) <state> <ppid> ...": the name between the first "(" and
// the next ")".
bool parseStat(const std::string& stat, int pid, Process& out) {
  // For "42 (bash) S 1", open=3 and close=8; the state 'S' is at 10 with blanks at 9 and 11, the
  // parent id "1" parses from 12, and Executable is "bash".
  size_t open = stat.find('(');
  if (open == std::string::npos) return false;
  size_t close = stat.find(')', open + 1);
  if (close == std::string::npos) return false;
  // After ") " come the state (one character), a blank and the parent's id.
  size_t state = close + 2;
  if (state + 2 >= stat.size() || stat[close + 1] != ' ' || stat[state + 1] != ' ') return false;
  const char* first = stat.data() + state + 2;
  const char* last = stat.data() + stat.size();
  int ppid = 0;
  auto [end, ec] = std::from_chars(first, last, ppid);
  if (ec != std::errc()) return false;
  out.Pid = pid;
  out.PPid = ppid;
  out.Executable = stat.substr(open + 1, close - open - 1);
  return true;
}

// Lowers only ASCII letters, independent of locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

types::Result<std::vector<Process>> getTessvaneProcesses(const std::string& proc_root, int thisProcID) {
  log::Trace("Getting process list");
  types::Result<std::vector<Process>> all = ListProcesses(proc_root);
  if (!all.ok()) {
    log::Error(all.error());
    return all.error();
  }
  std::vector<Process> others;
  for (const Process& p : all.value()) {
    if (p.Pid == thisProcID) {
      log::Trace("Found this process' pid, skip this");
      continue;
    }
    // Matches anywhere in the name, so any executable whose name contains the product word is
    // selected.
    if (lower(p.Executable).find(kProductWord) != std::string::npos) {
      others.push_back(p);
      log::Debug("Found a running pylonex process with pid ", p.Pid);
    }
  }
  return others;
}

void killProcesses(const std::vector<Process>& processes, const KillFunc& kill) {
  for (const Process& p : processes) {
    kill(p.Pid);
    log::Debug("Killed process with ID ", p.Pid);
  }
}

}  // namespace

types::Result<std::vector<Process>> ListProcesses(const std::string& proc_root) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), &::closedir);
  if (!dir) return Error::New("open " + proc_root + ": " + std::strerror(errno));
  std::vector<Process> processes;
  for (;;) {
    // errno is cleared before each readdir because a null return means both end-of-directory and
    // error; only a non-zero errno tells them apart.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Error::New("readdirent " + proc_root + ": " + std::strerror(errno));
      break;
    }
    int pid = 0;
    if (!parsePid(entry->d_name, pid)) continue;
    std::string stat;
    Process p;
    // An entry whose stat file cannot be read or parsed is skipped instead of failing the whole
    // listing.
    if (!readFile(proc_root + "/" + entry->d_name + "/stat", stat) || !parseStat(stat, pid, p)) continue;
    processes.push_back(std::move(p));
  }
  return processes;
}

void DeleteOtherInstances(const std::string& proc_root, int self_pid, const KillFunc& kill) {
  log::Trace("Current ProcId ", self_pid);
  types::Result<std::vector<Process>> others = getTessvaneProcesses(proc_root, self_pid);
  // A listing failure is only logged; nothing is killed.
  if (!others.ok()) {
    log::Error(others.error());
    return;
  }
  log::Trace("Number of running pylonex processes: ", others->size());
  killProcesses(others.value(), kill);
}

void KillProcess(int pid) {
  // 0 and negative ids would address whole process groups.
  if (pid > 0) ::kill(pid, SIGKILL);
}

void DeleteOtherTessvaneProcesses() { DeleteOtherInstances("/proc", static_cast<int>(::getpid()), KillProcess); }

}  // namespace pylonex::proc
