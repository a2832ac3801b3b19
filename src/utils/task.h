#pragma once
// Owned background work. Nothing is detached: long-lived loops are
// std::jthread members of their owner, short-lived tasks live in a TaskGroup.
// Every task gets a stop token; waits are interruptible through it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace pylonex::utils {

// Runs `fn`, logging (not rethrowing) an exception that escapes it.
void RunGuarded(const std::string& name, const std::function<void()>& fn);

// Names the calling thread (at most 15 characters are kept).
void SetThreadName(const std::string& name);

// A thread running `fn(token)` under RunGuarded and named `name`.
std::jthread StartThread(std::string name, std::function<void(std::stop_token)> fn);

// Waits for `d` or until `stop` fires. Returns false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d);

// Short-lived tasks. Finished threads are reaped on the next Spawn; the
// destructor requests stop and joins what is left. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs fn on its own thread; its token fires on RequestStop() and also when
  // `parent` (if given to the group) fires.
  void Spawn(std::string name, std::function<void(std::stop_token)> fn);
  void RequestStop();
  // Joins every task started so far.
  void Wait();
  // Number of tasks not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked(std::list<Task>& finished);

  mutable std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  std::stop_source stop_;
};

// The group for tasks of the running process that nobody joins before exit
// (the process ends by _Exit). Tests use groups of their own.
TaskGroup& ProcessTasks();

}  // namespace pylonex::utils
