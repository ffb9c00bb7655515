// SPDX-License-Identifier: MIT
// The network engine on a line whose adapter hears the host's own bytes
// (an echoing far end in front of the simulated terminals), with and
// without `?echo`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quorvan.h"
#include "sim/terminal_network.h"
#include "tests/support/blackbox.h"
#include "tests/support/echo_far_end.h"
#include "tests/rs485/shim_control.h"

namespace {

[[maybe_unused]] const bool preloaded = (shim::preload_or_rerun(), true);

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class EchoingLine : public ::testing::Test {
 protected:
  void SetUp() override {
    far_ = echotest::EchoingFarEnd::create();
    ASSERT_TRUE(far_);
    std::mt19937 rng(5);
    program_.resize(3000);
    for (auto& b : program_) b = static_cast<uint8_t>(rng());
    std::ofstream f(sandbox_.dir() / "PROG.QEO", std::ios::binary);
    f.write("QELDROX", 7);
    f.write(reinterpret_cast<const char*>(program_.data()), static_cast<std::streamsize>(program_.size()));
  }
  void TearDown() override {
    if (started_) quorvan_EndCom();
    if (net_) net_->stop();
  }

  void start(const std::string& options, std::vector<uint8_t> script) {
    std::vector<sim::TerminalSpec> specs(1);
    specs[0].address = 11;
    specs[0].script = std::move(script);
    specs[0].program = program_;
    specs[0].program_load_address = 38400;
    specs[0].texts_out = {"terminal 11 reporting \xBA"};
    net_ = std::make_unique<sim::TerminalNetwork>(far_->simulator_fd(), specs, 11);
    net_->start();
    testsupport::Sandbox::map_port(1, far_->host_path() + options);
    testsupport::ConfigFile().terminal(0, 11, "PROG.QEO").count(1).port(1, 0x3F8).write(sandbox_.dir() / "stalvo.cfg");
    ASSERT_EQ(quorvan_StartCom(), 0);
    started_ = true;
  }

  // Time, date, a text each way and the download, as on a clean line.
  bool served(std::string& read_back) {
    char text[251] = {0};
    if (quorvan_ReadFromTerm(0, text) > 0) read_back = text;
    const auto s = net_->stats(11);
    return s.time_text.size() == 8 && s.date_text.size() == 8 && !s.texts_in.empty() &&
           s.texts_in.front() == kPosted && read_back == "terminal 11 reporting \xBA" && s.download.intact;
  }
  template <class Done>
  bool pump_until(std::chrono::milliseconds limit, Done done) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (done()) return true;
      quorvan_PumpMessages(20);
    }
    return done();
  }

  const std::string kPosted = "hello terminal 11 \xE7";
  testsupport::Sandbox sandbox_;
  std::unique_ptr<echotest::EchoingFarEnd> far_;
  std::unique_ptr<sim::TerminalNetwork> net_;
  Bytes program_;
  bool started_ = false;
};

TEST_F(EchoingLine, WithEchoTheNetworkIsServedAsOnACleanLine) {
  start("?echo", {2, 27, 28, 34, 31});
  ASSERT_EQ(quorvan_SendToTerm(0, kPosted.c_str()), static_cast<int32_t>(kPosted.size()));
  std::string read_back;
  EXPECT_TRUE(pump_until(60s, [&] { return served(read_back); }));
  const auto s = net_->stats(11);
  EXPECT_EQ(s.nacks, 0u) << "no answer was taken for damaged";
  EXPECT_EQ(net_->stray_frames(), 0u);
  EXPECT_GT(far_->echoed(), 0u);
  EXPECT_EQ(quorvan_CommError(), 0) << "a clean echo is no line error";
  EXPECT_EQ(sandbox_.read_file("CommErrors.txt"), "");
}

// Terminal 11 answers every poll with command 9; the echo of one byte of
// one poll comes back wrong: one record, one line error, and polling goes on.
TEST_F(EchoingLine, ACorruptedEchoIsOneCollisionRecord) {
  start("?echo", {});
  ASSERT_TRUE(pump_until(10s, [&] { return net_->stats(11).answers >= 3; }));
  const uint64_t answers = net_->stats(11).answers;
  far_->corrupt_echo_of(12 * 2 + 5);  // inside a poll a few polls on
  ASSERT_TRUE(pump_until(10s, [&] { return net_->stats(11).answers >= answers + 10; }));
  const std::string log = sandbox_.read_file("CommErrors.txt");
  const std::string head = "Terminal: 00011 - ";
  const std::string tail = "\r\nCodigo: 8\r\nCE_FRAME\r\n";
  ASSERT_EQ(log.size(), head.size() + 24 + tail.size()) << log;
  EXPECT_EQ(log.substr(0, head.size()), head);
  EXPECT_EQ(log.substr(head.size() + 24), tail);
  EXPECT_EQ(quorvan_CommError(), 1);
  EXPECT_EQ(quorvan_CommError(), 0) << "flagged once";
}

// Without the option the host reads its own frames back ahead of each
// answer. They are passed over as no terminal's answer, so the network is
// served as with the option, only with the echo's line time on every turn;
// above all no text the host hands to the line misses its terminal, and
// nothing hangs: EndCom returns.
TEST_F(EchoingLine, WithoutEchoTheHostPassesOverItsOwnFrames) {
  start("", {2, 27, 28, 34, 31});
  ASSERT_EQ(quorvan_SendToTerm(0, kPosted.c_str()), static_cast<int32_t>(kPosted.size()));
  std::string read_back;
  const auto t0 = Clock::now();
  EXPECT_TRUE(pump_until(60s, [&] { return served(read_back); }));
  const auto s = net_->stats(11);
  std::printf("without ?echo: served in %lld ms; polls %llu, nacks %llu, requests served %llu, texts taken %zu\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()),
              static_cast<unsigned long long>(s.polls), static_cast<unsigned long long>(s.nacks),
              static_cast<unsigned long long>(s.requests_served), s.texts_in.size());
  EXPECT_EQ(s.texts_in, std::vector<std::string>{kPosted}) << "the text reached its terminal once";
  EXPECT_EQ(s.nacks, 0u) << "no frame of the host's was refused as an answer";
  EXPECT_EQ(net_->stray_frames(), 0u) << "no reply went to a terminal out of turn";
  EXPECT_EQ(quorvan_CommError(), 0);
  const auto t1 = Clock::now();
  EXPECT_EQ(quorvan_EndCom(), 0);
  EXPECT_LT(Clock::now() - t1, 5s);
  started_ = false;
}

}  // namespace
