// SPDX-License-Identifier: MIT
// The engine driven as a host drives it: through the exports of libquorvan,
// with a terminal played by hand on the far end of a pseudo-terminal. Every
// case runs in a child process of its own (the engine ends the process on an
// unusable configuration or a fault, and its state lives per process).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "quorvan.h"
#include "sim/pty.h"
#include "tests/support/blackbox.h"
#include "tests/support/child_checks.h"
#include "tests/support/golden_frames.h"
#include "tests/support/configs.h"
#include "tests/support/records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using golden::kAckTo5;
using golden::kNackTo5;
using golden::kNothingFrom5;
using golden::kPollTo5;
using golden::kPollTo6;
using golden::kReply14To5;
using golden::kRequest14From5;
using golden::kRequest3From5;
using testsupport::AwaitFrame;
using testsupport::Checked;
using testsupport::ConfigFile;
using testsupport::ExpectChildPassed;
using testsupport::IsRecordTime;
using testsupport::ReadFile;
using testsupport::RecordTexts;
using testsupport::Sandbox;
using testsupport::WriteTerminalConfig;

// A sandbox with COM1 on a fresh pseudo-terminal, the prologue of most cases.
struct LineSandbox {
  Sandbox sandbox;
  std::unique_ptr<sim::PtyPair> pty = sim::PtyPair::create();
  LineSandbox() {
    if (pty) Sandbox::map_port(1, pty->slave_path());
  }
};

// Writes the text of every box to box.txt: the parent reads it after the
// child has ended, also when the child ended inside StartCom.
int32_t RecordBox(const char* text, const char*, uint32_t) {
  std::ofstream out("box.txt", std::ios::binary | std::ios::app);
  out << text;
  return 1;
}

// --- configuration -----------------------------------------------------------

struct RefusalCase {
  const char* name;
  // Runs in the parent once the sandbox exists, so its relative names land there and the child
  // finds what was planted.
  std::function<void()> prepare;
  const char* message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ConfigRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ConfigRefusal, EndsTheProcessWithCode1AfterShowingWhy) {
  Sandbox sandbox;
  GetParam().prepare();
  // Bounded well below the suite's time-out: a start that waits on what
  // stands at "stalvo.cfg" fails here.
  const auto r = testsupport::run_in_child(
      [] {
        // The handler is installed before StartCom because the refusal is shown from inside that
        // call. A StartCom that returned would give exit code 0, and the parent expects 1.
        SetMessageBoxHandler(RecordBox);
        StartCom();
        return 0;  // StartCom must not come back
      },
      10);
  EXPECT_TRUE(r.exited) << "StartCom did not end the process (signal " << r.signal << ")";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(sandbox.read_file("box.txt"), GetParam().message);
}

