// SPDX-License-Identifier: MIT
// Checks that run in a forked host (its exit code carries the verdict), and the
// small readers every black-box suite needs: a file's bytes, a frame awaited on
// the line, the process's CPU time.
#pragma once
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/pty.h"
#include "tests/support/blackbox.h"

namespace testsupport {

// Runs gtest checks in the child; a failure there becomes exit code 3.
inline int Checked(const std::function<void()>& body) {
  body();
  std::fflush(stdout);
  return ::testing::Test::HasFailure() ? 3 : 0;
}

inline void ExpectChildPassed(const ChildResult& r) {
  EXPECT_TRUE(r.exited) << "the child ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
}

// The whole file, empty when it cannot be read.
inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// CPU time of the whole process, every thread, in seconds.
inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Frames on the line until one equals want, or the time is up.
inline bool AwaitFrame(sim::PtyPair& pty, const std::vector<uint8_t>& want, uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (pty.read_frame(static_cast<uint32_t>(std::max<int64_t>(left.count(), 1))) == want) return true;
  }
  return false;
}

}  // namespace testsupport
