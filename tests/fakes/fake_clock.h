#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace brindlewick::testing {

// Virtual time: sleeps return at once and move the clock on. Once the clock
// passes `horizon`, a stop is requested so loops under test end.
class FakeClock final : public Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  explicit FakeClock(time_point start = time_point{} + std::chrono::seconds(1'765'000'000)) : now_(start) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    now_ += d;
    if (now_ >= horizon_) stop_.request_stop();
  }

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  void set(time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void stop_after(time_point horizon) {
    std::lock_guard lock(mutex_);
    horizon_ = horizon;
  }
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::mutex mutex_;
  time_point now_;
  time_point horizon_ = time_point::max();
  std::stop_source stop_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace brindlewick::testing
