// What every reliability case shares: checks run in a child process whose
// exit code carries the verdict, the frames of the host written out by hand,
// and the process's CPU time.
#pragma once
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/pty.h"
#include "support/blackbox.h"

namespace rel {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Runs gtest checks in the child; a failure there becomes exit code 3.
inline int Checked(const std::function<void()>& body) {
  body();
  std::fflush(stdout);
  return ::testing::Test::HasFailure() ? 3 : 0;
}

inline void ExpectChildPassed(const testsupport::ChildResult& r) {
  EXPECT_TRUE(r.exited) << "the child ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
}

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

// Frames of the host, written out byte by byte.
inline const Bytes kPollTo5 = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xD3};
inline const Bytes kAckTo5 = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x08, 0x00, 0x00, 0x10, 0x03, 0xCC};
inline const Bytes kReply14To5 = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x0E, 0x00, 0x00, 0x10, 0x03, 0xC6};
// Terminal 5's request 14 (acknowledge me), and its "nothing to report".
inline const Bytes kRequest14From5 = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0E, 0x00, 0x00, 0x10, 0x03, 0xC6};
inline const Bytes kNothingFrom5 = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x09, 0x00, 0x00, 0x10, 0x03, 0xCB};

// Frames on the line until one equals want, or the time is up.
inline bool AwaitFrame(sim::PtyPair& pty, const Bytes& want, uint32_t timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (pty.read_frame(static_cast<uint32_t>(std::max<int64_t>(left.count(), 1))) == want) return true;
  }
  return false;
}

inline void WriteConfig(const std::vector<std::pair<int, uint16_t>>& slots) {
  testsupport::ConfigFile cfg;
  for (const auto& [slot, address] : slots) cfg.terminal(slot, address, "TERM.QEO");
  cfg.count(static_cast<int8_t>(slots.size())).port(1, 0x3F8).write("stalvo.cfg");
}

}  // namespace rel
