// SPDX-License-Identifier: MIT
// The terminal network driven through ser2net: COM1_DEVICE is an rfc2217://
// URL, ser2net's device the pseudo-terminal whose far end the simulated
// terminals (or a hand-played one) answer on. Figures that depend on the
// machine are printed, not asserted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvan.h"
#include "sim/device_frame.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tests/support/blackbox.h"
#include "tests/support/ser2net.h"
#include "tests/support/stuck_resolver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void pump_for(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) PumpMessages(20);
}

// Pumps the host's messages until done() or the time is up; true when done.
template <class Done>
bool pump_until(std::chrono::milliseconds limit, Done done) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    PumpMessages(20);
  }
  return done();
}

class RemoteNetwork : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::Ser2net::available()) << "ser2net is missing: scripts/deps installs it";
    pty_ = sim::PtyPair::create();
    ASSERT_TRUE(pty_);
    server_ = std::make_unique<testsupport::Ser2net>(pty_->slave_path(), sandbox_.dir(), MODEM_SHIM);
    ASSERT_TRUE(server_->start()) << server_->output();
    testsupport::Sandbox::map_port(1, server_->url());
  }
  void TearDown() override {
    if (started_) EndCom();
    if (net_) net_->stop();
  }

  void start(const testsupport::ConfigFile& config) {
    testsupport::ConfigFile c = config;
    c.port(1, 0x3F8);
    c.write(sandbox_.dir() / "stalvo.cfg");
    ASSERT_EQ(StartCom(), 0) << server_->output();
    started_ = true;
  }

  speed_t device_speed() const {
    const int fd = ::open(pty_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd >= 0) {
      ::tcgetattr(fd, &t);
      ::close(fd);
    }
    return cfgetospeed(&t);
  }

  testsupport::Sandbox sandbox_;
  std::unique_ptr<sim::PtyPair> pty_;
  std::unique_ptr<testsupport::Ser2net> server_;
  std::unique_ptr<sim::TerminalNetwork> net_;
  bool started_ = false;
};

TEST_F(RemoteNetwork, DemoIsServedThroughSer2net) {
  std::mt19937 rng(7);
  Bytes program(6000);
  for (auto& b : program) b = static_cast<uint8_t>(rng());
  {
    std::ofstream f(sandbox_.dir() / "PROG.QEO", std::ios::binary);
    f.write("QELDROX", 7);
    f.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
  }
  std::vector<sim::TerminalSpec> specs(2);
  specs[0].address = 11;
  specs[0].script = {2, 27, 28, 34, 31};
  specs[0].program = program;
  specs[0].program_load_address = 38400;
  specs[0].texts_out = {"terminal 11 reporting \xBA"};
  specs[1].address = 12;
  specs[1].script = {27, 28, 34, 31};
  specs[1].texts_out = {"terminal 12 reporting"};
  net_ = std::make_unique<sim::TerminalNetwork>(pty_->master_fd(), specs, 11);
  net_->start();
  start(testsupport::ConfigFile().terminal(0, 11, "PROG.QEO").terminal(1, 12, ".QEO").count(2));
  const std::string posted[2] = {"hello terminal 11", "hello terminal 12 \xE7"};
  ASSERT_EQ(SendToTerm(0, posted[0].c_str()), static_cast<int32_t>(posted[0].size()));
  ASSERT_EQ(SendToTerm(1, posted[1].c_str()), static_cast<int32_t>(posted[1].size()));

  std::string read_back[2];
  auto served = [&](int slot) {
    char text[251] = {0};
    if (ReadFromTerm(static_cast<uint16_t>(slot), text) > 0) read_back[slot] = text;
    const auto s = net_->stats(specs[slot].address);
    bool ok = !s.time_text.empty() && !s.date_text.empty() && !s.texts_in.empty() &&
              s.texts_in.front() == posted[slot] && read_back[slot] == specs[slot].texts_out.front();
    if (slot == 0) ok = ok && s.download.intact;
    return ok;
  };
  const auto t0 = Clock::now();
  EXPECT_TRUE(pump_until(60s, [&] { return served(0) && served(1); }));
  std::printf("demo served through ser2net in %.0f ms\n", ms_between(t0, Clock::now()));
  for (int slot = 0; slot < 2; ++slot) {
    const auto s = net_->stats(specs[slot].address);
    EXPECT_EQ(s.time_text.size(), 8u) << s.time_text;  // the eight bytes of each reply
    EXPECT_EQ(s.date_text.size(), 8u) << s.date_text;
    ASSERT_FALSE(s.texts_in.empty());
    EXPECT_EQ(s.texts_in.front(), posted[slot]);
    EXPECT_EQ(read_back[slot], specs[slot].texts_out.front());
  }
  const auto d = net_->stats(11).download;
  EXPECT_TRUE(d.finished);
  EXPECT_TRUE(d.addresses_ok);
  EXPECT_TRUE(d.intact);
  EXPECT_EQ(d.blocks, (program.size() + 799) / 800);
  // The engine's 57600 reached the device behind the server.
  EXPECT_EQ(device_speed(), B57600);
}

