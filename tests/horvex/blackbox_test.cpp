// SPDX-License-Identifier: MIT
// libhorvex.so as a host loads it, with a far-end clock on a pseudo-terminal
// and the real network engine of libquorvan.so on another line.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/horvex/pty_fixture.h"
#include "tests/support/golden_frames.h"

namespace {

using blackbox::HostProcess;
using blackbox::Horvex;
using blackbox::Script;
using Bytes = std::vector<uint8_t>;
using golden::kCommandFrame5x14;
using golden::kEmptyReplyFrom5;


// Opens name and sends command 0x14 to address 5, saying both results.
HostProcess::Body open_and_send(const char* name) {
  // The lambda keeps the pointer, not a copy of the text, so name must outlive the host's run; the
  // callers pass string literals.
  return [name](Horvex& h, Script& s) {
    char buffer[16] = {};
    // AbrePorta writes the name it used back into its argument, so it needs a writable copy.
    // Copying at most 15 characters into the zeroed 16 keeps the terminator.
    std::strncpy(buffer, name, sizeof buffer - 1);
    // The last + needs its left side finished first, so buffer is read after AbrePorta has
    // rewritten it: "com2" is reported as COM2.
    s.say("open " + std::to_string(h.AbrePorta(buffer)) + " " + buffer);
    s.say("send", h.TransmiteComando(5, 0x14));
  };
}

// The host blocks in TransmiteComando until the far end has answered, so the test reads the frame
// and replies before it asks for the "send" line.
TEST_F(ClockOverPty, SmallLettersOpenCom2AndTheCommandFrameIsExact) {
  HostProcess host(open_and_send("com2"));
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.next(), "open 0 COM2");
  EXPECT_EQ(frame_on(*clock_), kCommandFrame5x14);
  reply(*clock_, kEmptyReplyFrom5);
  EXPECT_EQ(host.next(), "send 0");
  EXPECT_EQ(host.finish(), 0);
}

// Both lines are watched: the frame has to appear on the one mapped to COM1, and the clock's own
// line has to stay quiet.
TEST_F(ClockOverPty, Com12IsCutToCom1) {
  auto com1 = sim::PtyPair::create();
  ASSERT_TRUE(com1);
  testsupport::Sandbox::map_port(1, com1->slave_path());
  HostProcess host(open_and_send("COM12"));
  EXPECT_EQ(host.next(), "open 0 COM1");
  EXPECT_EQ(frame_on(*com1), kCommandFrame5x14);
  reply(*com1, kEmptyReplyFrom5);
  EXPECT_EQ(host.next(), "send 0");
  EXPECT_TRUE(clock_->read_some(64, 50).empty());
}

TEST_F(ClockOverPty, UnknownNamesOpenButLeaveNoNameToReopen) {
  // The link has the upper-case name because AbrePorta turns "lpt1" into LPT1 before opening it.
  std::filesystem::create_symlink(clock_->slave_path(), sandbox_.dir() / "LPT1");
  HostProcess host([](Horvex& h, Script& s) {
    char missing[] = "xyz9";
    s.say("missing", h.AbrePorta(missing));
    s.say("send", h.TransmiteComando(5, 0x14));
    char lpt[] = "lpt1";
    s.say("open " + std::to_string(h.AbrePorta(lpt)) + " " + lpt);
    s.say("send", h.TransmiteComando(5, 0x14));  // on the port still open
    s.say("send", h.TransmiteComando(5, 0x14));  // nothing to reopen by
  });
  EXPECT_EQ(host.next(), "missing 2");
  EXPECT_EQ(host.next(), "send 1");
  EXPECT_EQ(host.next(), "open 0 LPT1");
  EXPECT_EQ(frame_on(*clock_), kCommandFrame5x14);
  reply(*clock_, kEmptyReplyFrom5);
  EXPECT_EQ(host.next(), "send 0");
  // The first send used up the open port. With no name kept for LPT1 the second cannot reopen it,
  // so it gives 1 and no further frame reaches the clock.
  EXPECT_EQ(host.next(), "send 1");
  EXPECT_TRUE(clock_->read_some(64, 50).empty());
}

