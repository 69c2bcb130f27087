#pragma once

#include <chrono>

namespace brindlewick {

// Wall clock and sleeps behind one seam, so loops that run for hours and checks
// against token expiry can be tested in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace brindlewick
