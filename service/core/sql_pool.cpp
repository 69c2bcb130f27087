#include "core/sql_pool.h"

#include <pthread.h>
#include <signal.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <utility>

namespace brindlewick::service::sql {

ConnectionPool::ConnectionPool(std::vector<std::unique_ptr<Connection>> pool, std::unique_ptr<Connection> ingest_lane)
    : pool_(std::move(pool)), size_(pool_.size()) {
  if (ingest_lane) lane_.push_back(std::move(ingest_lane));
  lane_size_ = lane_.size();
  // The thread takes no process signals: whoever runs the store decides
  // how a SIGTERM ends it. It starts with all of them blocked.
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &was);
  trimmer_ = std::thread([this] { trim_when_idle(); });
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  trimmer_.join();
}

ConnectionPool::Lease ConnectionPool::borrow(bool ingest) {
  auto& from = ingest && lane_size_ > 0 ? lane_ : pool_;
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !from.empty(); });
  auto c = std::move(from.back());
  from.pop_back();
  return Lease(this, &from, std::move(c));
}

void ConnectionPool::give_back(std::vector<std::unique_ptr<Connection>>& to, std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mu_);
    to.push_back(std::move(c));
    ++uses_;
  }
  ready_.notify_all();
}

// A burst of work (a first sync of months of history) leaves page caches
// and freed heap behind that an idle service has no use for. Once every
// connection has been back for a moment, hand them to the system.
void ConnectionPool::trim_when_idle() {
  constexpr auto kQuiet = std::chrono::seconds(2);
  std::unique_lock lock(mu_);
  std::uint64_t trimmed_at = uses_;
  while (!stopping_) {
    ready_.wait(lock, [&] { return stopping_ || (uses_ != trimmed_at && all_back()); });
    if (stopping_) break;
    const std::uint64_t seen = uses_;
    if (ready_.wait_for(lock, kQuiet, [&] { return stopping_ || uses_ != seen; })) continue;
    if (!all_back()) continue;
    for (auto& c : pool_) c->release_memory();
    for (auto& c : lane_) c->release_memory();
    trimmed_at = uses_;
    lock.unlock();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    lock.lock();
  }
}

}  // namespace brindlewick::service::sql