// "T.QE" has four characters, one less than the shortest name the reader's own cases accept, and
// 4124 bytes are one less than a full image. The FIFO, the directory and the link to a device are
// reported as a missing file.
INSTANTIATE_TEST_SUITE_P(
    Engine, ConfigRefusal,
    ::testing::Values(
        RefusalCase{"Missing", [] {}, "Nao Existe o Arquivo de Configuracao 'STALVO.CFG'!"},
        RefusalCase{"Short",
                    [] { ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(1, 0x3F8).write("stalvo.cfg", 4124); },
                    "Erro ao Ler Arquivo de Configuracao!"},
        RefusalCase{"NoTerminal",
                    [] { ConfigFile().terminal(0, 5, "TERM.QEO").count(0).port(1, 0x3F8).write("stalvo.cfg"); },
                    "Nenhum Terminal Foi Declarado!"},
        RefusalCase{"NoApplication",
                    [] { ConfigFile().terminal(0, 5, "T.QE").count(1).port(1, 0x3F8).write("stalvo.cfg"); },
                    "Nenhum Aplicativo Foi Declarado Para Um Terminal!"},
        RefusalCase{"Fifo", [] { ASSERT_EQ(::mkfifo("stalvo.cfg", 0644), 0); },
                    "Nao Existe o Arquivo de Configuracao 'STALVO.CFG'!"},
        RefusalCase{"Directory", [] { ASSERT_EQ(::mkdir("stalvo.cfg", 0755), 0); },
                    "Nao Existe o Arquivo de Configuracao 'STALVO.CFG'!"},
        RefusalCase{"LinkToDevZero", [] { ASSERT_EQ(::symlink("/dev/zero", "stalvo.cfg"), 0); },
                    "Nao Existe o Arquivo de Configuracao 'STALVO.CFG'!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineConfig, LongerFileWithValidStartIsAccepted) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(1, 0x3F8).write("stalvo.cfg", 5000);
  // Checked turns the checks of the body into the child's exit code, which ExpectChildPassed
  // judges in the parent. An ASSERT leaves just the inner function. The child inherits the open
  // pseudo-terminal, so it plays the terminal as well as the host.
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      EXPECT_TRUE(AwaitFrame(*pty, kPollTo5, 2000));
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

TEST(EngineConfig, HighestFlaggedPortWins) {
  Sandbox sandbox;
  auto com2 = sim::PtyPair::create();
  auto com4 = sim::PtyPair::create();
  ASSERT_TRUE(com2 && com4);
  Sandbox::map_port(2, com2->slave_path());
  Sandbox::map_port(4, com4->slave_path());
  // Ports 2 and 4 are flagged and both have a line, so either could be opened. The poll must come
  // on COM4, and COM2 must stay empty while the engine is seen to run.
  ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(2, 0x2F8).port(4, 0x2E8).write("stalvo.cfg");
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      EXPECT_TRUE(AwaitFrame(*com4, kPollTo5, 2000));
      EXPECT_TRUE(com2->read_frame(300).empty());
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

TEST(EngineConfig, CountByteIsCutToDeclaredSlotsAnd32) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      struct Case { int8_t count_byte; int expected; };
      // A negative byte widens to a count far above the slots in use.
      for (const Case c : {Case{3, 3}, Case{5, 5}, Case{40, 5}, Case{-3, 5}, Case{-1, 5}, Case{-128, 5}}) {
        ConfigFile cfg;
        // The five terminals stand in slots 0, 2, 4, 6 and 8. The count is held against the number
        // of declared slots and not against the highest slot index, so 40 and the negative values
        // give 5, and 3 stays 3.
        for (int slot = 0; slot < 5; ++slot) cfg.terminal(slot * 2, static_cast<uint16_t>(slot + 1), "TERM.QEO");
        cfg.count(c.count_byte).port(1, 0x3F8).write("stalvo.cfg");
        EXPECT_EQ(StartCom(), 0) << int(c.count_byte);
        EXPECT_EQ(NTerm(), c.expected) << int(c.count_byte);
        // The engine must be stopped in each pass, since a StartCom on a running engine changes
        // nothing and would leave the count of the pass before.
        EXPECT_EQ(EndCom(), 0);
      }
      // Only the first three positions are polled with a count of 3.
      ConfigFile cfg;
      for (int slot = 0; slot < 5; ++slot) cfg.terminal(slot, static_cast<uint16_t>(slot + 1), "TERM.QEO");
      cfg.count(3).port(1, 0x3F8).write("stalvo.cfg");
      ASSERT_EQ(StartCom(), 0);
      std::set<uint16_t> polled;
      const auto until = Clock::now() + std::chrono::milliseconds(1500);
      while (Clock::now() < until) {
        const Bytes f = pty->read_frame(100);
        // A frame without data has 12 bytes; byte 6 is the command, 1 for a poll, and bytes 2 and
        // 3 hold the receiver's address, high byte first. The set drops repeats, so the comparison
        // shows that addresses 1 to 3 were polled and 4 and 5 were not.
        if (f.size() == 12 && f[6] == 0x01) polled.insert(static_cast<uint16_t>(f[2] << 8 | f[3]));
      }
      EXPECT_EQ(polled, (std::set<uint16_t>{1, 2, 3}));
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

TEST(EngineConfig, NoPortFlagFailsWithNoSuchDeviceAndRetries) {
  Sandbox sandbox;
  ConfigFile().terminal(0, 5, "TERM.QEO").count(1).write("stalvo.cfg");
  ExpectChildPassed(testsupport::run_in_child([] {
    return Checked([] {
      // The start fails with 2, but the configuration has been taken over by then, so NTerm
      // already gives 1. CommError does not report the failed start.
      EXPECT_EQ(StartCom(), 2);
      EXPECT_EQ(NTerm(), 1);
      EXPECT_EQ(CommError(), 0);
      EXPECT_EQ(EndCom(), 1) << "the retrying state has nothing to stop";
    });
  }));
}

// --- control functions ------------------------------------------------------

TEST(EngineControl, BeforeAnyStart) {
  Sandbox sandbox;
  ExpectChildPassed(testsupport::run_in_child([] {
    return Checked([] {
      // Without an engine the commands answer 1 for refused, while the queries CommError and NTerm
      // give 0.
      EXPECT_EQ(EndCom(), 1);
      EXPECT_EQ(Suspende(), 1);
      EXPECT_EQ(Ativa(), 1);
      EXPECT_EQ(CommError(), 0);
      EXPECT_EQ(NTerm(), 0);
      EXPECT_EQ(PrioridadeBaixa(1), 1);
      uint16_t address = 0, length = 0;
      uint8_t command = 0, data[298];
      EXPECT_EQ(LePorta(&address, data, &command, &length, 0), 1);
      EXPECT_EQ(EscrevePorta(5, nullptr, 7, 0), 1);
    });
  }));
}

TEST(EngineControl, StopTwiceAndPriorityBounds) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  ConfigFile cfg;
  for (int slot = 0; slot < 5; ++slot) cfg.terminal(slot, static_cast<uint16_t>(10 + slot), "TERM.QEO");
  cfg.count(5).port(1, 0x3F8).write("stalvo.cfg");
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      EXPECT_EQ(NTerm(), 5);
      // With five terminals the accepted positions are 1 to 4: position 0 is refused as well as 5
      // and -1.
      EXPECT_EQ(PrioridadeBaixa(0), 1);
      EXPECT_EQ(PrioridadeBaixa(1), 0);
      EXPECT_EQ(PrioridadeBaixa(4), 0);
      EXPECT_EQ(PrioridadeBaixa(5), 1);
      EXPECT_EQ(PrioridadeBaixa(-1), 1);
      EXPECT_EQ(StartCom(), 0);  // a second start changes nothing
      const uint16_t other[] = {77, 78};
      // On a running engine AbrePorta answers 0 without taking the list. Null arguments are still
      // looked at, so they give 1 even there.
      EXPECT_EQ(AbrePorta("COM1", 2, other), 0);
      EXPECT_EQ(NTerm(), 5) << "AbrePorta on a running engine changes nothing";
      EXPECT_EQ(AbrePorta(nullptr, 2, other), 1);
      EXPECT_EQ(AbrePorta("COM1", 2, nullptr), 1);
      EXPECT_EQ(EndCom(), 0);
      EXPECT_EQ(EndCom(), 1);
      EXPECT_EQ(Suspende(), 1);
      EXPECT_EQ(NTerm(), 5);  // the last count stays
      // Polls sent before EndCom may still lie in the pseudo-terminal; without the drain they
      // would count as traffic after the stop.
      pty->drain();
      EXPECT_TRUE(pty->read_frame(300).empty()) << "the line must be quiet after EndCom";
    });
  }));
}

