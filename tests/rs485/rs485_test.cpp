// SPDX-License-Identifier: MIT
// The kernel's RS-485 mode, on a pseudo-terminal that the preloaded shim
// gives the RS-485 ioctls and modem lines: what the port sets at open and
// puts back at close, that neither library drives RTS in the mode, and the
// names refused before anything is opened.
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "quorvan.h"
#include "platform/os/errors.h"
#include "platform/serial/line_options.h"
#include "platform/serial/serial_port.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tests/support/blackbox.h"
#include "tests/rs485/shim_control.h"

namespace {

// Runs during static initialisation, so a process started without the shim is replaced before
// gtest reads its arguments or runs a case. preload_or_rerun() returns nothing, hence the comma
// expression that gives the constant its value.
[[maybe_unused]] const bool preloaded = (shim::preload_or_rerun(), true);

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using shim::count_with;
using shim::kSiteAfter;
using shim::kSiteBefore;
using shim::kSiteFlags;
using shim::lines_of;
// The kSiteFlags, kSiteBefore and kSiteAfter values spelled out as a journal line, so it has to
// change along with them. It ends in a newline, which lines_of() strips; the comparisons add it
// back.
const std::string kRestored = "TIOCSRS485 flags=0x10 before=7 after=9\n";

class Rs485Port : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come first: without the shim the symbol lookup gives null, and shim::set() would
    // call through it.
    ASSERT_TRUE(shim::loaded());
    // Non-zero site values make a real restore distinguishable from a driver merely reset to zero.
    shim::set(kSiteFlags, kSiteBefore, kSiteAfter);
    pty_ = sim::PtyPair::create();
    ASSERT_TRUE(pty_);
  }
  std::unique_ptr<sim::PtyPair> pty_;
};

// One open under test. The name becomes part of the gtest case name, so it must be unique and
// alphanumeric; set_line carries no newline, the test appends it.
struct ModeCase {
  const char* name;
  const char* options;
  const char* set_line;  // what the open gives the driver
};

class Rs485ModeAtOpen : public Rs485Port, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Rs485ModeAtOpen, SetWithTheOptionsAndPutBackAtClose) {
  int error = -1;
  auto port = platform::SerialPort::open(pty_->slave_path() + GetParam().options, &error);
  ASSERT_TRUE(port) << error;
  EXPECT_TRUE(port->turns_line_round());
  // The whole journal is compared, so one more ioctl during the open, or another order, fails the
  // case. With "?rs485" the site's delays of 7 and 9 ms must become 0 and 0, while its 0x10 flag
  // survives: 0x10 | 0x01 | 0x02 = 0x13.
  EXPECT_EQ(shim::journal(), std::string("TIOCGRS485\n") + GetParam().set_line + "\n" + "TIOCMBIS DTR\n")
      << "the mode first, then DTR only: RTS is the driver's";
  // Both calls report success although nothing may reach the driver, so a caller can drive RTS
  // without asking which mode the port is in.
  EXPECT_EQ(port->set_rts(true), 0);
  EXPECT_EQ(port->set_rts(false), 0);
  EXPECT_EQ(port->close(), 0);
  // A plain substring search is enough here: "TIOCGRS485" and "TIOCSRS485" do not contain "RTS".
  EXPECT_EQ(count_with(shim::journal(), "RTS"), 0) << shim::journal();
  // Checking the last line, not just its presence, proves that no recorded ioctl follows the
  // restore.
  EXPECT_EQ(lines_of(shim::journal()).back() + "\n", kRestored);
}