TEST_F(ClockOverPty, SecondOpenLeavesTheLineAsItIs) {
  HostProcess host([](Horvex& h, Script& s) {
    char name[] = "COM2";
    s.say("open", h.AbrePorta(name));
    // Holds the host between its two opens, so the test can change the line settings while the
    // port is open.
    if (!s.wait_go()) return;
    s.say("open", h.AbrePorta(name));
  });
  EXPECT_EQ(host.next(), "open 0");
  // The pty master answers for the slave's line settings.
  termios t{};
  ASSERT_EQ(tcgetattr(clock_->master_fd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B57600);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  // A speed the library did not choose serves as a marker: if the second open set the line up
  // again, the final check would read B57600 instead of B9600.
  cfsetospeed(&t, B9600);
  cfsetispeed(&t, B9600);
  ASSERT_EQ(tcsetattr(clock_->master_fd(), TCSANOW, &t), 0);
  host.go();
  EXPECT_EQ(host.next(), "open 0");
  ASSERT_EQ(tcgetattr(clock_->master_fd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B9600);
}

// Whether another program may take the line now.
bool line_free(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the terminal from
  // becoming the test's controlling one. A refused open counts as a line in use.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once instead of waiting. A lock won here goes again when fd
  // is closed, so probing does not keep the line.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// FechaPorta gives 0 with a port open, before any open and after an earlier close. The line is
// probed while the host is held in wait_go(), so the first probe falls between its open and its
// close.
TEST_F(ClockOverPty, CloseReleasesTheLineAndClosingTwiceIsFine) {
  HostProcess host([](Horvex& h, Script& s) {
    s.say("close", h.FechaPorta());
    char name[] = "COM2";
    s.say("open", h.AbrePorta(name));
    if (!s.wait_go()) return;
    s.say("close", h.FechaPorta());
    s.say("close", h.FechaPorta());
  });
  EXPECT_EQ(host.next(), "close 0");
  EXPECT_EQ(host.next(), "open 0");
  EXPECT_FALSE(line_free(clock_->slave_path()));
  host.go();
  EXPECT_EQ(host.next(), "close 0");
  EXPECT_EQ(host.next(), "close 0");
  EXPECT_TRUE(line_free(clock_->slave_path()));
}

// Nothing was opened before, so there is no port and no name to reopen by: the send gives 1 and
// puts nothing on the line.
TEST_F(ClockOverPty, EmptyPortNameGivesOne) {
  HostProcess host([](Horvex& h, Script& s) { s.say("send", h.TransmiteComando(5, 0x14)); });
  EXPECT_EQ(host.next(), "send 1");
  EXPECT_TRUE(clock_->read_some(64, 50).empty());
}

// One far end: the bytes it sends back, where an empty reply means silence, and the result
// TransmiteComando must then give.
struct FarEnd {
  const char* name;
  Bytes reply;
  int32_t code;
};

void PrintTo(const FarEnd& f, std::ostream* os) { *os << f.name; }

class ReplyCodes : public ClockOverPty, public ::testing::WithParamInterface<FarEnd> {};

TEST_P(ReplyCodes, FromAFarEndThatBehavesSo) {
  HostProcess host([](Horvex& h, Script& s) {
    char name[] = "COM2";
    s.say("open", h.AbrePorta(name));
    // Timed inside the host, so the figure covers the call alone and not the start of the process
    // or the test's own reads.
    const auto start = std::chrono::steady_clock::now();
    s.say("send", h.TransmiteComando(5, 0x14));
    s.say("took", Script::ms_since(start));
  });
  EXPECT_EQ(host.next(), "open 0");
  EXPECT_EQ(frame_on(*clock_), kCommandFrame5x14);
  if (!GetParam().reply.empty()) reply(*clock_, GetParam().reply);
  EXPECT_EQ(host.next(), "send " + std::to_string(GetParam().code));
  const std::string took = host.next();
  // Must stop the test on a mismatch, because substr(5) below skips exactly the five characters of
  // "took " and stol needs a number after them.
  ASSERT_EQ(took.rfind("took ", 0), 0u) << took;
  // Code 5 belongs to the silent far end, where the library must have waited at least 2000 ms
  // before giving up.
  if (GetParam().code == 5) {
    EXPECT_GE(std::stol(took.substr(5)), 2000);
  }
  EXPECT_EQ(host.finish(), 0);
}

// The result tells how far the reply got. DataCut announces 4 data bytes and brings 2, giving 7;
// CutAfterDleEtx lacks just its last byte, giving 12. A complete frame from address 6 instead of 5
// gives 13, the same as a wrong checksum.
INSTANTIATE_TEST_SUITE_P(
    FarEnds, ReplyCodes,
    ::testing::Values(
        FarEnd{"Silent", {}, 5},
        FarEnd{"HeaderCut", {0x10, 0x02, 0x00, 0x01, 0x00}, 6},
        FarEnd{"DataCut", {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x04, 0x41, 0x42}, 7},
        FarEnd{"CutAfterDleEtx", {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x00, 0x10, 0x03}, 12},
        FarEnd{"OtherAddress", {0x10, 0x02, 0x00, 0x01, 0x00, 0x06, 0x14, 0x00, 0x00, 0x10, 0x03, 0xBF}, 13},
        FarEnd{"BadChecksum", {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x00, 0x10, 0x03, 0xC1}, 13},
        FarEnd{"Valid", kEmptyReplyFrom5, 0}),
    [](const ::testing::TestParamInfo<FarEnd>& info) { return std::string(info.param.name); });

struct Unanswered {
  uint16_t command;
  Bytes frame;
};

void PrintTo(const Unanswered& u, std::ostream* os) { *os << "command " << u.command; }

class CommandsWithoutReply : public ClockOverPty, public ::testing::WithParamInterface<Unanswered> {};

// The test reads the command frame and sends nothing back. The call must then give 2 and leave the
// caller's text alone.
TEST_P(CommandsWithoutReply, ReturnZeroAfterTwoSeconds) {
  const uint16_t command = GetParam().command;
  HostProcess host([command](Horvex& h, Script& s) {
    char name[] = "COM2";
    s.say("open", h.AbrePorta(name));
    const auto start = std::chrono::steady_clock::now();
    // ClockReply holds zeros since loading: an empty list, text untouched.
    char text[2751];
    std::memset(text, '#', sizeof text);
    s.say("receive", h.RecebeDados(5, command, text));
    s.say("took", Script::ms_since(start));
    // The filled area has no terminator, so the count of 4 is what ends the string.
    s.say("text " + std::string(text, 4));
  });
  EXPECT_EQ(host.next(), "open 0");
  EXPECT_EQ(frame_on(*clock_), GetParam().frame);
  EXPECT_EQ(host.next(), "receive 2");
  const std::string took = host.next();
  ASSERT_EQ(took.rfind("took ", 0), 0u) << took;
  EXPECT_GE(std::stol(took.substr(5)), 2000);
  // Together with the lower bound this allows one wait of two seconds but not two in a row, which
  // would take 4000 ms.
  EXPECT_LT(std::stol(took.substr(5)), 4000);
  EXPECT_EQ(host.next(), "text ####");
}

// The command appears as one byte of the frame: 31 as 0x1F and 145 as 0x91.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandsWithoutReply,
    ::testing::Values(Unanswered{31, {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1F, 0x00, 0x02, 0x00, 0x00, 0x10, 0x03,
                                      0xB3}},
                      Unanswered{145, {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x91, 0x00, 0x02, 0x00, 0x00, 0x10,
                                       0x03, 0x41}}),
    [](const ::testing::TestParamInfo<Unanswered>& info) { return "Command" + std::to_string(info.param.command); });

// Commands 10 and 266 look the same on the line: 266 is 256 + 10, and the frame carries just the
// low byte 0x0A. The number asked for by the host decides how the reply is read, as a number or as
// a punch list.
TEST_F(ClockOverPty, NumberAndPunchListReachTheHost) {
  HostProcess host([](Horvex& h, Script& s) {
    char name[] = "COM2";
    s.say("open", h.AbrePorta(name));
    char number[8];
    std::memset(number, '#', sizeof number);
    s.say("number", h.RecebeDados(5, 10, number));
    // The length is given because the area is filled to its end with '#' and has no terminator.
    s.say("text " + std::string(number, sizeof number));
    char text[2751];
    s.say("punches", h.RecebeDados(5, 266, text));
    s.say("text " + std::string(text));
  });
  EXPECT_EQ(host.next(), "open 0");
  EXPECT_EQ(frame_on(*clock_), (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x10,
                                      0x03, 0xC8}));
  reply(*clock_, {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0A, 0x00, 0x06, 0x01, 0x02, 0x0A, 0x03, 0x04, 0x05,
                  0x10, 0x03, 0xAB});
  // 0x0A is no digit: the reply is a wrong one and the area stays as it was,
  // where it once read as 000012.
  EXPECT_EQ(host.next(), "number 13");
  EXPECT_EQ(host.next(), "text ########");
  EXPECT_EQ(frame_on(*clock_), (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x10,
                                      0x03, 0xC8}));
  // The announced length 0x21 is 33: the 21 zero bytes and the 12 bytes added after them.
  Bytes punches = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0A, 0x00, 0x21};
  punches.insert(punches.end(), 21, 0x00);
  for (uint8_t b : {0xD0, 0x3F, 0xD8, 0x63, 0xCD, 0xFB, 0x20, 0x01, 0x60, 0x02, 0x20, 0x00}) punches.push_back(b);
  for (uint8_t b : {0x10, 0x03, 0xF4}) punches.push_back(b);
  reply(*clock_, punches);
  EXPECT_EQ(host.next(), "punches 0");
  EXPECT_EQ(host.next(), "text +003101199900000001,\r");
  // The list holds a line break after each punch, so the host's single "text" output arrives as
  // two lines, the second without the prefix.
  EXPECT_EQ(host.next(), "+003101199900030002,\r");
}

