#pragma once
// Single instance: the newest start wins. At every start the node looks for
// other running processes of the product (short command name containing
// "pylonex", any case) and ends them with SIGKILL.

#include <functional>
#include <string>
#include <vector>

#include "types/result.h"

namespace pylonex::proc {

struct Process {
  int Pid = 0;
  int PPid = 0;
  // The kernel's short command name (at most 15 characters).
  std::string Executable;
};

// Every process of a /proc-style tree at `proc_root`: each entry whose name
// starts with a digit and is a decimal number, with the name taken between the
// first "(" of "<root>/<pid>/stat" and the next ")". A process whose stat file
// cannot be read or parsed (it ended meanwhile) is left out. Fails only when
// the root cannot be listed.
types::Result<std::vector<Process>> ListProcesses(const std::string& proc_root);

// Sends the kill signal to one process; the outcome is not examined.
using KillFunc = std::function<void(int pid)>;

// SIGKILL to `pid`; ids of 0 and below (process groups) are never signalled.
void KillProcess(int pid);

// The sweep over `proc_root`: every other instance (not `self_pid`) is handed
// to `kill`, in listing order. Logs its steps; a failed listing is logged and
// nothing is killed.
void DeleteOtherInstances(const std::string& proc_root, int self_pid, const KillFunc& kill);

// The sweep of the running process: "/proc", its own pid, SIGKILL.
void DeleteOtherTessvaneProcesses();

}  // namespace pylonex::proc
