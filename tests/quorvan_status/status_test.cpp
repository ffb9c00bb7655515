// SPDX-License-Identifier: MIT
// quorvan_GetTerminalStatus as a host or a tool reads it: each configured
// slot's traffic, rotation and download, with terminals that answer, one that
// is silent and one whose every answer is damaged.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quorvan.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tests/support/blackbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the counters of one slot as they stand at this moment. A value-returning function cannot
// use ASSERT, so a refused call is recorded as a failure and the zeroed struct goes back to the
// caller.
QuorvanTerminalStatus status_of(uint16_t slot) {
  QuorvanTerminalStatus s{};
  EXPECT_EQ(quorvan_GetTerminalStatus(slot, &s), 0) << "slot " << slot;
  return s;
}

TEST(TerminalStatus, EachSlotShowsItsTrafficRotationAndDownload) {
  testsupport::Sandbox box;
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  testsupport::Sandbox::map_port(1, line->slave_path());

  // A signed program of 2000 bytes: 800 + 800 + 400, three blocks.
  std::vector<uint8_t> program(2000);
  // The pattern differs at the block borders: bytes 0, 800 and 1600 are 1, 161 and 65, so blocks
  // swapped or sent twice would change the image.
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i * 13 + 1);
  {
    // The inner scope closes the stream, so all 2007 bytes (7 of header, 2000 of program) are on
    // disk before the engine starts.
    std::ofstream f("PROG.QEO", std::ios::binary);
    f.write("QELDROX", 7);
    f.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
  }
  testsupport::ConfigFile cfg;
  // Slot 3 is left out on purpose: four terminals are configured, yet the highest index is 4, and
  // the gap is read below as an empty slot.
  cfg.terminal(0, 11, "PROG.QEO").terminal(1, 12, ".QEO").terminal(2, 13, ".QEO").terminal(4, 14, ".QEO");
  cfg.count(4).port(1, 0x3F8).write("stalvo.cfg");

  std::vector<sim::TerminalSpec> specs(4);
  specs[0].address = 11;
  specs[0].script = {2};
  specs[0].program = program;
  specs[0].program_load_address = 38400;
  specs[1].address = 12;
  specs[1].script = {27};
  specs[2].address = 13;
  specs[2].faults.silent = true;
  // The index here is not the slot: specs[3] has address 14, which the configuration puts in slot
  // 4.
  specs[3].address = 14;
  specs[3].faults.bad_checksum_rate = 1.0;
  sim::TerminalNetwork net(line->master_fd(), specs);
  net.start();

  // Refusals: an index above 31, no status to fill.
  QuorvanTerminalStatus s{};
  EXPECT_EQ(quorvan_GetTerminalStatus(32, &s), 1);
  EXPECT_EQ(quorvan_GetTerminalStatus(0, nullptr), 1);

  ASSERT_EQ(StartCom(), 0);
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  // Running out of time is not a failure in itself; the loop just ends, and the expectations below
  // then show which slot fell short.
  while (Clock::now() < give_up) {
    PumpMessages(50);
    const auto dl = status_of(0), answering = status_of(1), damaged = status_of(4);
    if (dl.download_state == QUORVAN_DOWNLOAD_DONE && dl.served >= 1 && answering.served >= 1 &&
        answering.answers >= 5 && damaged.nacks >= 2 && status_of(2).polls >= 2)
      break;
  }

  const auto dl = status_of(0);
  EXPECT_EQ(dl.address, 11);
  EXPECT_EQ(dl.polled, 1);
  EXPECT_EQ(dl.download_state, QUORVAN_DOWNLOAD_DONE);
  EXPECT_EQ(dl.download_blocks_total, 3u);
  EXPECT_EQ(dl.download_blocks_sent, 3u);
  EXPECT_GE(dl.requests, 1u);
  EXPECT_GE(dl.served, 1u);
  EXPECT_TRUE(net.stats(11).download.intact);

  const auto answering = status_of(1);
  EXPECT_EQ(answering.address, 12);
  EXPECT_EQ(answering.fast, 1);
  EXPECT_GE(answering.polls, answering.answers);
  EXPECT_GE(answering.answers, 5u);
  EXPECT_EQ(answering.nacks, 0u);
  EXPECT_GE(answering.served, 1u);
  EXPECT_LT(answering.ms_since_answer, 5000u);
  EXPECT_EQ(answering.download_state, QUORVAN_DOWNLOAD_NONE);

  const auto silent = status_of(2);
  EXPECT_EQ(silent.address, 13);
  EXPECT_EQ(silent.polled, 1);
  EXPECT_EQ(silent.fast, 0);
  EXPECT_GE(silent.polls, 2u);
  EXPECT_EQ(silent.answers, 0u);
  EXPECT_EQ(silent.requests, 0u);
  // The largest 32-bit value stands for "no answer yet", so the bound of 5000 on slot 1 also
  // proves that it has answered.
  EXPECT_EQ(silent.ms_since_answer, 0xFFFFFFFFu);

  const auto empty = status_of(3);
  EXPECT_EQ(empty.address, 0);
  EXPECT_EQ(empty.polls, 0u);
  EXPECT_EQ(empty.polled, 0);
  EXPECT_EQ(empty.ms_since_answer, 0xFFFFFFFFu);

  const auto damaged = status_of(4);
  EXPECT_EQ(damaged.address, 14);
  EXPECT_GE(damaged.nacks, 2u);
  // A damaged answer counts as an answer too, but never becomes a request.
  EXPECT_GE(damaged.answers, damaged.nacks);
  EXPECT_EQ(damaged.requests, 0u);

  // After the stop the counters stay; nothing has a poll position any more.
  EXPECT_EQ(EndCom(), 0);
  const auto after = status_of(1);
  EXPECT_EQ(after.polled, 0);
  EXPECT_EQ(after.fast, 0);
  // Not an equality, because more answers may arrive between the earlier snapshot and EndCom.
  EXPECT_GE(after.answers, answering.answers);
  net.stop();
}

}  // namespace
