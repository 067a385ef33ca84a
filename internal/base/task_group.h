// A group of owned threads: Go() starts a task unless the group is closed; Wait() joins the
// running ones. The destructor closes and waits, so no task outlives its owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/context.h"

namespace molvek::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts fn on a thread of its own; false (fn not run) once the group is closed.
  bool Go(std::function<void()> fn);
  // Refuses new tasks from now on; running ones go on.
  void Close();
  bool Closed() const;
  // Waits for every running task.
  void Wait();
  // Waits until no task runs or ctx ends; true when none runs.
  bool Wait(const Context& ctx);
  std::size_t Running() const;

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace molvek::base
