#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace brindlewick {

// Runs blocking jobs (collector runs, network calls, the sign-in listener) off
// the main thread. Threads are started on demand up to a cap and leave after
// sitting idle, so an idle app holds none. The destructor waits for queued and
// running jobs; the app, which must not wait at exit, ends the process instead.
class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 8,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  void submit(std::move_only_function<void()> job);

  // Blocks until no job is queued or running.
  void wait_idle();

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace brindlewick
