/*
 * Runs queued jobs on detached threads that share one mutex, one queue and a few counters. Workers
 * take jobs from the front and leave when idle too long. As nothing can be joined, the destructor
 * waits for the thread count to reach zero.
 */
#include "commands/task_pool.h"

#include <thread>

namespace brindlewick {

// A cap of 0 becomes 1, since otherwise no submitted job would ever run.
TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads ? max_threads : 1), idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  stopping_ = true;
  work_ready_.notify_all();
  idle_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (waiting_ > 0) {
    work_ready_.notify_one();
  } else if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    const bool got =
        work_ready_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (!got || queue_.empty()) break;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Counted before unlocking, so wait_idle cannot mistake a job just taken off the queue for
    // idleness.
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // destroy captures before reporting idle
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
  --threads_;
  // Notified under the lock, so the destructor cannot finish while this thread still uses the
  // members.
  idle_.notify_all();
}

}  // namespace brindlewick
