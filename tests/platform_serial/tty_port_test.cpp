// SPDX-License-Identifier: MIT
// The termios backend over a pseudo-terminal, with sim::PtyPair as the far end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/serial/serial_tty.h"
#include "sim/pty.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::CommSettings;
using platform::SerialPort;
using platform::TtySerialPort;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class TtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    far_ = sim::PtyPair::create(&error);
    ASSERT_NE(far_, nullptr) << "pty: " << error;
    auto opened = SerialPort::open(far_->slave_path(), &error);
    ASSERT_NE(opened, nullptr) << "open: " << error;
    port_ = std::dynamic_pointer_cast<TtySerialPort>(opened);
    ASSERT_NE(port_, nullptr);
  }

  // The slave's termios as the far end sees it (termios calls on a master
  // act on its slave).
  termios line() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(far_->master_fd(), &t), 0);
    return t;
  }

  std::unique_ptr<sim::PtyPair> far_;
  std::shared_ptr<TtySerialPort> port_;
};

TEST_F(TtyPort, SilentLineTimesOutOnTime) {
  for (uint32_t timeout : {20u, 50u}) {
    uint8_t b = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(port_->read_byte(b, timeout));
    const double took = ms_since(start);
    EXPECT_GE(took, timeout) << timeout;
    EXPECT_LT(took, timeout + 25.0) << timeout;
  }
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(port_->read_byte(b, 0));
  EXPECT_LT(ms_since(start), 5.0);
}

TEST_F(TtyPort, ByteArrivingDuringTheWaitEndsIt) {
  std::thread sender([this] {
    std::this_thread::sleep_for(30ms);
    const uint8_t byte[] = {0x5A};
    far_->write(byte);
  });
  uint8_t b = 0;
  const auto start = Clock::now();
  const bool got = port_->read_byte(b, 500);
  const double took = ms_since(start);
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(b, 0x5A);
  EXPECT_GE(took, 25.0);
  EXPECT_LT(took, 200.0);
}

TEST_F(TtyPort, BufferedByteComesEvenWithZeroTimeout) {
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(far_->write(bytes));
  uint8_t b = 0;
  ASSERT_TRUE(port_->read_byte(b, 200));
  EXPECT_EQ(b, 1);
  ASSERT_TRUE(port_->read_byte(b, 0));
  EXPECT_EQ(b, 2);
  ASSERT_TRUE(port_->read_byte(b, 0));
  EXPECT_EQ(b, 3);
  EXPECT_FALSE(port_->read_byte(b, 0));
}

std::vector<uint8_t> burst(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// A frame that the far end sends at once is served from one bulk read (two
// when the driver hands it over in two pieces), not one system call per byte.
TEST_F(TtyPort, BurstIsReadWithOneOrTwoSystemCalls) {
  const auto sent = burst(298);
  ASSERT_TRUE(far_->write(sent));
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < sent.size() && port_->read_byte(b, 50)) got.push_back(b);
  EXPECT_EQ(got, sent);
  EXPECT_GE(port_->read_calls(), 1u);
  EXPECT_LE(port_->read_calls(), 2u);
}

TEST_F(TtyPort, BurstThatHasSettledIsOneRead) {
  const auto sent = burst(298);
  ASSERT_TRUE(far_->write(sent));
  std::this_thread::sleep_for(30ms);
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < sent.size() && port_->read_byte(b, 50)) got.push_back(b);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(port_->read_calls(), 1u);
}

// The counter counts: bytes that come apart take a read each.
TEST_F(TtyPort, BytesComingApartTakeOneReadEach) {
  const uint8_t bytes[] = {9, 8, 7, 6, 5};
  std::thread sender([&] { far_->write_paced(bytes, 5000); });
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < 5 && port_->read_byte(b, 200)) got.push_back(b);
  sender.join();
  EXPECT_EQ(got, std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(port_->read_calls(), 5u);
}