TEST(EngineControl, SuspensionsCount) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  WriteTerminalConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      ASSERT_TRUE(AwaitFrame(*pty, kPollTo5, 2000));
      // Suspensions add up. After two of them the first Ativa must leave the line quiet for the
      // 500 ms that follow, and the second brings the polls back.
      EXPECT_EQ(Suspende(), 0);
      EXPECT_EQ(Suspende(), 0);
      pty->read_frame(100);  // a poll already on its way
      pty->drain();
      EXPECT_TRUE(pty->read_frame(500).empty());
      EXPECT_EQ(Ativa(), 0);
      EXPECT_TRUE(pty->read_frame(500).empty()) << "one Ativa of two must not resume";
      EXPECT_EQ(Ativa(), 0);
      EXPECT_TRUE(AwaitFrame(*pty, kPollTo5, 2000));
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

// --- on the line ------------------------------------------------------------

TEST(EngineLine, PollFrameToTerminal5) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  WriteTerminalConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      // One frame is read and compared directly, so the poll has to be the very first thing on a
      // fresh line.
      EXPECT_EQ(pty->read_frame(2000), kPollTo5);
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

// Terminal 5's answer with command 0x0E and the given stored data; the length
// field and the checksum follow the stored (undoubled) form.
Bytes AnswerWithData(const Bytes& line_data, size_t stored_length) {
  Bytes frame;
  frame.reserve(line_data.size() + 12);
  // The start mark 0x10 0x02, receiver 1, sender 5 and command 0x0E. Addresses and the length that
  // follows are sent high byte first.
  for (uint8_t b : {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0E}) frame.push_back(b);
  frame.push_back(static_cast<uint8_t>(stored_length >> 8));
  frame.push_back(static_cast<uint8_t>(stored_length & 0xFF));
  for (uint8_t b : line_data) frame.push_back(b);
  frame.push_back(0x10);
  frame.push_back(0x03);
  unsigned sum = 0;
  for (uint8_t b : frame) sum += b;
  // The checksum is 255 less the low byte of the sum of what stands before it. With no data and
  // length 0 the sum is 0x39, which gives 0xC6.
  frame.push_back(static_cast<uint8_t>(255 - (sum & 0xFF)));
  return frame;
}

