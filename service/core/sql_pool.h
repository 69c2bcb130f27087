#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sql.h"

namespace brindlewick::service::sql {

// The store's connections, lent out one caller at a time, and a thread that
// hands their caches back to the system once they have all been idle.
class ConnectionPool {
 public:
  // `ingest_lane`, when given, takes every batch of records: SQLite drops a
  // connection's page cache whenever another connection has written, so
  // batches spread over the pool would each start from a cold cache.
  ConnectionPool(std::vector<std::unique_ptr<Connection>> pool, std::unique_ptr<Connection> ingest_lane);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // A connection for the caller's use; back in the pool when dropped.
  class Lease {
   public:
    Lease(ConnectionPool* owner, std::vector<std::unique_ptr<Connection>>* from, std::unique_ptr<Connection> c)
        : owner_(owner), from_(from), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (c_) owner_->give_back(*from_, std::move(c_));
    }
    Connection& operator*() const { return *c_; }

   private:
    ConnectionPool* owner_;
    std::vector<std::unique_ptr<Connection>>* from_;
    std::unique_ptr<Connection> c_;
  };

  // Waits for a free connection: the lane's for a batch of records, where
  // there is a lane.
  Lease borrow(bool ingest);

  bool has_lane() const { return lane_size_ > 0; }

 private:
  void give_back(std::vector<std::unique_ptr<Connection>>& to, std::unique_ptr<Connection> c);
  bool all_back() const { return pool_.size() == size_ && lane_.size() == lane_size_; }
  void trim_when_idle();

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Connection>> pool_;
  const std::size_t size_;
  std::vector<std::unique_ptr<Connection>> lane_;
  std::size_t lane_size_ = 0;
  std::uint64_t uses_ = 0;  // connections given back so far
  bool stopping_ = false;
  std::thread trimmer_;
};

}  // namespace brindlewick::service::sql
