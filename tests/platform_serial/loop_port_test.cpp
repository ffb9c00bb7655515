// SPDX-License-Identifier: MIT
// The loop:// plug: bytes back at the line rate, RTS to CTS, DTR to DSR.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::CommSettings;
using platform::SerialPort;
using platform::SerialPortPtr;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Failures here are EXPECTs because a fatal assertion cannot be used in a function that returns a
// value; callers therefore check for null themselves. The error starts at -1 so that the check for
// 0 proves open has set it.
SerialPortPtr open_loop(uint32_t baud, const char* url = "loop://") {
  int error = -1;
  auto port = SerialPort::open(url, &error);
  EXPECT_NE(port, nullptr);
  EXPECT_EQ(error, 0);
  if (!port) return port;
  // Read first and written back whole, so that nothing but the rate changes.
  CommSettings s;
  EXPECT_EQ(port->get_settings(s), 0);
  s.BaudRate = baud;
  EXPECT_EQ(port->set_settings(s), 0);
  return port;
}

// Counts down from 255, so pattern(3) is 255, 254, 253, and a lost or swapped byte shows in the
// values. It repeats after 256 bytes.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(255 - i);
  return bytes;
}

// The timeout applies to each byte, not to the whole read. The first byte that fails to come in
// time ends the loop, so the result may be shorter than n.
std::vector<uint8_t> read_all(SerialPort& port, size_t n, uint32_t timeout_ms) {
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < n && port.read_byte(b, timeout_ms)) got.push_back(b);
  return got;
}

TEST(LoopPort, ReturnsWhatWasWritten) {
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  // All 256 values pass through, control characters included, so a byte given special treatment
  // would show up.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(port->write(all), 0);
  EXPECT_EQ(read_all(*port, all.size(), 20), all);
  uint8_t b = 0;
  EXPECT_FALSE(port->read_byte(b, 5));
}

struct PaceCase {
  uint32_t baud;
  size_t bytes;
  double byte_ms;  // 10 bits at the rate
};

class LoopPacing : public ::testing::TestWithParam<PaceCase> {};

TEST_P(LoopPacing, BytesComeBackAtTheLineRate) {
  const PaceCase& c = GetParam();
  auto port = open_loop(c.baud);
  ASSERT_NE(port, nullptr);
  const auto sent = pattern(c.bytes);
  const auto start = Clock::now();
  ASSERT_EQ(port->write(sent), 0);
  EXPECT_EQ(read_all(*port, sent.size(), 50), sent);
  const double took = ms_since(start);
  // The first row gives 298 * 0.1736 = 51.7 ms and the other two 50 ms each, so the fixed
  // tolerances weigh about the same in every row.
  const double line = c.bytes * c.byte_ms;
  EXPECT_GE(took, line - 0.5);
  EXPECT_LT(took, line + 15.0);
}

INSTANTIATE_TEST_SUITE_P(Table, LoopPacing,
                         ::testing::Values(PaceCase{57600, 298, 10.0 / 57.6}, PaceCase{9600, 48, 10.0 / 9.6},
                                           PaceCase{2400, 12, 10.0 / 2.4}),
                         [](const ::testing::TestParamInfo<PaceCase>& info) {
                           return std::to_string(info.param.bytes) + "_bytes_at_" + std::to_string(info.param.baud);
                         });

TEST(LoopPort, EachByteWaitsForItsOwnTime) {
  auto port = open_loop(1200);  // 8.33 ms a byte
  ASSERT_NE(port, nullptr);
  const auto start = Clock::now();
  ASSERT_EQ(port->write(pattern(3)), 0);
  uint8_t b = 0;
  // Nothing is back before the first byte's frame has passed.
  EXPECT_FALSE(port->read_byte(b, 0));
  ASSERT_TRUE(port->read_byte(b, 100));
  EXPECT_GE(ms_since(start), 8.3);
  EXPECT_EQ(b, 255);
  ASSERT_TRUE(port->read_byte(b, 100));
  EXPECT_EQ(b, 254);
  // Both bounds count from the write, not from the previous read: the second byte is due after 2 *
  // 8.33 = 16.67 ms.
  EXPECT_GE(ms_since(start), 16.6);
}

TEST(LoopPort, SilentPlugTimesOutOnTime) {
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(port->read_byte(b, 20));
  const double took = ms_since(start);
  EXPECT_GE(took, 20.0);
  EXPECT_LT(took, 45.0);
}