Bytes Repeated(std::initializer_list<uint8_t> unit, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

struct AnswerCase {
  const char* name;
  Bytes answer;
  Bytes expected;  // the next frame the host sends
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class EngineAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(EngineAnswer, NextFrameOnTheLine) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  WriteTerminalConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      ASSERT_EQ(pty->read_frame(2000), kPollTo5);
      ASSERT_TRUE(pty->write(GetParam().answer));
      // Several answers break off and the terminal sends no further byte. The engine has to end
      // its wait for the rest by itself and send the NACK within this second.
      EXPECT_EQ(pty->read_frame(1000), GetParam().expected);
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

// The rows with a wrong address or command carry a checksum that fits their bytes, so that the
// field alone causes the NACK: sender 6 gives 0xC5, command 0 gives 0xD4 and command 51 gives
// 0xA1. The wrong checksum, 0xC7, is one more than the right 0xC6.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineAnswer,
    ::testing::Values(
        AnswerCase{"SoundAnswerIsAcknowledged", kRequest14From5, kAckTo5},
        AnswerCase{"WrongChecksum",
                   {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0E, 0x00, 0x00, 0x10, 0x03, 0xC7}, kNackTo5},
        AnswerCase{"WrongAddress",
                   {0x10, 0x02, 0x00, 0x01, 0x00, 0x06, 0x0E, 0x00, 0x00, 0x10, 0x03, 0xC5}, kNackTo5},
        AnswerCase{"Command0",
                   {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x10, 0x03, 0xD4}, kNackTo5},
        AnswerCase{"Command51",
                   {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x33, 0x00, 0x00, 0x10, 0x03, 0xA1}, kNackTo5},
        AnswerCase{"MissingChecksum",
                   {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0E, 0x00, 0x00, 0x10, 0x03}, kNackTo5},
        AnswerCase{"ShortHeader", {0x10, 0x02, 0x00, 0x01, 0x00, 0x05}, kNackTo5},
        AnswerCase{"DataWithoutEnd", {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0E, 0x00, 0x02, 0x41},
                   kNackTo5},
        // Nothing to report: neither ACK nor NACK, the next frame is a poll
        // (the terminal has moved to fast rotation).
        AnswerCase{"Command9GetsNeither", kNothingFrom5, kPollTo5},
        AnswerCase{"Data298", AnswerWithData(Repeated({0x41}, 298), 298), kAckTo5},
        // DLE and an ordinary byte are stored as two bytes from one read: 150
        // such pairs store 300 bytes, more than a reader's area holds.
        AnswerCase{"StoredDataOver298", AnswerWithData(Repeated({0x10, 0x41}, 150), 300), kNackTo5}),
    [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
  const char* name;
  Bytes request;
  Bytes reply;  // after the ACK: the service's reply, or its refusal (command 7)
};

class EngineRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(EngineRequests, AckThenTheServicesAnswer) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  WriteTerminalConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      ASSERT_EQ(pty->read_frame(2000), kPollTo5);
      ASSERT_TRUE(pty->write(GetParam().request));
      // The ACK comes first in both rows, as the frame itself is sound; whether the request is
      // served shows in the second frame.
      EXPECT_EQ(pty->read_frame(1000), kAckTo5);
      EXPECT_EQ(pty->read_frame(2000), GetParam().reply);
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

INSTANTIATE_TEST_SUITE_P(
    EngineLine, EngineRequests,
    ::testing::Values(RequestCase{"ServedRequestGetsItsReply", kRequest14From5, kReply14To5},
                      RequestCase{"UnservedRequestGetsCommand7", kRequest3From5, kNackTo5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineLine, SilentTerminalIsPolledOncePer21PollsOfAnAnsweringOne) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  ConfigFile().terminal(0, 5, "TERM.QEO").terminal(1, 6, "TERM.QEO").count(2).port(1, 0x3F8).write("stalvo.cfg");
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      int polls5 = 0, polls6 = 0;
      const auto until = Clock::now() + std::chrono::milliseconds(3000);
      while (Clock::now() < until) {
        const Bytes f = pty->read_frame(100);
        if (f == kPollTo5) {
          ++polls5;
          // Answering with nothing to report keeps terminal 5 in the fast rotation, while terminal
          // 6 stays silent and gets about one poll for 21 of the other.
          pty->write(kNothingFrom5);
        } else if (f == kPollTo6) {
          ++polls6;
        }
      }
      EXPECT_EQ(EndCom(), 0);
      // Guards the division and sets a smallest sample. The window can begin and end inside a
      // round, hence the wide limits: with 3 polls to terminal 6, from 52 to 74 polls to terminal
      // 5 are accepted.
      ASSERT_GE(polls6, 3);
      const double ratio = static_cast<double>(polls5) / polls6;
      EXPECT_GT(ratio, 17.0) << polls5 << " / " << polls6;
      EXPECT_LT(ratio, 25.0) << polls5 << " / " << polls6;
    });
  }));
}

