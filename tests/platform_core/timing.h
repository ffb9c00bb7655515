// SPDX-License-Identifier: MIT
// Small helpers shared by the platform core tests: elapsed time on the
// monotonic clock, the calling thread's processor time, and a bounded wait
// for a condition another thread brings about.
#pragma once
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace coretest {

using Clock = std::chrono::steady_clock;

inline int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline int64_t thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Polls condition every millisecond for up to timeout_ms; true once it holds.
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace coretest