TEST(LoopPort, ReaderWaitingOnAnEmptyPlugSeesALaterWrite) {
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    const uint8_t one[] = {0x42};
    EXPECT_EQ(port->write(one), 0);
  });
  uint8_t b = 0;
  const auto start = Clock::now();
  const bool got = port->read_byte(b, 1000);
  const double took = ms_since(start);
  // Joined before the fatal assertion, because leaving the test with a joinable thread would end
  // the whole program.
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(b, 0x42);
  // Far below the 1000 ms timeout, so the write itself must have woken the reader.
  EXPECT_LT(took, 200.0);
}

struct ByteTimeCase {
  uint32_t baud;
  uint8_t size, parity, stop;
  uint32_t us;
};

// Parity and stop bits serve as indexes, giving names such as 57600_8N1 or 1200_5N1_5. The
// underscore stands for the point, which a test name may not contain.
std::string byte_time_name(const ::testing::TestParamInfo<ByteTimeCase>& info) {
  static const char* const stop[] = {"1", "1_5", "2"};
  const ByteTimeCase& c = info.param;
  return std::to_string(c.baud) + "_" + std::to_string(c.size) + "NOEMS"[c.parity] + stop[c.stop];
}

class ByteTime : public ::testing::TestWithParam<ByteTimeCase> {};

TEST_P(ByteTime, FromRateAndFrameBits) {
  const ByteTimeCase& c = GetParam();
  auto port = open_loop(9600);
  ASSERT_NE(port, nullptr);
  CommSettings s;
  ASSERT_EQ(port->get_settings(s), 0);
  s.BaudRate = c.baud;
  s.ByteSize = c.size;
  s.Parity = c.parity;
  s.StopBits = c.stop;
  ASSERT_EQ(port->set_settings(s), 0);
  // The time is rounded up: a start bit, 8 data bits, parity and a stop bit make 11 bits, which at
  // 115200 baud take 95.49 us, and 96 is expected.
  EXPECT_EQ(port->byte_time_us(), c.us);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteTime,
    ::testing::Values(ByteTimeCase{57600, 8, platform::NOPARITY, platform::ONESTOPBIT, 174},     // 173.6
                      ByteTimeCase{9600, 8, platform::NOPARITY, platform::ONESTOPBIT, 1042},     // 1041.7
                      ByteTimeCase{9600, 7, platform::EVENPARITY, platform::TWOSTOPBITS, 1146},  // 11 bits
                      ByteTimeCase{1200, 5, platform::NOPARITY, platform::ONE5STOPBITS, 6250},   // 7.5 bits
                      ByteTimeCase{115200, 8, platform::ODDPARITY, platform::ONESTOPBIT, 96}),  // 95.5
    byte_time_name);

// In mcr, DTR is 0x01 and RTS is 0x02; in msr, CTS is 0x10 and DSR is 0x20. With RTS alone, 0x02
// therefore comes back as 0x10.
struct ModemCase {
  bool dtr, rts;
  uint8_t mcr, msr;
};

class LoopModem : public ::testing::TestWithParam<ModemCase> {};

TEST_P(LoopModem, RtsToCtsAndDtrToDsr) {
  const ModemCase& c = GetParam();
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->set_dtr(c.dtr), 0);
  EXPECT_EQ(port->set_rts(c.rts), 0);
  EXPECT_EQ(port->modem_control(), c.mcr);
  EXPECT_EQ(port->modem_status(), c.msr);
}

INSTANTIATE_TEST_SUITE_P(Table, LoopModem,
                         ::testing::Values(ModemCase{false, false, 0x00, 0x00}, ModemCase{true, false, 0x01, 0x20},
                                           ModemCase{false, true, 0x02, 0x10}, ModemCase{true, true, 0x03, 0x30}),
                         [](const ::testing::TestParamInfo<ModemCase>& info) {
                           return std::string(info.param.dtr ? "DtrOn" : "DtrOff") + (info.param.rts ? "RtsOn" : "RtsOff");
                         });

TEST(LoopPort, SettingsDriveTheModemLines) {
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  CommSettings s;
  ASSERT_EQ(port->get_settings(s), 0);
  s.fDtrControl = platform::DTR_CONTROL_DISABLE;
  s.fRtsControl = platform::RTS_CONTROL_DISABLE;
  ASSERT_EQ(port->set_settings(s), 0);
  EXPECT_EQ(port->modem_status(), 0);
  // RTS is still disabled in s, so DSR must be the one bit that appears.
  s.fDtrControl = platform::DTR_CONTROL_ENABLE;
  ASSERT_EQ(port->set_settings(s), 0);
  EXPECT_EQ(port->modem_status(), platform::MSR_DSR);
}

