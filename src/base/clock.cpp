#include "base/clock.h"

#include <thread>

namespace brindlewick {

std::chrono::system_clock::time_point SystemClock::now() {
  return std::chrono::system_clock::now();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) {
  // std::this_thread::sleep_for resumes after signals for the time that remains.
  std::this_thread::sleep_for(duration);
}

}  // namespace brindlewick