// A run the reader said it expects, coming at the line's rate, is taken in a
// few reads instead of one per hand-over.
TEST_F(TtyPort, ExpectedRunAtTheLineRateTakesFewReads) {
  const auto sent = burst(60);
  port_->expect_bytes(sent.size());
  std::thread sender([&] { far_->write_paced(sent, port_->byte_time_us()); });
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < sent.size() && port_->read_byte(b, 50)) got.push_back(b);
  sender.join();
  EXPECT_EQ(got, sent);
  EXPECT_LE(port_->read_calls(), 12u);
}

// Sleeping through an expected run keeps each byte's time-out: a byte that
// comes within it after a pause is taken, and a run that stops times out one
// time-out after the last read, not later.
TEST_F(TtyPort, ExpectedRunKeepsEachBytesTimeOut) {
  port_->expect_bytes(40);
  const uint8_t first[] = {1, 2, 3, 4, 5};
  const uint8_t late[] = {6};
  std::thread sender([&] {
    far_->write(first);
    std::this_thread::sleep_for(30ms);
    far_->write(late);
  });
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < 6 && port_->read_byte(b, 50)) got.push_back(b);
  sender.join();
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  const auto start = Clock::now();
  EXPECT_FALSE(port_->read_byte(b, 40));
  const double took = ms_since(start);
  EXPECT_GE(took, 40.0);
  EXPECT_LT(took, 40.0 + 25.0);
}

TEST_F(TtyPort, ReceiveBufferFollowsTheQueueSizeWithinBounds) {
  EXPECT_EQ(port_->setup_queues(4096, 4096), 0);
  EXPECT_EQ(port_->receive_buffer_capacity(), 4096u);
  EXPECT_EQ(port_->setup_queues(1, 1), 0);
  EXPECT_EQ(port_->receive_buffer_capacity(), 256u);
  EXPECT_EQ(port_->setup_queues(0xFFFFFFFFu, 0), 0);
  EXPECT_EQ(port_->receive_buffer_capacity(), 65536u);
}

TEST_F(TtyPort, QueueResizeKeepsBufferedBytes) {
  const auto sent = burst(600);
  ASSERT_TRUE(far_->write(sent));
  std::this_thread::sleep_for(30ms);
  uint8_t b = 0;
  ASSERT_TRUE(port_->read_byte(b, 100));
  ASSERT_EQ(port_->setup_queues(1, 1), 0);
  std::vector<uint8_t> got{b};
  while (got.size() < sent.size() && port_->read_byte(b, 50)) got.push_back(b);
  EXPECT_EQ(got, sent);
}

TEST_F(TtyPort, WriteReachesTheFarEndWhole) {
  const auto frame = burst(700);
  EXPECT_EQ(port_->write(frame), 0);
  EXPECT_EQ(far_->read_exact(frame.size(), 1000), frame);
}