// The driver's queue is empty once the last byte has started; the
// transmitter once that byte's stop bit is out.
TEST(LoopPort, TransmitterEmptyAfterTheLastBytesTime) {
  auto port = open_loop(1200);  // 8.33 ms a byte
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->transmitter_empty());
  const auto start = Clock::now();
  ASSERT_EQ(port->write(pattern(5)), 0);
  EXPECT_FALSE(port->transmitter_empty());
  ASSERT_EQ(port->wait_tx_empty(1000), 0);
  const double queue_empty = ms_since(start);
  // The fifth byte starts after four byte times, 33.3 ms, and its stop bit is out after 41.7 ms.
  // The check that follows has those 8.3 ms in which to find the transmitter busy.
  EXPECT_GE(queue_empty, 4 * 8.333);
  EXPECT_FALSE(port->transmitter_empty());
  const auto deadline = start + 1s;
  // Spins without sleeping so that the measured moment is not late by a sleep; the deadline ends
  // the loop if the transmitter stays busy.
  while (!port->transmitter_empty() && Clock::now() < deadline) {
  }
  const double empty = ms_since(start);
  EXPECT_GE(empty, 5 * 8.333);
  EXPECT_LT(empty, 5 * 8.333 + 10);
}

TEST(LoopPort, WaitForTransmitEmptyIsBounded) {
  auto port = open_loop(1200);
  ASSERT_NE(port, nullptr);
  // 50 bytes need over 400 ms, so the 20 ms wait below has to run out.
  ASSERT_EQ(port->write(pattern(50)), 0);
  const auto start = Clock::now();
  EXPECT_EQ(port->wait_tx_empty(20), ETIMEDOUT);
  const double took = ms_since(start);
  EXPECT_GE(took, 20.0);
  EXPECT_LT(took, 45.0);
}

TEST(LoopPort, WritesQueueBehindEachOther) {
  auto port = open_loop(9600);
  ASSERT_NE(port, nullptr);
  const auto start = Clock::now();
  ASSERT_EQ(port->write(pattern(5)), 0);
  ASSERT_EQ(port->write(pattern(5)), 0);
  ASSERT_EQ(port->wait_tx_empty(1000), 0);
  // The tenth byte starts after nine byte times, 9.4 ms. Had the second write gone out alongside
  // the first, about 4.2 ms would do.
  EXPECT_GE(ms_since(start), 9 * 1.0416);
  EXPECT_EQ(read_all(*port, 10, 50).size(), 10u);
}

TEST(LoopPort, EveryOpenIsItsOwnPlug) {
  auto a = open_loop(57600);
  auto b = open_loop(57600);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->write(pattern(4)), 0);
  uint8_t byte = 0;
  // The four bytes need 0.7 ms on the line, so within 10 ms they would have arrived if the two
  // ports shared a plug.
  EXPECT_FALSE(b->read_byte(byte, 10));
  EXPECT_EQ(read_all(*a, 4, 20), pattern(4));
  a->set_rts(true);
  b->set_rts(false);
  EXPECT_EQ(a->modem_status() & platform::MSR_CTS, platform::MSR_CTS);
  EXPECT_EQ(b->modem_status() & platform::MSR_CTS, 0);
}

// A receive queue the reader lets fill up loses what comes after, as a UART would.
TEST(LoopPort, FullReceiveQueueLosesTheRestAndSaysSo) {
  auto port = open_loop(115200);
  ASSERT_NE(port, nullptr);
  // The receive queue comes first, the transmit queue second. The latter takes all 40 bytes, so
  // any loss happens on the receiving side.
  ASSERT_EQ(port->setup_queues(16, 4096), 0);
  const auto sent = pattern(40);
  ASSERT_EQ(port->write(sent), 0);
  std::this_thread::sleep_for(10ms);  // 40 bytes take 3.5 ms
  // The oldest 16 bytes survive, 255 down to 240; later arrivals are dropped instead of pushing
  // them out.
  EXPECT_EQ(read_all(*port, 40, 10), std::vector<uint8_t>(sent.begin(), sent.begin() + 16));
  EXPECT_EQ(port->take_errors(), platform::CE_RXOVER);
  // Taking the errors clears them, so one overrun is reported once.
  EXPECT_EQ(port->take_errors(), 0u);
}

TEST(LoopPort, ReaderKeepingUpLosesNothing) {
  auto port = open_loop(2400);  // the reader may fall 16 bytes, 67 ms, behind
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(port->setup_queues(16, 4096), 0);
  const auto sent = pattern(40);
  ASSERT_EQ(port->write(sent), 0);
  EXPECT_EQ(read_all(*port, sent.size(), 50), sent);
  EXPECT_EQ(port->take_errors(), 0u);
}