TEST_F(ClockOverPty, PackedTableAfterCommand160) {
  HostProcess host([](Horvex& h, Script& s) {
    char name[] = "COM2";
    s.say("open", h.AbrePorta(name));
    s.say("command", h.TransmiteComando(7, 160));
    // Started after the command has returned, so the 2800 ms checked below belong to the table
    // alone.
    const auto start = std::chrono::steady_clock::now();
    s.say("table", h.TransmiteTabela(7, 16, "0123456789ABCDEF"));
    s.say("took", Script::ms_since(start));
  });
  EXPECT_EQ(host.next(), "open 0");
  EXPECT_EQ(frame_on(*clock_), (Bytes{0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0xA0, 0x00, 0x02, 0x00, 0x00, 0x10,
                                      0x03, 0x30}));
  EXPECT_EQ(host.next(), "command 0");
  // The sixteen digits travel as eight bytes, two to a byte with the earlier digit in the low
  // half: "01" becomes 0x10, "23" becomes 0x32 and "EF" becomes 0xFE.
  EXPECT_EQ(frame_on(*clock_), (Bytes{0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x1F, 0x00, 0x0D, 0x30, 0x30, 0x38, 0x00,
                                      0x10, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x00, 0x10, 0x03,
                                      0xC6}));
  // The test answers neither frame, yet both calls give 0; the table call just has to take its
  // time.
  EXPECT_EQ(host.next(), "table 0");
  const std::string took = host.next();
  ASSERT_EQ(took.rfind("took ", 0), 0u) << took;
  EXPECT_GE(std::stol(took.substr(5)), 2800);
}