TEST(EngineLine, QuietLineCostsLittleProcessorTime) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  ConfigFile cfg;
  for (int slot = 0; slot < 4; ++slot) cfg.terminal(slot, static_cast<uint16_t>(20 + slot), "TERM.QEO");
  cfg.count(4).port(1, 0x3F8).write("stalvo.cfg");
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      // User and system time of the whole process, so the engine's threads are counted together
      // with this reading loop. The division by 1e6 makes the sum a double.
      auto cpu_seconds = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      };
      // Silent terminals, all in slow rotation: most visits are skips.
      const double before = cpu_seconds();
      const auto started = Clock::now();
      int polls = 0;
      while (Clock::now() - started < std::chrono::milliseconds(1500)) {
        if (!pty->read_frame(100).empty()) ++polls;
      }
      const double used = cpu_seconds() - before;
      // An engine that did nothing would pass the processor limit too, so polls must be seen as
      // well. The limit of 0.15 s is a tenth of one processor over the 1.5 s.
      EXPECT_GT(polls, 5);
      EXPECT_LT(used, 0.15) << "the engine must sleep in its waits, not spin";
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

// --- start, retry and restart -----------------------------------------------

TEST(EngineLifecycle, MissingPortIsRetriedUntilItAppears) {
  Sandbox sandbox;
  auto pty = sim::PtyPair::create();
  ASSERT_TRUE(pty);
  const std::string late = (sandbox.dir() / "late-device").string();
  // COM1 is mapped to a path that does not exist yet. The symbolic link made later puts a ready
  // pseudo-terminal there in one step, as if a device had been plugged in.
  Sandbox::map_port(1, late);
  WriteTerminalConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      EXPECT_EQ(StartCom(), 2);
      EXPECT_EQ(NTerm(), 1);
      const auto quiet_until = Clock::now() + std::chrono::milliseconds(1500);
      while (Clock::now() < quiet_until) {
        PumpMessages(50);
        EXPECT_TRUE(pty->read_frame(1).empty());
      }
      ASSERT_EQ(::symlink(pty->slave_path().c_str(), late.c_str()), 0);
      const auto appeared = Clock::now();
      bool polled = false;
      // The loop runs longer than the accepted 4800 ms, so a retry that comes too late is reported
      // with its time and not just as no poll at all.
      while (!polled && Clock::now() - appeared < std::chrono::seconds(8)) {
        PumpMessages(20);
        polled = pty->read_frame(5) == kPollTo5;
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - appeared);
      EXPECT_TRUE(polled);
      EXPECT_LT(took.count(), 4800) << "retries come about every 4 s";
      EXPECT_EQ(EndCom(), 0);
      EXPECT_EQ(EndCom(), 1);
    });
  }));
}

