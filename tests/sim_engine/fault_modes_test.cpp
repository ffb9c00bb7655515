// SPDX-License-Identifier: MIT
// The simulated terminals' faults against the real driver: each fault must
// meet the driver's reaction to it, and the healthy terminal beside the
// faulty one must go on being served.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quorvan.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tests/support/blackbox.h"

namespace {

constexpr uint16_t kFaulty = 21, kHealthy = 22;

struct NetworkRun {
  sim::TerminalStats faulty, healthy;
};

NetworkRun run_network(const sim::TerminalFaults& faults, bool faulty_asks, int seconds) {
  testsupport::Sandbox box;
  testsupport::ConfigFile cfg;
  cfg.terminal(0, kFaulty, "PROG.QEO").terminal(1, kHealthy, ".QEO").count(2).port(1, 0x3F8);
  cfg.write(box.dir() / "stalvo.cfg");
  auto line = sim::PtyPair::create();
  EXPECT_TRUE(line);
  testsupport::Sandbox::map_port(1, line->slave_path());

  sim::TerminalSpec bad;
  bad.address = kFaulty;
  bad.faults = faults;
  if (faulty_asks) bad.random_request_rate = 1.0;
  sim::TerminalSpec good;
  good.address = kHealthy;
  good.random_request_rate = 0.3;
  sim::TerminalNetwork net(line->master_fd(), {bad, good}, 5);
  net.start();
  EXPECT_EQ(StartCom(), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) PumpMessages(100);
  EndCom();
  net.stop();
  return {net.stats(kFaulty), net.stats(kHealthy)};
}

// A terminal still trickling bytes after its refusal shares the line with the
// next answer, so only there may the healthy terminal see refusals too.
void expect_healthy_served(const NetworkRun& r, bool line_shared_with_trickle = false) {
  EXPECT_GT(r.healthy.requests_served, 5u);
  if (!line_shared_with_trickle) {
    EXPECT_EQ(r.healthy.nacks, 0u);
  }
}

TEST(SimulatedFaults, SilentTerminalIsProbedInSlowRotation) {
  sim::TerminalFaults f;
  f.silent = true;
  const NetworkRun r = run_network(f, false, 3);
  expect_healthy_served(r);
  ASSERT_GT(r.faulty.polls, 0u);
  // One poll in 21 visits while the healthy terminal is polled at every visit.
  const double ratio = double(r.healthy.polls) / double(r.faulty.polls);
  EXPECT_GT(ratio, 15.0);
  EXPECT_LT(ratio, 30.0);
}

TEST(SimulatedFaults, BadChecksumsAreRefusedButKeepTheTerminalInFastRotation) {
  sim::TerminalFaults f;
  f.bad_checksum_rate = 1.0;
  const NetworkRun r = run_network(f, true, 3);
  expect_healthy_served(r);
  EXPECT_EQ(r.faulty.requests_served, 0u);
  EXPECT_EQ(r.faulty.acks, 0u);
  EXPECT_GT(r.faulty.nacks, 10u);
  // A completed answer, even a damaged one, keeps the position polled at every visit.
  EXPECT_GT(double(r.faulty.polls) / double(r.healthy.polls), 0.5);
}

TEST(SimulatedFaults, AStrayByteBeforeTheFrameIsRealigned) {
  sim::TerminalFaults f;
  f.stray_byte_rate = 1.0;
  const NetworkRun r = run_network(f, true, 3);
  expect_healthy_served(r);
  EXPECT_EQ(r.faulty.nacks, 0u);
  EXPECT_GT(r.faulty.requests_served, 5u);
}

TEST(SimulatedFaults, AFrameCutShortIsRefusedAndLeavesTheTerminalSlow) {
  sim::TerminalFaults f;
  f.cut_short_rate = 1.0;
  const NetworkRun r = run_network(f, true, 3);
  expect_healthy_served(r);
  EXPECT_EQ(r.faulty.requests_served, 0u);
  EXPECT_GT(r.faulty.nacks, 0u);
  EXPECT_EQ(r.faulty.nacks, r.faulty.polls);
  EXPECT_GT(double(r.healthy.polls) / double(r.faulty.polls), 15.0);
}

TEST(SimulatedFaults, BytesSlowerThanTheHeaderWindowAreRefused) {
  sim::TerminalFaults f;
  f.byte_gap_us = 15000;  // more than the 10 ms allowed within a header
  const NetworkRun r = run_network(f, true, 3);
  expect_healthy_served(r, true);
  EXPECT_EQ(r.faulty.requests_served, 0u);
  EXPECT_GT(r.faulty.nacks, 0u);
}

}  // namespace