// TestaSerial needs a port that is already open: it gives 16 before the open and 0 on the plug.
// The failed send leaves the port closed, and the test does not reopen it, so the last call gives
// 16 again.
TEST_F(ClockOverPty, SelfTestOnTheLoopPlugAndOnAClosedPort) {
  testsupport::Sandbox::map_port(1, "loop://");
  HostProcess host([](Horvex& h, Script& s) {
    s.say("fresh", h.TestaSerial());
    char name[] = "COM1";
    s.say("open", h.AbrePorta(name));
    s.say("plug", h.TestaSerial());
    // The plug sends our own frame back: not a reply from address 5.
    s.say("send", h.TransmiteComando(5, 0x14));
    s.say("after", h.TestaSerial());
  });
  EXPECT_EQ(host.next(), "fresh 16");
  EXPECT_EQ(host.next(), "open 0");
  EXPECT_EQ(host.next(), "plug 0");
  EXPECT_EQ(host.next(), "send 13");
  EXPECT_EQ(host.next(), "after 16");
}

TEST_F(ClockOverPty, NullArgumentsAreRefused) {
  HostProcess host([](Horvex& h, Script& s) {
    s.say("open", h.AbrePorta(nullptr));
    char name[] = "COM2";
    // The port is opened first so that the two refusals below come from the null pointer and not
    // from a missing port, which gives 1 elsewhere.
    s.say("open", h.AbrePorta(name));
    s.say("receive", h.RecebeDados(5, 0x14, nullptr));
    s.say("table", h.TransmiteTabela(5, 3, nullptr));
  });
  EXPECT_EQ(host.next(), "open 22");
  EXPECT_EQ(host.next(), "open 0");
  EXPECT_EQ(host.next(), "receive 22");
  EXPECT_EQ(host.next(), "table 22");
  // The refusals come before any transmission: even with the port open, no frame has gone out.
  EXPECT_TRUE(clock_->read_some(64, 50).empty());
}

}  // namespace