TEST_F(TtyPort, SecondOpenIsBusyUntilClosed) {
  int error = 0;
  EXPECT_EQ(SerialPort::open(far_->slave_path(), &error), nullptr);
  EXPECT_EQ(error, EBUSY);
  ASSERT_EQ(port_->close(), 0);
  EXPECT_FALSE(port_->is_open());
  auto again = SerialPort::open(far_->slave_path(), &error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(error, 0);
}

TEST_F(TtyPort, CloseLiftsTheExclusiveFlag) {
  ASSERT_EQ(port_->close(), 0);
  // The far end's own slave descriptor keeps the tty alive; a flag left set
  // would refuse every later open by a process without privilege.
  int excl = -1;
  const int fd = ::open(far_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
  ::close(fd);
  EXPECT_EQ(excl, 0);
}

// On a pseudo-terminal the flock alone keeps the open exclusive: TIOCEXCL
// would outlive a holder that dies while the far end keeps the slave open.
TEST_F(TtyPort, PseudoTerminalIsOpenedWithoutTheExclusiveFlag) {
  const int fd = ::open(far_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << errno;
  int excl = -1;
  ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
  ::close(fd);
  EXPECT_EQ(excl, 0);
}

TEST(TtyDeviceKind, PseudoTerminalsAreToldByTheirDeviceNumbers) {
  struct Case {
    unsigned int major, minor;
    bool pty;
  };
  const Case cases[] = {
      {136, 0, true},   {136, 300, true}, {143, 255, true},  // Unix98 slaves (/dev/pts/N)
      {128, 0, true},   {5, 2, true},                        // Unix98 masters, /dev/ptmx
      {3, 0, true},     {2, 0, true},                        // BSD slaves and masters
      {4, 64, false},                                        // ttyS0
      {188, 0, false},  {166, 0, false},                     // ttyUSB0, ttyACM0
      {204, 64, false}, {4, 1, false},                       // ttyAMA0, tty1
      {5, 0, false},    {5, 1, false},    {144, 0, false},   // /dev/tty, console, past the slaves
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::is_pseudo_terminal(makedev(c.major, c.minor)), c.pty) << c.major << ":" << c.minor;
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  struct stat st {};
  ASSERT_EQ(::stat(::ptsname(master), &st), 0);
  EXPECT_TRUE(platform::is_pseudo_terminal(st.st_rdev)) << major(st.st_rdev) << ":" << minor(st.st_rdev);
  ::close(master);
}

// Runs body in a child process as the user "nobody" (when the test runs as
// root; as itself otherwise) and gives back its exit code. Forked before any
// thread of this test starts.
int as_unprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(90);
    }
    if (::geteuid() == 0) ::_exit(91);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A holder that dies without closing leaves nothing behind that refuses the
// next process, while the far end (which keeps a slave descriptor of its own)
// stays open throughout; a second open beside a live holder is still busy.
TEST(TtyExclusive, HolderThatDiesLeavesNoBusyLineForAnUnprivilegedSuccessor) {
  int error = 0;
  auto far = sim::PtyPair::create(&error);
  ASSERT_NE(far, nullptr) << error;
  const std::string slave = far->slave_path();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(slave.c_str(), 65534, 65534), 0) << errno;
  }

  const int holder = as_unprivileged([&slave] {
    int e = 0;
    auto port = SerialPort::open(slave, &e);
    if (port == nullptr) return e != 0 && e < 64 ? e : 63;
    new std::shared_ptr<SerialPort>(port);  // never closed: the process dies holding it
    return 0;
  });
  ASSERT_EQ(holder, 0) << "the first holder could not open the line: " << holder;

  // 0: both steps as they should be; 100 + errno: the successor's open
  // failed; 200: a second open beside it was let in; 201 + errno: it failed
  // otherwise than busy.
  const int successor = as_unprivileged([&slave] {
    int e = 0;
    auto port = SerialPort::open(slave, &e);
    if (port == nullptr) return 100 + (e < 64 ? e : 63);
    auto second = SerialPort::open(slave, &e);
    if (second != nullptr) return 200;
    if (e != EBUSY) return 201 + (e < 50 ? e : 49);
    return 0;
  });
  EXPECT_NE(successor, 100 + EBUSY) << "the dead holder's exclusive flag refuses its successor";
  EXPECT_EQ(successor, 0);
}

TEST_F(TtyPort, LineSettingsRoundTripWithKeptFields) {
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  s.BaudRate = 57600;
  s.ByteSize = 8;
  s.Parity = platform::NOPARITY;
  s.StopBits = platform::ONESTOPBIT;
  s.fBinary = 1;
  s.fDtrControl = platform::DTR_CONTROL_DISABLE;
  s.fRtsControl = platform::RTS_CONTROL_DISABLE;
  s.fTXContinueOnXoff = 1;
  // Fields termios has no place for: they come back as set.
  s.XonLim = 1234;
  s.XoffLim = 99;
  s.ErrorChar = '?';
  s.EofChar = 0x1A;
  s.EvtChar = 0x7E;
  s.fAbortOnError = 1;
  s.fDsrSensitivity = 1;
  s.fNull = 1;
  s.fDummy2 = 0x155;
  s.wReserved1 = 0xBEEF;
  ASSERT_EQ(port_->set_settings(s), 0);
  CommSettings back;
  ASSERT_EQ(port_->get_settings(back), 0);
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.XonLim, 1234);
  EXPECT_EQ(back.EvtChar, 0x7E);

  const termios t = line();
  EXPECT_EQ(cfgetospeed(&t), B57600);
  EXPECT_EQ(cfgetispeed(&t), B57600);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(port_->byte_time_us(), 174u);
}