// Flags: 0x01 enabled, 0x02 RTS on send, 0x04 RTS after send; 0x10 kept from the site.
INSTANTIATE_TEST_SUITE_P(
    Rs485, Rs485ModeAtOpen,
    ::testing::Values(ModeCase{"Defaults", "?rs485", "TIOCSRS485 flags=0x13 before=0 after=0"},
                      ModeCase{"LowWithDelays", "?rs485&rts_on_send=low&delay_before_ms=1&delay_after_ms=100",
                               "TIOCSRS485 flags=0x15 before=1 after=100"},
                      ModeCase{"HighAfterEcho", "?echo&delay_after_ms=3&rs485&rts_on_send=high",
                               "TIOCSRS485 flags=0x13 before=0 after=3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the mode cases: "RS485" matches both the get and the set request, so even
// reading the driver's mode would fail this.
TEST_F(Rs485Port, WithoutTheOptionTheModeIsNeverTouched) {
  int error = -1;
  auto port = platform::SerialPort::open(pty_->slave_path(), &error);
  ASSERT_TRUE(port) << error;
  EXPECT_FALSE(port->turns_line_round());
  EXPECT_EQ(port->set_rts(false), 0);
  EXPECT_EQ(port->close(), 0);
  const std::string j = shim::journal();
  EXPECT_EQ(count_with(j, "RS485"), 0) << j;
  // Exactly one clear is allowed over open, set_rts(false) and close together.
  EXPECT_EQ(count_with(j, "TIOCMBIC RTS"), 1) << "RTS is ours to drive here: " << j;
}

// An ioctl the shim is told to fail, the errno it fails with, and the request name and system
// error text expected in the message.
struct Refusal {
  const char* name;
  unsigned long request;
  int error;
  const char* message;
};

class Rs485Refused : public Rs485Port, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Rs485Refused, FailsTheOpenWithTheDriversError) {
  // Has to be armed before the open. Refusing TIOCGRS485 stops the open at its first step;
  // refusing TIOCSRS485 lets the read succeed and fails the change after it.
  shim::refuse(GetParam().request, GetParam().error);
  // Starts at a value that neither case expects, so a match shows that open() stored the driver's
  // error.
  int error = -1;
  ::testing::internal::CaptureStderr();
  auto port = platform::SerialPort::open(pty_->slave_path() + "?rs485", &error);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(port);
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(said, "serial: " + pty_->slave_path() + ": option rs485: the driver refuses " + GetParam().message +
                      "; its RS-485 mode is needed\n");
  // Refused, the device is free again: a plain open takes it.
  auto plain = platform::SerialPort::open(pty_->slave_path(), &error);
  // An open without the option makes no RS-485 ioctl, so the refusal set up above has no bearing
  // on it.
  EXPECT_TRUE(plain) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Rs485, Rs485Refused,
    ::testing::Values(Refusal{"NoModeAtAll", TIOCGRS485, ENOTTY, "TIOCGRS485 (Inappropriate ioctl for device)"},
                      Refusal{"SettingsRefused", TIOCSRS485, EINVAL, "TIOCSRS485 (Invalid argument)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names refused before any device is looked at; the message names the option.
struct Refused {
  // As in ModeCase, used as the case name; said is the part of the message that follows "option ".
  const char* name;
  const char* options;
  const char* said;
};

class OptionsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(OptionsRefused, Einval) {
  // The pseudo-terminal really exists, so the error comes from the options and not from a missing
  // device.
  auto pty = sim::PtyPair::create();
  ASSERT_TRUE(pty);
  const std::string device = pty->slave_path() + GetParam().options;
  const platform::NamedLine line = platform::split_line_options(device);
  EXPECT_EQ(line.error, platform::kErrInvalid);
  // The message gives the device without its options: for "?echo&" it is the slave path, then
  // "option '' is empty".
  EXPECT_EQ(line.message, "serial: " + pty->slave_path() + ": option " + GetParam().said);
  int error = -1;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(platform::SerialPort::open(device, &error));
  // open() must print the parser's own message, once and with nothing else around it, so the two
  // paths cannot drift apart.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line.message + "\n");
  EXPECT_EQ(error, platform::kErrInvalid);
}

// The delay cases sit just outside the accepted range, at 101 and -1; the ends 0 and 100 are
// accepted in the Options test below. An empty piece is refused wherever it stands: alone, between
// two ampersands or at the end.
INSTANTIATE_TEST_SUITE_P(
    Rs485, OptionsRefused,
    ::testing::Values(
        Refused{"Unknown", "?rs422", "'rs422' is not known (rs485, rts_on_send, delay_before_ms, delay_after_ms, echo)"},
        Refused{"UnknownAfterAKnownOne", "?rs485&speed=9600",
                "'speed=9600' is not known (rs485, rts_on_send, delay_before_ms, delay_after_ms, echo)"},
        Refused{"Empty", "?", "'' is empty"}, Refused{"EmptyBetween", "?rs485&&echo", "'' is empty"},
        Refused{"TrailingAmpersand", "?echo&", "'' is empty"},
        Refused{"FlagWithValue", "?rs485=1", "'rs485=1' takes no value"},
        Refused{"EchoWithValue", "?echo=on", "'echo=on' takes no value"},
        Refused{"Twice", "?echo&echo", "'echo' is given twice"},
        Refused{"RtsOnSendOther", "?rs485&rts_on_send=up", "'rts_on_send=up' takes high or low"},
        Refused{"RtsOnSendEmpty", "?rs485&rts_on_send", "'rts_on_send' takes high or low"},
        Refused{"DelayTooLong", "?rs485&delay_before_ms=101", "'delay_before_ms=101' takes milliseconds from 0 to 100"},
        Refused{"DelayNegative", "?rs485&delay_after_ms=-1", "'delay_after_ms=-1' takes milliseconds from 0 to 100"},
        Refused{"DelayNotANumber", "?rs485&delay_after_ms=2ms", "'delay_after_ms=2ms' takes milliseconds from 0 to 100"},
        Refused{"DelayEmpty", "?rs485&delay_after_ms=", "'delay_after_ms=' takes milliseconds from 0 to 100"},
        Refused{"DelayWithoutTheMode", "?delay_after_ms=2", "'delay_after_ms' needs rs485"},
        Refused{"PolarityWithoutTheMode", "?echo&rts_on_send=low", "'rts_on_send' needs rs485"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, AcceptedOnesAndWhatTheyMean) {
  struct Case {
    const char* device;
    const char* name;
    platform::LineOptions options;
  };
  platform::LineOptions low;
  // Enabled, RTS low while sending, 0 ms before and 100 ms after. The matching device string gives
  // the delays in the opposite order, so this also shows that order does not matter.
  low.rs485 = {true, false, 0, 100};
  platform::LineOptions both;
  both.rs485.enabled = true;
  both.echo = true;
  platform::LineOptions echo;
  echo.echo = true;
  const Case cases[] = {
      {"/dev/ttyS1", "/dev/ttyS1", {}},
      {"/dev/ttyS1?rs485&rts_on_send=low&delay_after_ms=100&delay_before_ms=0", "/dev/ttyS1", low},
      {"/dev/ttyS1?rs485&echo", "/dev/ttyS1", both},
      {"loop://?echo", "loop://", echo},
      // A URL keeps its backend's own options.
      {"rfc2217://h:7000?echo&timeout=3", "rfc2217://h:7000?timeout=3", echo},
  };
  for (const auto& c : cases) {
    const platform::NamedLine line = platform::split_line_options(c.device);
    EXPECT_EQ(line.error, 0) << c.device << ": " << line.message;
    EXPECT_EQ(line.name, c.name) << c.device;
    // Compares whole structures, so an option that is not named must keep its default.
    EXPECT_TRUE(line.options == c.options) << c.device;
  }
  const platform::NamedLine url = platform::split_line_options("loop://?rs485");
  EXPECT_EQ(url.error, platform::kErrInvalid);
  EXPECT_EQ(url.message, "serial: loop://: option 'rs485' needs a serial device whose driver turns the line round");
}

// The network engine over a polling run, with and without the mode.
class Rs485Polling : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shim::loaded());
    shim::set(kSiteFlags, kSiteBefore, kSiteAfter);
    pty_ = sim::PtyPair::create();
    ASSERT_TRUE(pty_);
    std::vector<sim::TerminalSpec> specs(1);
    // The same address must appear in the configuration and in the stats query in run(); otherwise
    // the engine would poll a terminal that is not there.
    specs[0].address = 5;
    specs[0].script = {27, 28};
    net_ = std::make_unique<sim::TerminalNetwork>(pty_->master_fd(), specs, 3);
    // The terminal is started before run() starts the engine, so it is there to answer from the
    // first polls.
    net_->start();
  }
  void TearDown() override { net_->stop(); }

  // Polls until the terminal has had its time and date and 20 answers; the shim's journal then.
  std::string run(const std::string& options) {
    // The mapping and the configuration file must both be in place before quorvan_StartCom(); port
    // 1 in the one refers to port 1 in the other.
    testsupport::Sandbox::map_port(1, pty_->slave_path() + options);
    testsupport::ConfigFile().terminal(0, 5, "PROG.QEO").count(1).port(1, 0x3F8).write(sandbox_.dir() / "stalvo.cfg");
    EXPECT_EQ(quorvan_StartCom(), 0);
    const auto until = Clock::now() + 20s;
    auto done = [&] {
      const auto s = net_->stats(5);
      return s.answers >= 20 && !s.time_text.empty() && !s.date_text.empty();
    };
    while (!done() && Clock::now() < until) quorvan_PumpMessages(20);
    // Evaluated afresh, so an answer arriving with the last pump still counts. A failure here does
    // not leave the function, and the engine is still shut down below.
    EXPECT_TRUE(done());
    EXPECT_EQ(quorvan_EndCom(), 0);
    // Read after quorvan_EndCom() so that the restore made at close is included.
    return shim::journal();
  }

  testsupport::Sandbox sandbox_;
  std::unique_ptr<sim::PtyPair> pty_;
  // Declared after pty_ and so destroyed before it, since the network works on that pair's master
  // descriptor.
  std::unique_ptr<sim::TerminalNetwork> net_;
};

TEST_F(Rs485Polling, NoRtsIoctlInTheMode) {
  const std::string j = run("?rs485&delay_after_ms=1");
  const auto lines = lines_of(j);
  // Get, set and restore make at least three lines; stopping here protects the indexing below.
  ASSERT_GE(lines.size(), 3u) << j;
  EXPECT_EQ(lines[0], "TIOCGRS485");
  EXPECT_EQ(lines[1], "TIOCSRS485 flags=0x13 before=0 after=1");
  EXPECT_EQ(count_with(j, "RTS"), 0) << j;
  EXPECT_GE(count_with(j, "DTR"), 1) << "DTR is still driven: " << j;
  EXPECT_EQ(lines.back() + "\n", kRestored);
}

TEST_F(Rs485Polling, RtsDrivenWithoutTheMode) {
  const std::string j = run("");
  EXPECT_EQ(count_with(j, "RS485"), 0) << j;
  // The floor of 20 is the number of answers run() waits for.
  EXPECT_GE(count_with(j, "TIOCMBIS RTS"), 20) << "RTS raised for every answer: " << j;
  EXPECT_GE(count_with(j, "TIOCMBIC RTS"), 20) << j;
}

}  // namespace
