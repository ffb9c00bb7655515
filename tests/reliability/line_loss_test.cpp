// SPDX-License-Identifier: MIT
// The line goes away under a running engine and comes back under the same
// name, and the process that owns the engine is killed outright. Every case
// runs in a child of its own with its own sandbox, engine block and ptys,
// which the child makes itself: a pty end held by the parent would keep the
// line alive.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/reliability/child_checks.h"
#include "quorvan.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

// Where the line is when it goes.
enum class LossPoint { Idle, MidAnswer, ReplyAwaited };

struct LossCase {
  const char* name;
  LossPoint point;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LineLoss : public ::testing::TestWithParam<LossCase> {};

// Plays terminal 5 up to the point where the line is to vanish.
void LeadUpTo(LossPoint point, sim::PtyPair& line) {
  ASSERT_TRUE(AwaitFrame(line, kPollTo5, 2000));
  switch (point) {
    case LossPoint::Idle:
      ASSERT_TRUE(line.write(kNothingFrom5));
      ASSERT_TRUE(AwaitFrame(line, kPollTo5, 1000));
      break;
    case LossPoint::MidAnswer:
      // The header and half the rest: the engine is inside its reception.
      ASSERT_TRUE(line.write(Bytes(kRequest14From5.begin(), kRequest14From5.begin() + 7)));
      break;
    case LossPoint::ReplyAwaited:
      ASSERT_TRUE(line.write(kRequest14From5));
      ASSERT_EQ(line.read_frame(1000), kAckTo5);
      break;
  }
}

TEST_P(LineLoss, NoSpinWhileGoneAndPollingComesBackByItself) {
  Sandbox sandbox;
  const std::string link = (sandbox.dir() / "com1").string();
  Sandbox::map_port(1, link);
  WriteConfig({{0, 5}});
  const LossPoint point = GetParam().point;
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          auto first = sim::PtyPair::create();
          ASSERT_TRUE(first);
          ASSERT_EQ(::symlink(first->slave_path().c_str(), link.c_str()), 0);
          ASSERT_EQ(StartCom(), 0);
          LeadUpTo(point, *first);
          if (::testing::Test::HasFatalFailure()) return;

          // Unplugged: the device node goes and the open line hangs up.
          first.reset();
          ASSERT_EQ(::unlink(link.c_str()), 0);
          const auto gone_at = Clock::now();

          const double cpu_before = ProcessCpuSeconds();
          const auto measured_from = Clock::now();
          while (Clock::now() - measured_from < std::chrono::seconds(3)) PumpMessages(100);
          const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
          const double share = (ProcessCpuSeconds() - cpu_before) / wall;
          EXPECT_LT(share, 0.10) << "CPU share of one core while the line is gone";
          std::printf("CPU share while the line is gone: %.4f\n", share);

          // The watchdog sees the stall and restarts; the start fails (no
          // device) and the watchdog goes on retrying.
          bool restarted = false;
          while (!restarted && Clock::now() - gone_at < std::chrono::seconds(12)) {
            PumpMessages(100);
            restarted = ReadFile("excecoes.txt").find("atual: ") != std::string::npos;
          }
          ASSERT_TRUE(restarted) << "no watchdog restart while the line was gone";
          for (int i = 0; i < 10; ++i) PumpMessages(100);  // the failed start is in place

          // Plugged in again: a new device under the same name.
          auto second = sim::PtyPair::create();
          ASSERT_TRUE(second);
          ASSERT_EQ(::symlink(second->slave_path().c_str(), link.c_str()), 0);
          const auto back_at = Clock::now();
          bool polled = false;
          while (!polled && Clock::now() - back_at < std::chrono::seconds(9)) {
            PumpMessages(20);
            polled = second->read_frame(5) == kPollTo5;
          }
          EXPECT_TRUE(polled) << "polling did not resume on the device that came back";
          std::printf("polling resumed %.1f s after the device came back\n",
                      std::chrono::duration<double>(Clock::now() - back_at).count());
          // A served exchange on the new line, not just a poll.
          if (polled) {
            ASSERT_TRUE(second->write(kRequest14From5));
            EXPECT_EQ(second->read_frame(1000), kAckTo5);
            EXPECT_EQ(second->read_frame(2000), kReply14To5);
          }
          EXPECT_EQ(EndCom(), 0);
        });
      },
      90));
}