TEST(EngineLifecycle, SuspendedEngineIsRestartedByTheWatchdog) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  WriteTerminalConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          ASSERT_EQ(StartCom(), 0);
          ASSERT_TRUE(AwaitFrame(*pty, kPollTo5, 2000));
          // Counted with the engine running, because the restarted engine has to come back to the
          // same numbers; a thread or descriptor left behind would make them larger.
          const size_t threads = testsupport::count_entries("/proc/self/task");
          const size_t descriptors = testsupport::count_entries("/proc/self/fd");
          ASSERT_EQ(Suspende(), 0);
          pty->read_frame(100);
          pty->drain();
          // The restart lets the suspended threads go with their stop, so it
          // waits for neither's 15 s: polling is back two to four seconds
          // after the suspension, plus the restart itself.
          const auto suspended = Clock::now();
          bool polled_again = false;
          const auto until = Clock::now() + std::chrono::seconds(50);
          while (!polled_again && Clock::now() < until) {
            PumpMessages(50);
            polled_again = pty->read_frame(1) == kPollTo5;
          }
          EXPECT_TRUE(polled_again);
          EXPECT_LT(Clock::now() - suspended, std::chrono::seconds(8));
          EXPECT_EQ(testsupport::count_entries("/proc/self/task"), threads) << "the old threads ended";
          EXPECT_EQ(testsupport::count_entries("/proc/self/fd"), descriptors) << "nothing left open";
          EXPECT_EQ(EndCom(), 0);

          const std::string log = ReadFile("excecoes.txt");
          const std::vector<std::string> records = RecordTexts(log);
          ASSERT_EQ(records.size(), 1u) << "no stop time-out: " << log;
          // "atual: %d\nantigo: %d\n" with the two equal values.
          const std::string& watchdog = records[0];
          // For "atual: 7\nantigo: 7\n" the mark is found at 8. The part from 7 up to it is "7",
          // and what follows the nine characters of the mark is "7\n", hence the added line feed.
          // The values are not known beforehand, just that they must be equal.
          const size_t second = watchdog.find("\nantigo: ");
          ASSERT_NE(second, std::string::npos) << log;
          ASSERT_EQ(watchdog.compare(0, 7, "atual: "), 0) << log;
          EXPECT_EQ(watchdog.substr(7, second - 7) + "\n", watchdog.substr(second + 9)) << log;
        });
      },
      90));
}

// --- faults ------------------------------------------------------------------

