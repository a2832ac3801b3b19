/*
 * Runs background work on owned std::jthread objects, naming each thread and wrapping its body in
 * RunGuarded so an exception ends only that task. A TaskGroup keeps its threads in a mutex-guarded
 * list and reaps finished ones on each Spawn. It gives every task a token that fires when either
 * its own thread or the group is stopped.
 */
#include "utils/task.h"

#include <pthread.h>

#include <exception>

#include "utils/log.h"

namespace pylonex::utils {

void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error("Task ", name, " ended by an exception: ", e.what());
  } catch (...) {
    log::Error("Task ", name, " ended by an unknown exception");
  }
}

void SetThreadName(const std::string& name) {
  std::string short_name = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

std::jthread StartThread(std::string name, std::function<void(std::stop_token)> fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) {
    SetThreadName(name);
    RunGuarded(name, [&] { fn(stop); });
  });
}

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate is always false, so the wait ends only by timeout or
  // stop and returns false. The result is then true after the full duration and false when
  // stopped.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

TaskGroup::~TaskGroup() {
  RequestStop();
  Wait();
}

void TaskGroup::reapLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      auto next = std::next(it);
      finished.splice(finished.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void TaskGroup::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  // Declared before the lock, so it is destroyed after the lock is released, and the reaped
  // threads are joined without holding mu_.
  std::list<Task> finished;  // joined outside the lock
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::scoped_lock lock(mu_);
  reapLocked(finished);
  std::stop_token group_stop = stop_.get_token();
  tasks_.push_back(Task{
      std::jthread([name = std::move(name), fn = std::move(fn), done, group_stop](std::stop_token own) {
        SetThreadName(name);
        // The task stops when either its own thread or the whole group is asked to.
        std::stop_source combined;
        std::stop_callback on_own(own, [&combined] { combined.request_stop(); });
        // If the group was already stopped, this callback runs at once, so a task spawned after
        // RequestStop starts with a fired token.
        std::stop_callback on_group(group_stop, [&combined] { combined.request_stop(); });
        RunGuarded(name, [&] { fn(combined.get_token()); });
        done->store(true, std::memory_order_release);
      }),
      done});
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::scoped_lock lock(mu_);
      if (tasks_.empty()) return;
      // Joining happens outside the lock because a running task may call Spawn, and the loop
      // repeats to pick up tasks spawned meanwhile.
      all.swap(tasks_);
    }
    for (Task& t : all) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

size_t TaskGroup::Running() const {
  std::scoped_lock lock(mu_);
  size_t n = 0;
  for (const Task& t : tasks_) {
    if (!t.done->load(std::memory_order_acquire)) ++n;
  }
  return n;
}

TaskGroup& ProcessTasks() {
  // Never destroyed: the process ends by _Exit or returning from main while
  // tasks may still run, and their threads must not be joined then.
  static TaskGroup* group = new TaskGroup();
  return *group;
}

}  // namespace pylonex::utils