INSTANTIATE_TEST_SUITE_P(Reliability, LineLoss,
                         ::testing::Values(LossCase{"BetweenExchanges", LossPoint::Idle},
                                           LossCase{"InTheMiddleOfAnAnswer", LossPoint::MidAnswer},
                                           LossCase{"WhileAReplyIsAwaited", LossPoint::ReplyAwaited}),
                         [](const auto& info) { return std::string(info.param.name); });

// The process that runs the engine dies by SIGKILL: no EndCom, no unload, its
// block still names it as the owner. A new process takes the same block
// (same QUORVAN_SHM) and the same line.
TEST(OwnerKilled, NextProcessStartsOnTheSameBlockAndLine) {
  Sandbox sandbox;
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  WriteConfig({{0, 5}, {1, 6}});

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(ready[0]);
    if (StartCom() != 0) _exit(3);
    const char ok = 'y';
    if (::write(ready[1], &ok, 1) != 1) _exit(4);
    for (;;) PumpMessages(1000);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the first owner did not start";
  ::close(ready[0]);
  // Killed while it polls.
  EXPECT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFSIGNALED(status));
  line->drain();

  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      EXPECT_EQ(CommError(), 0);
      ASSERT_EQ(StartCom(), 0) << "the same line must open again";
      EXPECT_EQ(NTerm(), 2);
      EXPECT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
      ASSERT_TRUE(line->write(kRequest14From5));
      EXPECT_EQ(line->read_frame(1000), kAckTo5);
      EXPECT_EQ(line->read_frame(2000), kReply14To5);
      // Its watchdog does not mistake the dead owner for a live one.
      const auto until = Clock::now() + std::chrono::milliseconds(4500);
      while (Clock::now() < until) {
        PumpMessages(20);
        line->drain();
      }
      EXPECT_EQ(ReadFile("excecoes.txt"), "") << "no restart of a healthy engine";
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

}  // namespace

namespace {

// The line goes in the middle of a program download: the transfer ends at
// once, without its end frame and with one record, and the restart that
// follows does not wait for it.
TEST(LineLoss, MidDownloadEndsTheTransferAtOnce) {
  Sandbox sandbox;
  const std::string link = (sandbox.dir() / "com1").string();
  Sandbox::map_port(1, link);
  testsupport::ConfigFile().terminal(0, 5, "PROG.QEO").count(1).port(1, 0x3F8).write("stalvo.cfg");
  {
    std::ofstream program("PROG.QEO", std::ios::binary);
    program << std::string(24 * 800, 'p');
  }
  const Bytes kRequest2From5 = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x02, 0x00, 0x00, 0x10, 0x03, 0xD2};
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          auto line = sim::PtyPair::create();
          ASSERT_TRUE(line);
          ASSERT_EQ(::symlink(line->slave_path().c_str(), link.c_str()), 0);
          ASSERT_EQ(StartCom(), 0);
          ASSERT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
          ASSERT_TRUE(line->write(kRequest2From5));
          ASSERT_EQ(line->read_frame(1000), kAckTo5);
          for (int i = 0; i < 2; ++i) {
            const Bytes block = line->read_frame(2000);
            ASSERT_GT(block.size(), 800u);
            ASSERT_EQ(block[6], 0x02);
          }
          line.reset();
          ASSERT_EQ(::unlink(link.c_str()), 0);
          // The service thread learns of the loss at its next block.
          const auto gone = Clock::now();
          bool recorded = false;
          while (!recorded && Clock::now() - gone < std::chrono::seconds(3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            recorded = ReadFile("excecoes.txt").find("interrompido") != std::string::npos;
          }
          EXPECT_TRUE(recorded) << ReadFile("excecoes.txt");
          EXPECT_LT(Clock::now() - gone, std::chrono::milliseconds(1500));
          const auto asked = Clock::now();
          EXPECT_EQ(EndCom(), 0);
          EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1)) << "EndCom waited on the cut transfer";
          const std::string log = ReadFile("excecoes.txt");
          EXPECT_EQ(log.rfind("Envio de PROG.QEO ao terminal 5 interrompido apos ", 0), 0u) << log;
          EXPECT_EQ(log.find("nao respondeu"), std::string::npos) << log;
        });
      },
      60));
}

}  // namespace