TEST(EngineFault, InvalidPointerToSendToTermIsReportedAndEndsTheProcess) {
  Sandbox sandbox;
  const auto r = testsupport::run_in_child([] {
    // An address that is not null but cannot be read. StartCom has not been called, so the fault
    // must be reported without a running engine.
    SendToTerm(0, reinterpret_cast<const char*>(16));
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  const std::string log = sandbox.read_file("excecoes.txt");
  const std::string head = "Excecao n\xBA" "1 em SendToTerm\nna QUORVAN.DLL ! - ";
  // A time of 24 characters and CR LF follow the head, 26 in all. The clock is not fixed here, so
  // the form of the time is checked and not its value. The last comparison takes the whole rest of
  // the log, so a second record would fail it.
  ASSERT_GE(log.size(), head.size() + 26);
  EXPECT_EQ(log.substr(0, head.size()), head);
  EXPECT_TRUE(IsRecordTime(log.substr(head.size(), 24))) << log;
  EXPECT_EQ(log.substr(head.size() + 24), "\r\n") << log;
}

// --- two processes on one block --------------------------------------------

bool AwaitFile(const std::string& name, int timeout_ms) {
  struct stat st;
  // Counts its sleeps and not the clock, so the real wait can last a little longer than
  // timeout_ms. Files serve as signals here because the two sides are separate processes.
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (::stat(name.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Touch(const std::string& name) { std::ofstream(name).put('x'); }

pid_t Spawn(const std::function<int()>& body) {
  const pid_t pid = fork();
  // _exit ends the child without running the exit handlers inherited from the test process or
  // writing out its copy of buffered output. If fork fails, no body runs and the caller gets -1.
  if (pid == 0) _exit(body());
  return pid;
}

testsupport::ChildResult Reap(pid_t pid, int timeout_s) {
  testsupport::ChildResult r;
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (waited_ms >= timeout_s * 1000) {
      // After the limit the child is killed and then waited for without WNOHANG, so no zombie is
      // left. If the kill ended it, the result has exited false and signal 9, which a caller can
      // tell from a bad exit code.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

TEST(EngineProcesses, SecondProcessSeesTheEngineAndLeavesItAlone) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  auto& pty = line.pty;
  ConfigFile().terminal(0, 5, "TERM.QEO").terminal(3, 9, "TERM.QEO").count(2).port(1, 0x3F8).write("stalvo.cfg");

  // The first process is left running while the second one is made, without
  // a thread in this process (fork and threads do not mix).
  const pid_t first = Spawn([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      ASSERT_TRUE(AwaitFrame(*pty, kPollTo5, 2000));
      // The two files set the order: the second process starts after "first-running", and the
      // first one looks at the line again after "second-done".
      Touch("first-running");
      ASSERT_TRUE(AwaitFile("second-done", 10000));
      // Polls have piled up while the second process ran; they are dropped so that the one awaited
      // next is new.
      pty->drain();
      EXPECT_TRUE(AwaitFrame(*pty, kPollTo5, 2000)) << "the engine must still run";
      EXPECT_EQ(EndCom(), 0);
    });
  });
  ASSERT_GT(first, 0);
  EXPECT_TRUE(AwaitFile("first-running", 10000));
  const auto second = testsupport::run_in_child([&] {
    const int rc = Checked([&] {
      EXPECT_EQ(NTerm(), 2);
      const uint16_t list[] = {5};
      EXPECT_EQ(AbrePorta("COM1", 1, list), 0);
      EXPECT_EQ(NTerm(), 2) << "AbrePorta there must change nothing";
      EXPECT_EQ(Suspende(), 1);
      EXPECT_EQ(EndCom(), 1);
      // StartCom answers 0 here because the engine already runs, but this does not make the
      // process its owner: EndCom is still refused.
      EXPECT_EQ(StartCom(), 0);
      EXPECT_EQ(EndCom(), 1);
    });
    // Stands outside Checked so that the first process is released even if a check has failed.
    Touch("second-done");
    return rc;
  });
  ExpectChildPassed(second);
  ExpectChildPassed(Reap(first, 20));
}

TEST(EngineProcesses, BlockLeftByADeadOwnerIsReset) {
  Sandbox sandbox;
  auto first_line = sim::PtyPair::create();
  auto second_line = sim::PtyPair::create();
  ASSERT_TRUE(first_line && second_line);
  Sandbox::map_port(1, first_line->slave_path());
  ConfigFile().terminal(0, 5, "TERM.QEO").terminal(1, 6, "TERM.QEO").count(2).port(1, 0x3F8).write("stalvo.cfg");
  const auto first = testsupport::run_in_child([&] {
    if (StartCom() != 0) return 3;
    if (!AwaitFrame(*first_line, kPollTo5, 2000)) return 4;
    std::fflush(nullptr);
    _exit(0);  // dies with the engine running: no EndCom, no unload
  });
  ASSERT_TRUE(first.exited);
  ASSERT_EQ(first.exit_code, 0);
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      // Asked before StartCom, so the reset must come with the new process's first use of the
      // block and not with a start.
      EXPECT_EQ(NTerm(), 0) << "the dead owner's block must be back at its initial values";
      EXPECT_EQ(CommError(), 0);
      // The new engine gets another line, so that polls left over from the dead one cannot pass
      // for its own.
      setenv("COM1_DEVICE", second_line->slave_path().c_str(), 1);
      ASSERT_EQ(StartCom(), 0);
      EXPECT_EQ(NTerm(), 2);
      EXPECT_TRUE(AwaitFrame(*second_line, kPollTo5, 2000));
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

// An object under the block's name that is no block (another program's, or
// one cut short) is replaced by a new block under the same name, which the
// next process shares, and the replacement is recorded once.
TEST(EngineProcesses, ForeignObjectUnderTheBlockNameIsRecreated) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  Sandbox& sandbox = line.sandbox;
  auto& pty = line.pty;
  WriteTerminalConfig({{0, 5}});
  const std::string path = "/dev/shm" + sandbox.shm_name();
  {
    // The inner scope closes the stream, so the 100 bytes are in the object before the child looks
    // at it.
    std::ofstream foreign(path, std::ios::binary);
    foreign << std::string(100, '\xA5');
  }
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      EXPECT_EQ(pty->read_frame(2000), kPollTo5);
      EXPECT_EQ(EndCom(), 0);
    });
  }));
  EXPECT_EQ(RecordTexts(ReadFile("excecoes.txt")), std::vector<std::string>{"Bloco compartilhado invalido: recriado"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_size, 100);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      EXPECT_EQ(NTerm(), 1) << "the new block must be the one under the name";
      ASSERT_EQ(StartCom(), 0);
      EXPECT_EQ(pty->read_frame(2000), kPollTo5);
      EXPECT_EQ(EndCom(), 0);
    });
  }));
  // Still one record: the second child accepted the new block and had nothing to replace.
  EXPECT_EQ(RecordTexts(ReadFile("excecoes.txt")).size(), 1u);
}