TEST_F(TtyPort, RawLinePassesEveryByteValue) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(far_->write(all));
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < all.size() && port_->read_byte(b, 100)) got.push_back(b);
  EXPECT_EQ(got, all);
  EXPECT_EQ(port_->write(all), 0);
  EXPECT_EQ(far_->read_exact(all.size(), 1000), all);
}

struct FormatCase {
  uint32_t baud;
  uint8_t size, parity, stop;
  speed_t speed;
  tcflag_t cflag;  // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB as expected
};

std::string format_name(const ::testing::TestParamInfo<FormatCase>& info) {
  static const char* const stop[] = {"1", "1_5", "2"};
  const FormatCase& c = info.param;
  return std::to_string(c.baud) + "_" + std::to_string(c.size) + "NOEMS"[c.parity] + stop[c.stop];
}

class TtyFormats : public TtyPort, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(TtyFormats, MapOntoTermios) {
  const FormatCase& c = GetParam();
  CommSettings s;
  s.BaudRate = c.baud;
  s.ByteSize = c.size;
  s.Parity = c.parity;
  s.StopBits = c.stop;
  termios t{};
  t.c_cflag = CS8 | PARENB | CSTOPB | CRTSCTS;  // whatever the device held before
  ASSERT_TRUE(platform::line_format_to_termios(s, t));
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), c.cflag);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
}