// A write larger than the transmit queue waits for room, as long as the line needs.
TEST(LoopPort, WriteBeyondTheTransmitQueueWaitsForRoom) {
  auto port = open_loop(9600);
  ASSERT_NE(port, nullptr);
  // The receive side stays large because nothing reads until the write has returned.
  ASSERT_EQ(port->setup_queues(4096, 16), 0);
  const auto start = Clock::now();
  ASSERT_EQ(port->write(pattern(40)), 0);
  // 40 bytes through a 16-byte queue: the write returns once 24 have started.
  EXPECT_GE(ms_since(start), 23 * 1.0416);
  EXPECT_EQ(read_all(*port, 40, 50), pattern(40));
}

TEST(LoopPort, PurgeDropsBothDirections) {
  auto port = open_loop(9600);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(port->write(pattern(20)), 0);
  std::this_thread::sleep_for(5ms);  // a few have arrived, the rest are on the way
  ASSERT_EQ(port->purge(platform::PURGE_RXCLEAR | platform::PURGE_RXABORT | platform::PURGE_TXCLEAR |
                        platform::PURGE_TXABORT),
            0);
  // About 16 ms of data was still waiting, so the purge must empty the transmitter at once.
  EXPECT_TRUE(port->transmitter_empty());
  uint8_t b = 0;
  // The wait outlasts what was left of the 20 bytes, so any byte that escaped the purge would turn
  // up here.
  EXPECT_FALSE(port->read_byte(b, 30));
}

TEST(LoopPort, ReceivePurgeKeepsWhatIsStillOnTheWay) {
  auto port = open_loop(150);  // 66.7 ms a byte
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(port->write(pattern(4)), 0);
  // The first byte arrives at 66.7 ms and the second at 133.3 ms, which leaves the purge about 33
  // ms on either side.
  std::this_thread::sleep_for(100ms);  // one has arrived
  ASSERT_EQ(port->purge(platform::PURGE_RXCLEAR), 0);
  // Asks for one more than can come, so the last read has to time out; 255 is gone and 254 leads
  // the rest.
  const auto rest = read_all(*port, 4, 200);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0], 254);
}

TEST(LoopPort, SettingsAreKeptAsSet) {
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  CommSettings s;
  ASSERT_EQ(port->get_settings(s), 0);
  s.XonLim = 11;
  s.XoffLim = 22;
  s.EvtChar = 0x55;
  s.fAbortOnError = 1;
  s.fTXContinueOnXoff = 1;
  ASSERT_EQ(port->set_settings(s), 0);
  CommSettings back;
  ASSERT_EQ(port->get_settings(back), 0);
  EXPECT_EQ(back, s);
  CommSettings bad = s;
  // A refused change must leave the earlier settings whole, which the comparison with s below
  // confirms.
  bad.ByteSize = 9;
  EXPECT_EQ(port->set_settings(bad), EINVAL);
  ASSERT_EQ(port->get_settings(back), 0);
  EXPECT_EQ(back, s);
}

TEST(LoopPort, EventsFollowTheMask) {
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(port->set_event_mask(platform::EV_TXEMPTY), 0);
  ASSERT_EQ(port->write(pattern(3)), 0);
  ASSERT_EQ(port->wait_tx_empty(100), 0);
  EXPECT_EQ(port->take_events(), platform::EV_TXEMPTY);
  // Taking the events clears them, so the second call finds none.
  EXPECT_EQ(port->take_events(), 0u);
  // wait_tx_empty returns when the last byte starts, so that byte is still arriving; 2 ms is ample
  // at 0.17 ms a byte.
  std::this_thread::sleep_for(2ms);
  // Characters came, but EV_RXCHAR was not asked for.
  EXPECT_EQ(port->take_events(), 0u);

  ASSERT_EQ(port->set_event_mask(platform::EV_RXCHAR), 0);
  ASSERT_EQ(port->write(pattern(1)), 0);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(port->take_events(), platform::EV_RXCHAR);
}

TEST(LoopPort, ClosedPlugRefuses) {
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  // Leaves data in the plug, so the failed read below shows that closing ends reading even with
  // bytes written before it.
  ASSERT_EQ(port->write(pattern(2)), 0);
  ASSERT_EQ(port->close(), 0);
  EXPECT_FALSE(port->is_open());
  uint8_t b = 0;
  EXPECT_FALSE(port->read_byte(b, 5));
  EXPECT_EQ(port->write(pattern(1)), EBADF);
}

TEST(LoopPort, CloseWakesAWaitingReader) {
  auto port = open_loop(57600);
  ASSERT_NE(port, nullptr);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port->close(), 0);
  });
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(port->read_byte(b, 2000));
  closer.join();
  // Well under the 2000 ms timeout, so it is the close that ended the read.
  EXPECT_LT(ms_since(start), 500.0);
}

}  // namespace