// The far end played by hand: terminal 21 never answers, terminal 22 says
// it has nothing to report. The gap between a poll of 21 and the next poll
// seen on the line is the first-byte window plus what the way through the
// server adds.
std::vector<double> window_gaps(sim::PtyPair& line, std::chrono::seconds run) {
  std::vector<double> gaps;
  const Bytes nothing_from_22 = sim::encode_device_frame(22, 9, {});
  std::optional<Clock::time_point> poll_of_21;
  const auto until = Clock::now() + run;
  while (Clock::now() < until) {
    PumpMessages(0);
    const Bytes f = line.read_frame(100);
    if (f.size() != 12) continue;
    const auto at = Clock::now();
    const uint16_t to = static_cast<uint16_t>(f[2] << 8 | f[3]);
    if (poll_of_21 && f[6] == 1) gaps.push_back(ms_between(*poll_of_21, at));
    poll_of_21.reset();
    if (f[6] != 1) continue;
    if (to == 21) poll_of_21 = at;
    if (to == 22) line.write(nothing_from_22);
  }
  return gaps;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

TEST_F(RemoteNetwork, FirstByteWindowSeenFromTheLine) {
  start(testsupport::ConfigFile().terminal(0, 21, "PROG.QEO").terminal(1, 22, ".QEO").count(2));
  const std::vector<double> remote = window_gaps(*pty_, 6s);
  EndCom();
  started_ = false;

  // The same on a local pseudo-terminal, for comparison.
  auto local = sim::PtyPair::create();
  ASSERT_TRUE(local);
  testsupport::Sandbox::map_port(1, local->slave_path());
  ASSERT_EQ(StartCom(), 0);
  started_ = true;
  const std::vector<double> direct = window_gaps(*local, 6s);

  ASSERT_FALSE(remote.empty());
  ASSERT_FALSE(direct.empty());
  // The engine does not shorten its window on either way. Medians: a far end
  // that a loaded machine wakes late for one poll stamps that poll late.
  EXPECT_GE(percentile(remote, 0.5), 19.5);
  EXPECT_GE(percentile(direct, 0.5), 19.5);
  std::printf("first-byte window seen from the line: through ser2net median %.2f ms p99 %.2f ms (%zu); "
              "local pty median %.2f ms p99 %.2f ms (%zu)\n",
              percentile(remote, 0.5), percentile(remote, 0.99), remote.size(), percentile(direct, 0.5),
              percentile(direct, 0.99), direct.size());
}

// Another user who can read the trace and the logs holds their locks the
// whole time: frames still go out at the line's pace and each is traced.
TEST_F(RemoteNetwork, LocksHeldOnTheTraceAndTheLogsDoNotSlowThePolls) {
  const std::string trace = (sandbox_.dir() / "trace.txt").string();
  setenv("QUORVAN_TRACE", trace.c_str(), 1);
  std::vector<int> held;
  for (const char* name : {"trace.txt", "excecoes.txt", "CommErrors.txt"}) {
    const int fd = ::open((sandbox_.dir() / name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    held.push_back(fd);
  }
  start(testsupport::ConfigFile().terminal(0, 21, "PROG.QEO").count(1));
  pump_for(2s);
  EndCom();
  started_ = false;
  unsetenv("QUORVAN_TRACE");
  for (int fd : held) ::close(fd);
  std::ifstream in(trace);
  int lines = 0;
  for (std::string text; std::getline(in, text);) ++lines;
  // An unanswered poll every few tens of milliseconds; a wait on the lock
  // per line would leave eight lines.
  EXPECT_GE(lines, 20);
}

// A name service that never answers: the connection, its lookup included,
// ends within the URL's time-out, as often as the engine is started.
TEST(RemoteNetworkName, LookupThatNeverEndsEndsWithTheUrlTimeout) {
  testsupport::Sandbox sandbox;
  testsupport::ConfigFile().terminal(0, 21, "PROG.QEO").count(1).port(1, 0x3F8).write(sandbox.dir() / "stalvo.cfg");
  for (const char* url : {"rfc2217://terminals.invalid:2000?timeout=0.5", "socket://terminals.invalid:2000"}) {
    testsupport::Sandbox::map_port(1, url);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto began = Clock::now();
      EXPECT_EQ(StartCom(), ETIMEDOUT) << url;
      EXPECT_LT(Clock::now() - began, 2s) << url;
      EndCom();
    }
  }
}

TEST_F(RemoteNetwork, ServerKilledMidExchangeAndBack) {
  std::vector<sim::TerminalSpec> specs(2);
  specs[0].address = 11;
  specs[0].random_request_rate = 0.5;
  specs[0].texts_out = {"from 11"};
  specs[1].address = 12;
  specs[1].script = {31};
  specs[1].random_request_rate = 0.5;
  specs[1].texts_out = {"from 12"};
  net_ = std::make_unique<sim::TerminalNetwork>(pty_->master_fd(), specs, 3);
  net_->start();
  start(testsupport::ConfigFile().terminal(0, 11, "PROG.QEO").terminal(1, 12, ".QEO").count(2));
  ASSERT_TRUE(pump_until(20s, [&] { return net_->stats(11).requests_served >= 3; }));

  // Killed while the exchanges go on: the connection is reset under the engine.
  const uint64_t before = net_->stats(11).requests_served;
  ASSERT_TRUE(pump_until(5s, [&] { return net_->stats(11).requests_served > before; }));
  server_->kill();
  pump_for(1500ms);
  const std::string posted = "posted while the line was gone";
  ASSERT_EQ(SendToTerm(1, posted.c_str()), static_cast<int32_t>(posted.size()));
  pump_for(1500ms);
  const uint64_t while_gone = net_->stats(11).requests_served;

  ASSERT_TRUE(server_->start()) << server_->output();
  const auto back = Clock::now();
  auto delivered = [&] {
    const auto s = net_->stats(12);
    return std::find(s.texts_in.begin(), s.texts_in.end(), posted) != s.texts_in.end();
  };
  EXPECT_TRUE(pump_until(20s, [&] { return net_->stats(11).requests_served > while_gone; }));
  const double serving_ms = ms_between(back, Clock::now());
  EXPECT_TRUE(pump_until(20s, delivered));
  std::printf("served again %.0f ms after ser2net came back; the text posted meanwhile reached terminal 12\n",
              serving_ms);
  EXPECT_LT(serving_ms, 5000.0 + 3000.0);  // the watchdog's retry period and a loaded machine's margin
}

}  // namespace
