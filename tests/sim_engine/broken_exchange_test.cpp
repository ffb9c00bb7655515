// SPDX-License-Identifier: MIT
// A cut of the line in the middle of a terminal's exchange, against the real
// driver on a pseudo-terminal: the terminals' first requests (time, date, a
// text each way) and a program download, with the line cut once at one point
// of one exchange. The exchange it breaks is lost; the terminal, which learns
// of it only by its turn ending without what it asked for, asks again, and
// must be served in full, its program intact, the other terminal too.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quorvan.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tests/support/blackbox.h"

namespace {

using Clock = std::chrono::steady_clock;
using CutAt = sim::TerminalNetwork::CutAt;

constexpr uint16_t kLoader = 11, kAsker = 12;
constexpr uint8_t kAskFirst[] = {27, 28, 34, 31};

struct CutCase {
  const char* name;
  uint16_t terminal;
  CutAt at;
  uint32_t ms;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// Blocks go out 250 ms apart: a cut of 350 ms behind one takes the next
// whole and leaves the one after it. The asker's first turn comes as the
// download ends, while the main loop still rests 250 ms behind the end
// frame: its reply may come that late.
const CutCase kCuts[] = {
    {"the time request lost on its way", kAsker, CutAt::Request, 100},
    {"the time reply lost after its ACK", kAsker, CutAt::Reply, 600},
    {"the program request lost on its way", kLoader, CutAt::Request, 100},
    {"the first block lost after the ACK", kLoader, CutAt::Reply, 150},
    {"a block in the middle of the program lost", kLoader, CutAt::NextBlock, 350},
};

class BrokenExchange : public ::testing::TestWithParam<CutCase> {};

TEST_P(BrokenExchange, TheTerminalAsksAgainAndIsServedInFull) {
  const CutCase& c = GetParam();
  testsupport::Sandbox box;
  // A signed program of three blocks, the last one short.
  std::mt19937 rng(11);
  std::vector<uint8_t> program(2000);
  for (auto& b : program) b = static_cast<uint8_t>(rng());
  {
    std::ofstream f(box.dir() / "PROG.QEO", std::ios::binary);
    f.write("QELDROX", 7);
    f.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
  }
  testsupport::ConfigFile cfg;
  cfg.terminal(0, kLoader, "PROG.QEO").terminal(1, kAsker, ".QEO").count(2).port(1, 0x3F8);
  cfg.write(box.dir() / "stalvo.cfg");
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  testsupport::Sandbox::map_port(1, line->slave_path());

  std::vector<sim::TerminalSpec> specs;
  for (uint16_t address : {kLoader, kAsker}) {
    sim::TerminalSpec t;
    t.address = address;
    t.script.assign(std::begin(kAskFirst), std::end(kAskFirst));
    if (address == kLoader) {
      t.script.insert(t.script.begin(), 2);
      t.program = program;
      t.program_load_address = 38400;
    }
    t.texts_out = {"report from " + std::to_string(address)};
    specs.push_back(t);
  }
  sim::TerminalNetwork net(line->master_fd(), specs, 3);
  net.cut_at(c.terminal, c.at, c.ms);
  net.start();
  ASSERT_EQ(StartCom(), 0);
  const std::string posted[] = {"for the loader", "for the asker"};
  for (uint16_t slot = 0; slot < 2; ++slot) SendToTerm(slot, posted[slot].c_str());

  std::string read_back[2];
  auto whole = [&](uint16_t address, int slot) {
    const sim::TerminalStats s = net.stats(address);
    return s.served_by_code.count(27) && !s.time_text.empty() && s.served_by_code.count(28) &&
           !s.date_text.empty() && !s.texts_in.empty() && s.texts_in.front() == posted[slot] &&
           s.texts_out > 0 && read_back[slot] == "report from " + std::to_string(address) &&
           (address != kLoader || s.download.intact);
  };
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (!(whole(kLoader, 0) && whole(kAsker, 1)) && Clock::now() < until) {
    PumpMessages(20);
    for (uint16_t slot = 0; slot < 2; ++slot) {
      char text[251] = {0};
      if (ReadFromTerm(slot, text) > 0) read_back[slot] = text;
    }
  }
  EndCom();
  net.stop();

  const sim::TerminalStats cut = net.stats(c.terminal);
  EXPECT_GE(cut.asked_again, 1u) << "the cut broke no exchange";
  for (const auto& [address, slot] : {std::pair{kLoader, 0}, std::pair{kAsker, 1}}) {
    SCOPED_TRACE("terminal " + std::to_string(address));
    const sim::TerminalStats s = net.stats(address);
    EXPECT_EQ(s.served_by_code.count(27), 1u);
    EXPECT_FALSE(s.time_text.empty());
    EXPECT_EQ(s.served_by_code.count(28), 1u);
    EXPECT_FALSE(s.date_text.empty());
    ASSERT_FALSE(s.texts_in.empty());
    EXPECT_EQ(s.texts_in.front(), posted[slot]);
    EXPECT_EQ(read_back[slot], "report from " + std::to_string(address));
    if (address == kLoader) {
      EXPECT_TRUE(s.download.intact) << s.download.blocks << " blocks, finished " << s.download.finished;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SimulatedFaults, BrokenExchange, ::testing::ValuesIn(kCuts));

}  // namespace