// Another user's object under the name is not ours to replace: the engine
// runs on a block of its own, and says so once.
TEST(EngineProcesses, AnotherUsersBlockLeavesAPrivateBlockOnRecord) {
  LineSandbox line;
  ASSERT_TRUE(line.pty);
  Sandbox& sandbox = line.sandbox;
  auto& pty = line.pty;
  WriteTerminalConfig({{0, 5}});
  const std::string path = "/dev/shm" + sandbox.shm_name();
  std::ofstream(path, std::ios::binary) << std::string(100, '\0');
  // Giving a file to another user needs privileges, so without them the case is skipped and not
  // failed.
  if (::chown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the name to another user here";
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      EXPECT_EQ(pty->read_frame(2000), kPollTo5);
      EXPECT_EQ(EndCom(), 0);
      // A second start in the same process shows that the record is written once and not at each
      // start. Error 13 in its text is EACCES.
      ASSERT_EQ(StartCom(), 0);
      EXPECT_EQ(EndCom(), 0);
    });
  }));
  EXPECT_EQ(RecordTexts(ReadFile("excecoes.txt")),
            std::vector<std::string>{"Bloco compartilhado inacessivel (erro 13): usando bloco local"});
  struct stat st {};
  // The other user's object must be left alone, so its owner and its 100 bytes are checked after
  // both starts.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_size, 100);
}

}  // namespace