// On the pseudo-terminal: the rate and stop bits reach the driver (which
// forces 8 bits without parity itself), and the record comes back as set.
TEST_P(TtyFormats, ApplyToThePseudoTerminal) {
  const FormatCase& c = GetParam();
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  s.BaudRate = c.baud;
  s.ByteSize = c.size;
  s.Parity = c.parity;
  s.StopBits = c.stop;
  ASSERT_EQ(port_->set_settings(s), 0);
  const termios t = line();
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(t.c_cflag & CSTOPB, c.cflag & CSTOPB);
  CommSettings back;
  ASSERT_EQ(port_->get_settings(back), 0);
  EXPECT_EQ(back, s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TtyFormats,
    ::testing::Values(FormatCase{9600, 8, platform::NOPARITY, platform::ONESTOPBIT, B9600, CS8},
                      FormatCase{9600, 7, platform::EVENPARITY, platform::ONESTOPBIT, B9600, CS7 | PARENB},
                      FormatCase{19200, 8, platform::ODDPARITY, platform::TWOSTOPBITS, B19200,
                                 CS8 | PARENB | PARODD | CSTOPB},
                      FormatCase{115200, 8, platform::MARKPARITY, platform::ONESTOPBIT, B115200,
                                 CS8 | PARENB | PARODD | CMSPAR},
                      FormatCase{38400, 6, platform::SPACEPARITY, platform::TWOSTOPBITS, B38400,
                                 CS6 | PARENB | CMSPAR | CSTOPB},
                      FormatCase{1200, 5, platform::NOPARITY, platform::ONE5STOPBITS, B1200, CS5 | CSTOPB},
                      FormatCase{57600, 8, platform::NOPARITY, platform::ONESTOPBIT, B57600, CS8},
                      FormatCase{230400, 8, platform::NOPARITY, platform::ONESTOPBIT, B230400, CS8}),
    format_name);

TEST_F(TtyPort, FlowControlMapsOntoTermios) {
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  s.fOutxCtsFlow = 1;
  s.fOutX = 1;
  s.fInX = 1;
  s.XonChar = 0x11;
  s.XoffChar = 0x13;
  ASSERT_EQ(port_->set_settings(s), 0);
  termios t = line();
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(t.c_iflag & IXON, 0u);
  EXPECT_NE(t.c_iflag & IXOFF, 0u);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  CommSettings back;
  ASSERT_EQ(port_->get_settings(back), 0);
  EXPECT_EQ(back, s);

  s.fOutxCtsFlow = 0;
  s.fOutX = 0;
  s.fInX = 0;
  ASSERT_EQ(port_->set_settings(s), 0);
  t = line();
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

TEST_F(TtyPort, SettingsChangedBehindTheRecordAreReportedAsTheyAre) {
  termios t = line();
  cfsetospeed(&t, B4800);
  cfsetispeed(&t, B4800);
  ASSERT_EQ(::tcsetattr(far_->master_fd(), TCSANOW, &t), 0);
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  EXPECT_EQ(s.BaudRate, 4800u);
}

struct BadCase {
  const char* what;
  void (*change)(CommSettings&);
};

class TtyRefuses : public TtyPort, public ::testing::WithParamInterface<BadCase> {};

TEST_P(TtyRefuses, AndKeepsThePreviousSettings) {
  CommSettings good;
  ASSERT_EQ(port_->get_settings(good), 0);
  good.BaudRate = 57600;
  good.XonLim = 777;
  ASSERT_EQ(port_->set_settings(good), 0);
  CommSettings bad = good;
  GetParam().change(bad);
  EXPECT_EQ(port_->set_settings(bad), EINVAL) << GetParam().what;
  CommSettings back;
  ASSERT_EQ(port_->get_settings(back), 0);
  EXPECT_EQ(back, good) << GetParam().what;
  const termios t = line();
  EXPECT_EQ(cfgetospeed(&t), B57600) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TtyRefuses,
    ::testing::Values(BadCase{"baud 0", [](CommSettings& s) { s.BaudRate = 0; }},
                      BadCase{"baud 12345", [](CommSettings& s) { s.BaudRate = 12345; }},
                      BadCase{"9 data bits", [](CommSettings& s) { s.ByteSize = 9; }},
                      BadCase{"4 data bits", [](CommSettings& s) { s.ByteSize = 4; }},
                      BadCase{"parity 5", [](CommSettings& s) { s.Parity = 5; }},
                      BadCase{"stop bits 3", [](CommSettings& s) { s.StopBits = 3; }},
                      BadCase{"1.5 stop with 8 bits", [](CommSettings& s) { s.StopBits = platform::ONE5STOPBITS; }},
                      BadCase{"2 stop with 5 bits",
                              [](CommSettings& s) {
                                s.ByteSize = 5;
                                s.StopBits = platform::TWOSTOPBITS;
                              }},
                      BadCase{"XON equals XOFF",
                              [](CommSettings& s) {
                                s.fOutX = 1;
                                s.XonChar = s.XoffChar = 0x11;
                              }},
                      BadCase{"DTR control 3", [](CommSettings& s) { s.fDtrControl = 3; }}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
      }
      return name;
    });

// Pseudo-terminals have no modem lines: driving them is not a failure, and
// the levels driven are still reported.
TEST_F(TtyPort, ModemLinesWithoutDriverSupport) {
  EXPECT_EQ(port_->set_dtr(true), 0);
  EXPECT_EQ(port_->set_rts(false), 0);
  EXPECT_EQ(port_->modem_control(), platform::MCR_DTR);
  EXPECT_EQ(port_->set_rts(true), 0);
  EXPECT_EQ(port_->modem_control(), platform::MCR_DTR | platform::MCR_RTS);
  EXPECT_EQ(port_->set_dtr(false), 0);
  EXPECT_EQ(port_->modem_control(), platform::MCR_RTS);
  EXPECT_EQ(port_->modem_status() & (platform::MSR_CTS | platform::MSR_DSR), 0);
}

TEST_F(TtyPort, SettingsDriveTheModemLines) {
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  s.fDtrControl = platform::DTR_CONTROL_DISABLE;
  s.fRtsControl = platform::RTS_CONTROL_DISABLE;
  ASSERT_EQ(port_->set_settings(s), 0);
  EXPECT_EQ(port_->modem_control(), 0);
  s.fDtrControl = platform::DTR_CONTROL_ENABLE;
  s.fRtsControl = platform::RTS_CONTROL_ENABLE;
  ASSERT_EQ(port_->set_settings(s), 0);
  EXPECT_EQ(port_->modem_control(), platform::MCR_DTR | platform::MCR_RTS);
}

// Without a line status register the transmitter is empty once the bytes
// written have had their time on the line.
TEST_F(TtyPort, TransmitterEmptiesAfterTheLineTime) {
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  s.BaudRate = 9600;  // 1.04 ms a byte
  ASSERT_EQ(port_->set_settings(s), 0);
  EXPECT_TRUE(port_->transmitter_empty());
  const auto frame = burst(20);
  const auto start = Clock::now();
  ASSERT_EQ(port_->write(frame), 0);
  EXPECT_FALSE(port_->transmitter_empty());
  EXPECT_EQ(port_->wait_tx_empty(1000), 0);
  const auto deadline = start + 1s;
  while (!port_->transmitter_empty() && Clock::now() < deadline) std::this_thread::sleep_for(200us);
  const double took = ms_since(start);
  EXPECT_TRUE(port_->transmitter_empty());
  EXPECT_GE(took, 20 * 1.0416);
  EXPECT_LT(took, 20 * 1.0416 + 25);
  EXPECT_EQ(far_->read_exact(frame.size(), 500), frame);
}

// The pseudo-terminal takes a long burst at once; the transmitter then counts
// as busy for at most a FIFO's worth of line time (256 bytes), not the burst's.
TEST_F(TtyPort, TransmitterBusyTimeIsCappedOnceTheQueueIsEmpty) {
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  s.BaudRate = 9600;  // 2000 bytes take 2.08 s; 256 take 267 ms
  ASSERT_EQ(port_->set_settings(s), 0);
  const auto start = Clock::now();
  ASSERT_EQ(port_->write(burst(2000)), 0);
  ASSERT_EQ(port_->wait_tx_empty(100), 0);
  const auto deadline = start + 3s;
  while (!port_->transmitter_empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const double took = ms_since(start);
  EXPECT_GE(took, 250.0);
  EXPECT_LT(took, 600.0);
}

// A far end that never reads fills the pseudo-terminal; the write gives up
// after twice the line time and a second, instead of hanging.
TEST_F(TtyPort, WriteToAStuckLineIsBounded) {
  CommSettings s;
  ASSERT_EQ(port_->get_settings(s), 0);
  s.BaudRate = 4000000;  // 2.5 us a byte: 256 KiB take 0.66 s
  ASSERT_EQ(port_->set_settings(s), 0);
  const std::vector<uint8_t> big(256 * 1024, 0x55);
  const auto start = Clock::now();
  EXPECT_EQ(port_->write(big), ETIMEDOUT);
  const double took = ms_since(start);
  EXPECT_GE(took, 1000.0);
  EXPECT_LT(took, 4000.0);
}

TEST_F(TtyPort, PurgeDropsWhatIsBuffered) {
  const auto sent = burst(10);
  ASSERT_TRUE(far_->write(sent));
  uint8_t b = 0;
  ASSERT_TRUE(port_->read_byte(b, 200));
  EXPECT_EQ(port_->purge(platform::PURGE_RXABORT | platform::PURGE_RXCLEAR | platform::PURGE_TXABORT |
                         platform::PURGE_TXCLEAR),
            0);
  EXPECT_FALSE(port_->read_byte(b, 10));
  const uint8_t fresh[] = {0xAB};
  ASSERT_TRUE(far_->write(fresh));
  ASSERT_TRUE(port_->read_byte(b, 200));
  EXPECT_EQ(b, 0xAB);
}

TEST_F(TtyPort, EventsFollowTheMask) {
  ASSERT_EQ(port_->set_event_mask(platform::EV_RXCHAR | platform::EV_TXEMPTY), 0);
  EXPECT_EQ(port_->take_events(), 0u);
  ASSERT_EQ(port_->write(burst(3)), 0);
  const uint8_t in[] = {1};
  ASSERT_TRUE(far_->write(in));
  uint8_t b = 0;
  ASSERT_TRUE(port_->read_byte(b, 200));
  EXPECT_EQ(port_->take_events(), platform::EV_RXCHAR | platform::EV_TXEMPTY);
  EXPECT_EQ(port_->take_events(), 0u);

  ASSERT_EQ(port_->set_event_mask(platform::EV_BREAK | platform::EV_ERR), 0);
  ASSERT_TRUE(far_->write(in));
  ASSERT_TRUE(port_->read_byte(b, 200));
  EXPECT_EQ(port_->take_events(), 0u);
  EXPECT_EQ(port_->take_errors(), 0u);
}

TEST_F(TtyPort, ClosedPortRefusesQuietly) {
  ASSERT_EQ(port_->close(), 0);
  EXPECT_EQ(port_->close(), 0);
  uint8_t b = 0;
  EXPECT_FALSE(port_->read_byte(b, 5));
  const uint8_t one[] = {1};
  EXPECT_EQ(port_->write(one), EBADF);
  CommSettings s;
  EXPECT_EQ(port_->get_settings(s), EBADF);
  EXPECT_EQ(port_->set_settings(s), EBADF);
}

// A line whose far end has gone answers every read at once with a hang-up;
// the read must still take its time-out, or a polling caller would spin.
TEST(TtyHangUp, ReadStillTakesItsTimeOut) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  int error = 0;
  auto port = SerialPort::open(slave, &error);
  ASSERT_NE(port, nullptr) << error;
  ::close(master);
  for (int i = 0; i < 3; ++i) {
    uint8_t b = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(port->read_byte(b, 20));
    EXPECT_GE(ms_since(start), 20.0);
  }
}

TEST(TtyOpen, NotATerminalIsRefused) {
  const auto path = std::filesystem::temp_directory_path() / ("not-a-tty-" + std::to_string(::getpid()));
  std::ofstream(path) << "x";
  int error = 0;
  EXPECT_EQ(SerialPort::open(path.string(), &error), nullptr);
  EXPECT_EQ(error, ENOTTY);
  std::filesystem::remove(path);
}

class LatencyTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("sysfs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "bus/usb-serial/devices/ttyUSB7");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void timer(const char* text) {
    std::ofstream(root_ / "bus/usb-serial/devices/ttyUSB7/latency_timer") << text;
  }
  std::filesystem::path root_;
};

TEST_F(LatencyTimer, DefaultOfSixteenIsWarned) {
  timer("16\n");
  auto w = platform::latency_timer_warning("ttyUSB7", root_);
  ASSERT_TRUE(w.has_value());
  EXPECT_NE(w->find("ttyUSB7"), std::string::npos);
  EXPECT_NE(w->find("16 ms"), std::string::npos);
}

TEST_F(LatencyTimer, TenIsWarnedNineIsNot) {
  timer("10\n");
  EXPECT_TRUE(platform::latency_timer_warning("ttyUSB7", root_).has_value());
  timer("9\n");
  EXPECT_FALSE(platform::latency_timer_warning("ttyUSB7", root_).has_value());
  timer("1\n");
  EXPECT_FALSE(platform::latency_timer_warning("ttyUSB7", root_).has_value());
}

TEST_F(LatencyTimer, MissingOrGarbledTimerIsNotWarned) {
  EXPECT_FALSE(platform::latency_timer_warning("ttyUSB7", root_).has_value());
  EXPECT_FALSE(platform::latency_timer_warning("ttyUSB9", root_).has_value());
  timer("fast");
  EXPECT_FALSE(platform::latency_timer_warning("ttyUSB7", root_).has_value());
}

}  // namespace
