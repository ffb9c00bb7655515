// SPDX-License-Identifier: MIT
// rfc2217:// and socket:// against a server of the tests' own on 127.0.0.1.
// Request bytes are written out as RFC 2217 gives them: IAC SB 2C, command
// (SET-BAUDRATE 01, SET-DATASIZE 02, SET-PARITY 03, SET-STOPSIZE 04,
// SET-CONTROL 05, SET-LINESTATE-MASK 0A, SET-MODEMSTATE-MASK 0B, PURGE-DATA
// 0C), value, IAC SE; the server answers at command + 100.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"
#include "platform/serial/serial_remote.h"
#include "tests/support/fake_rfc2217.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakeserver::Behaviour;
using fakeserver::Bytes;
using fakeserver::Request;
using fakeserver::Server;
using platform::CommSettings;
using platform::SerialPort;
using platform::SerialPortPtr;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The code is handed out on success too, so a caller can check for 0. A caller that passes no
// pointer only learns whether a port came back.
SerialPortPtr open_url(const std::string& url, int* error = nullptr) {
  int e = -1;
  auto port = SerialPort::open(url, &e);
  if (error) *error = e;
  return port;
}

// The time-out applies to each byte, not to the whole read. The first byte that fails to come ends
// the loop, so a short result means the line went quiet.
std::vector<uint8_t> read_n(SerialPort& port, size_t n, uint32_t timeout_ms = 500) {
  std::vector<uint8_t> got;
  uint8_t b = 0;
  while (got.size() < n && port.read_byte(b, timeout_ms)) got.push_back(b);
  return got;
}

TEST(Rfc2217Open, NegotiatesThenAppliesTheDefaultRecord) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  const Bytes raw = server.raw();
  // WILL BINARY, WILL SGA, WILL COM-PORT-OPTION, DO BINARY, DO SGA.
  const Bytes offers = {0xFF, 0xFB, 0x00, 0xFF, 0xFB, 0x03, 0xFF, 0xFB, 0x2C, 0xFF, 0xFD, 0x00, 0xFF, 0xFD, 0x03};
  // Checked first, because the iterator arithmetic below would run past the end of a shorter
  // buffer.
  ASSERT_GE(raw.size(), offers.size());
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + offers.size()), offers);
  // Modem state mask FF (doubled on the wire), line state mask 1E, then
  // 9600 8 N 1, no flow control, DTR on, RTS on.
  const Bytes settings = {0xFF, 0xFA, 0x2C, 0x0B, 0xFF, 0xFF, 0xFF, 0xF0,
                          0xFF, 0xFA, 0x2C, 0x0A, 0x1E, 0xFF, 0xF0,
                          0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0,
                          0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0,
                          0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0,
                          0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0,
                          0xFF, 0xFA, 0x2C, 0x05, 0x01, 0xFF, 0xF0,
                          0xFF, 0xFA, 0x2C, 0x05, 0x08, 0xFF, 0xF0,
                          0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0};
  // Compared to the last byte, so an extra or reordered request fails as well. The rate is four
  // bytes, high byte first: 9600 is 0x2580 and goes out as 00 00 25 80.
  EXPECT_EQ(Bytes(raw.begin() + offers.size(), raw.end()), settings);
  EXPECT_EQ(port->modem_control(), platform::MCR_DTR | platform::MCR_RTS);
  // Negotiation and settings must not turn up as serial data on the server's side.
  EXPECT_TRUE(server.data().empty());
}

struct SettingsCase {
  const char* name;
  uint32_t baud;
  uint8_t byte_size, parity, stop_bits, flow;  // flow: 0 none, 1 XON/XOFF, 2 CTS
  // Command and value of each request, in the order they must arrive.
  std::vector<Request> requests;
};

class Rfc2217Settings : public testing::TestWithParam<SettingsCase> {};

TEST_P(Rfc2217Settings, ReachTheServer) {
  const auto& c = GetParam();
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  CommSettings s;
  // The current record is the starting point, so the fields this test does not touch keep valid
  // values.
  ASSERT_EQ(port->get_settings(s), 0);
  s.BaudRate = c.baud;
  s.ByteSize = c.byte_size;
  s.Parity = c.parity;
  s.StopBits = c.stop_bits;
  s.fOutX = s.fInX = c.flow == 1;
  s.fOutxCtsFlow = c.flow == 2;
  // Both lines go off here, which is why each row of the table ends in control values 9 and 12,
  // where the open sent 8 and 11.
  s.fDtrControl = platform::DTR_CONTROL_DISABLE;
  s.fRtsControl = platform::RTS_CONTROL_DISABLE;
  // Forgets the requests of the open, so that only those of set_settings are compared.
  server.clear();
  ASSERT_EQ(port->set_settings(s), 0);
  EXPECT_EQ(server.requests(), c.requests);
  CommSettings back;
  ASSERT_EQ(port->get_settings(back), 0);
  EXPECT_EQ(back, s);
  EXPECT_EQ(port->modem_control(), 0);
}

// Rates are written high byte first: 57600 is 0xE100, and 115200 is 0x1C200, which needs the
// second byte. Parity goes out as 1 for none, 3 for even, 4 for mark and 5 for space. Stop bits do
// not follow their length: one is 1, two is 2 and one and a half is 3. The first control value is
// the flow control: 1 none, 2 XON/XOFF, 3 CTS.
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc2217Settings,
    testing::Values(
        SettingsCase{"Line57600_8N1", 57600, 8, platform::NOPARITY, platform::ONESTOPBIT, 0,
                     {{1, {0x00, 0x00, 0xE1, 0x00}}, {2, {8}}, {3, {1}}, {4, {1}}, {5, {1}}, {5, {9}}, {5, {12}}}},
        SettingsCase{"Even7TwoStopsXonXoff", 19200, 7, platform::EVENPARITY, platform::TWOSTOPBITS, 1,
                     {{1, {0x00, 0x00, 0x4B, 0x00}}, {2, {7}}, {3, {3}}, {4, {2}}, {5, {2}}, {5, {9}}, {5, {12}}}},
        SettingsCase{"Mark5OneAndAHalfCts", 1200, 5, platform::MARKPARITY, platform::ONE5STOPBITS, 2,
                     {{1, {0x00, 0x00, 0x04, 0xB0}}, {2, {5}}, {3, {4}}, {4, {3}}, {5, {3}}, {5, {9}}, {5, {12}}}},
        SettingsCase{"OddAndSpace", 115200, 8, platform::SPACEPARITY, platform::ONESTOPBIT, 0,
                     {{1, {0x00, 0x01, 0xC2, 0x00}}, {2, {8}}, {3, {5}}, {4, {1}}, {5, {1}}, {5, {9}}, {5, {12}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc2217Port, RateTheServerRefusesIsRefused) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  // Changed only after the open. From now on the server answers 9600 whatever rate is asked for.
  server.set_behaviour(Behaviour{.baud_answer = 9600});
  CommSettings s;
  ASSERT_EQ(port->get_settings(s), 0);
  s.BaudRate = 57600;
  // An answer with another rate than the one requested counts as a refusal, even though the server
  // did reply.
  EXPECT_EQ(port->set_settings(s), EINVAL);
  CommSettings back;
  ASSERT_EQ(port->get_settings(back), 0);
  // The failed change must not be kept: the port still reports the rate that is in force.
  EXPECT_EQ(back.BaudRate, 9600u);
}

TEST(Rfc2217Port, DataIsDoubledAndUndoubled) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  server.clear();
  ASSERT_EQ(port->write(Bytes{0x10, 0x02, 0xFF, 0x00, 0xFF, 0xFF}), 0);
  // The write can return before the server has read the bytes, so the test waits for them. Six
  // bytes with three FFs among them make nine on the wire.
  ASSERT_TRUE(server.wait_for(1000, [&] { return server.raw().size() >= 9; }));
  EXPECT_EQ(server.raw(), (Bytes{0x10, 0x02, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  server.send({0x41, 0xFF, 0xFF, 0x42, 0xFF, 0xF1, 0x43});  // with a NOP among them
  // Seven bytes were sent and four are data: FF FF is one FF, and FF F1 is a Telnet command that
  // disappears.
  EXPECT_EQ(read_n(*port, 4, 500), (Bytes{0x41, 0xFF, 0x42, 0x43}));
}

TEST(Rfc2217Port, EveryByteValueBothWays) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  Bytes all(256), doubled;
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<uint8_t>(i);
    doubled.push_back(static_cast<uint8_t>(i));
  }
  // The loop ended with a single FF; this second one completes the pair, so 257 bytes stand for
  // 256 values.
  doubled.push_back(0xFF);
  server.clear();
  ASSERT_EQ(port->write(all), 0);
  ASSERT_TRUE(server.wait_for(1000, [&] { return server.data().size() >= 256; }));
  EXPECT_EQ(server.data(), all);
  server.send(doubled);
  EXPECT_EQ(read_n(*port, 256), all);
}

TEST(Rfc2217Port, ControlLinesAreAcknowledgedOnce) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  server.clear();
  EXPECT_EQ(port->set_rts(false), 0);
  EXPECT_EQ(port->set_rts(false), 0);  // already so: no second request
  EXPECT_EQ(port->set_dtr(false), 0);
  EXPECT_EQ(port->set_dtr(true), 0);
  // Four calls make three requests. The values are 12 for RTS off, 9 for DTR off and 8 for DTR on.
  EXPECT_EQ(server.requests(), (std::vector<Request>{{5, {12}}, {5, {9}}, {5, {8}}}));
  EXPECT_EQ(port->modem_control(), platform::MCR_DTR);
}

TEST(Rfc2217Port, UnacknowledgedControlIsAClearTimeOut) {
  Server server;
  auto port = open_url(server.url("rfc2217", "timeout=0.2"));
  ASSERT_NE(port, nullptr);
  // Switched off only after the open, which itself waits for control answers and would fail with
  // this server.
  server.set_behaviour(Behaviour{.ack_controls = false});
  const auto start = Clock::now();
  EXPECT_EQ(port->set_rts(false), ETIMEDOUT);
  const double took = ms_since(start);
  // The option asked for 0.2 s; the bound leaves 10 ms of slack below it.
  EXPECT_GE(took, 190.0);
  EXPECT_LT(took, 2000.0);
  EXPECT_EQ(port->modem_control() & platform::MCR_RTS, platform::MCR_RTS);  // still as acknowledged
}

TEST(Rfc2217Port, IgnoringControlAnswersDoesNotWait) {
  Server server(Behaviour{.ack_controls = false});
  // The server leaves control requests unanswered from the start, so this open succeeds only
  // because ign_set_control is given. The long time-out makes any wait show up clearly in the
  // measurement below.
  auto port = open_url(server.url("rfc2217", "ign_set_control&timeout=5"));
  ASSERT_NE(port, nullptr);
  const auto start = Clock::now();
  EXPECT_EQ(port->set_rts(false), 0);
  EXPECT_EQ(port->set_dtr(false), 0);
  EXPECT_LT(ms_since(start), 1000.0);
  // After the two masks and seven settings of the open: RTS off, DTR off.
  ASSERT_TRUE(server.wait_for(1000, [&] { return server.requests().size() >= 11; }));
  // The server is given time to read first, since these calls return without an answer. The two
  // masks, the seven settings and the two changes make 11 requests.
  EXPECT_EQ(server.requests().back(), (Request{5, {9}}));
  EXPECT_EQ(port->modem_control(), 0);
}

TEST(Rfc2217Port, ModemStateNotificationsAreTheStatus) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->modem_status(), 0);
  // CTS and DSR up with their change bits; the change bits are not levels.
  server.notify(107, {0x33});
  uint8_t b;
  // A notification is not data, so the read still ends in its time-out.
  EXPECT_FALSE(port->read_byte(b, 100));  // the reader takes it in meanwhile
  // Only the high four bits are levels: 0x33 is 0x10 for CTS and 0x20 for DSR, plus 0x03 of change
  // bits that must not show.
  EXPECT_EQ(port->modem_status(), platform::MSR_CTS | platform::MSR_DSR);
  server.notify(107, {0xFF});  // every line, doubled on the wire
  EXPECT_FALSE(port->read_byte(b, 100));
  EXPECT_EQ(port->modem_status(), platform::MSR_CTS | platform::MSR_DSR | platform::MSR_RI | platform::MSR_DCD);
}

TEST(Rfc2217Port, ModemStateArrivesWhileNobodyReads) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  server.notify(107, {0x10});
  // A control request pumps the connection too.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(port->set_rts(false), 0);
  // The notification was sent before the RTS request, so it lies ahead of the answer in the
  // stream. set_rts has to read past it and must store it on the way.
  EXPECT_EQ(port->modem_status(), platform::MSR_CTS);
}

struct LineStateCase {
  uint8_t linestate;
  uint32_t errors;
  uint32_t events;
};

class Rfc2217LineState : public testing::TestWithParam<LineStateCase> {};

TEST_P(Rfc2217LineState, FeedsTheErrorMask) {
  const auto& c = GetParam();
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  port->set_event_mask(platform::EV_ERR | platform::EV_BREAK | platform::EV_RXCHAR);
  server.notify(106, {c.linestate});
  // This byte follows the notification on the same connection, so once it has been read the line
  // state has been handled too. No sleep is needed.
  server.send({0x55});
  uint8_t b = 0;
  ASSERT_TRUE(port->read_byte(b, 500));
  EXPECT_EQ(b, 0x55);
  EXPECT_EQ(port->take_errors(), c.errors);
  // Taking the errors clears them, so a second call finds none.
  EXPECT_EQ(port->take_errors(), 0u);
  // EV_RXCHAR is there in each row because of the 0x55 and not because of the line state.
  EXPECT_EQ(port->take_events(), c.events | platform::EV_RXCHAR);
}

// The bits are independent and add up: 0x1A is 0x10 + 0x08 + 0x02, so break, framing and overrun
// are reported together, with both events. A break raises EV_BREAK and not EV_ERR. 0x61 is 0x40 +
// 0x20 + 0x01 and has no error bit.
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc2217LineState,
    testing::Values(LineStateCase{0x08, platform::CE_FRAME, platform::EV_ERR},
                    LineStateCase{0x04, platform::CE_RXPARITY, platform::EV_ERR},
                    LineStateCase{0x02, platform::CE_OVERRUN, platform::EV_ERR},
                    LineStateCase{0x10, platform::CE_BREAK, platform::EV_BREAK},
                    LineStateCase{0x1A, platform::CE_BREAK | platform::CE_FRAME | platform::CE_OVERRUN,
                                  platform::EV_BREAK | platform::EV_ERR},
                    // Data ready and the transmitter bits are no errors.
                    LineStateCase{0x61, 0, 0}));

TEST(Rfc2217Port, PurgeGoesToTheServerAndDropsWhatCameBefore) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  server.send({0x01, 0x02, 0x03});
  uint8_t b;
  // Reading one byte shows that data is coming in; the other two are left for the purge to drop.
  ASSERT_TRUE(port->read_byte(b, 500));
  server.clear();
  ASSERT_EQ(port->purge(platform::PURGE_RXCLEAR | platform::PURGE_TXCLEAR), 0);
  // Both directions go out as one request with value 3, not as 1 followed by 2.
  EXPECT_EQ(server.requests(), (std::vector<Request>{{12, {3}}}));
  EXPECT_FALSE(port->read_byte(b, 20));
  server.clear();
  ASSERT_EQ(port->purge(platform::PURGE_RXCLEAR), 0);
  ASSERT_EQ(port->purge(platform::PURGE_TXABORT), 0);
  // Receive is 1 and transmit is 2. PURGE_TXABORT reaches the server as the same transmit purge
  // that a clear would cause.
  EXPECT_EQ(server.requests(), (std::vector<Request>{{12, {1}}, {12, {2}}}));
}

TEST(Rfc2217Port, SilentLineTimesOutOnTime) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  for (uint32_t timeout : {20u, 50u}) {
    uint8_t b;
    const auto start = Clock::now();
    EXPECT_FALSE(port->read_byte(b, timeout));
    const double took = ms_since(start);
    // Returning early is wrong too: a caller that times gaps on the line relies on the full wait.
    // Only 0.1 ms is allowed for the measurement.
    EXPECT_GE(took, timeout - 0.1);
    EXPECT_LT(took, timeout + 15.0);
  }
}

TEST(Rfc2217Port, BurstIsOneReceive) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  uint8_t b;
  (void)port->read_byte(b, 20);  // whatever the negotiation left, or nothing
  Bytes burst(40, 0x31);
  server.send(burst);
  std::this_thread::sleep_for(20ms);
  // Taken after the sleep, when the whole burst has had time to arrive, and after the first read,
  // so that earlier receives do not count.
  const uint64_t before = platform::remote_receive_calls(*port);
  EXPECT_EQ(read_n(*port, 40), burst);
  // One receive must take in all 40 bytes and the further reads be served from what it brought; a
  // receive per byte would count 40.
  EXPECT_EQ(platform::remote_receive_calls(*port) - before, 1u);
}

TEST(Rfc2217Port, ReaderSeesAByteComingDuringItsWait) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    server.send({0x7E});
  });
  uint8_t b = 0;
  const auto start = Clock::now();
  // EXPECT and not ASSERT while the thread runs: an early return would destroy a joinable
  // std::thread, which terminates the program.
  EXPECT_TRUE(port->read_byte(b, 2000));
  // The byte comes after about 30 ms, so a result well under the 2000 ms time-out shows that its
  // arrival ended the wait.
  EXPECT_LT(ms_since(start), 1000.0);
  EXPECT_EQ(b, 0x7E);
  later.join();
}

TEST(Rfc2217Port, ControlFromAnotherThreadWhileTheReaderWaits) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  std::thread reader([&] {
    uint8_t b;
    // Nothing comes: what counts is how soon the close below ends the wait.
    (void)port->read_byte(b, 600);
  });
  // Gives the reader time to be inside its wait before the control request is made.
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(port->set_dtr(false), 0);
  // The reader would go on waiting for about another 550 ms, so a limit of 500 ms shows that the
  // request did not have to wait for it to finish.
  EXPECT_LT(ms_since(start), 500.0);  // answered through the reader's pump
  reader.join();
}

TEST(Rfc2217Port, TransmitterEmptyIsEstimatedFromTheLineTime) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  // 100 bytes at 9600 8N1: 104 ms on the server's line.
  ASSERT_EQ(port->write(Bytes(100, 0x20)), 0);
  EXPECT_FALSE(port->transmitter_empty());
  const uint32_t left = port->transmit_remaining_us();
  // 100 bytes of 10 bits at 9600 baud take 104,167 microseconds. The upper bound is just above
  // that, and the lower one allows some 14 ms for the calls in between.
  EXPECT_GT(left, 90'000u);
  EXPECT_LE(left, 104'200u);
  std::this_thread::sleep_for(std::chrono::microseconds(left));
  // Sleeping for exactly the reported remainder has to be enough, so the estimate may not fall
  // short.
  EXPECT_TRUE(port->transmitter_empty());
}

TEST(Rfc2217Port, LostConnectionIsALineGone) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  server.hang_up();
  uint8_t b;
  const auto start = Clock::now();
  EXPECT_FALSE(port->read_byte(b, 50));
  EXPECT_GE(ms_since(start), 49.0);  // still takes its time-out
  const int rc = port->write(Bytes{0x01});
  EXPECT_NE(rc, 0);
  // The code must differ from a time-out, so that a caller can tell a lost line from a slow one;
  // which code it is stays open.
  EXPECT_NE(rc, ETIMEDOUT);
  // The connection is gone already; the close only releases the port.
  (void)port->close();
  // The server is still there: a new open by name connects again.
  auto again = open_url(server.url());
  ASSERT_NE(again, nullptr);
  // The second connection proves that a new one was made, and that the closed port no longer holds
  // the name as busy.
  EXPECT_EQ(server.connections(), 2);
}

struct OpenFailure {
  const char* name;
  // The options for the URL, without the question mark; empty for none.
  std::string query;
  Behaviour behaviour;
  int error;
};

class Rfc2217OpenFails : public testing::TestWithParam<OpenFailure> {};

TEST_P(Rfc2217OpenFails, WithAClearCode) {
  const auto& c = GetParam();
  // The behaviour is in place before the open, so it applies from the first byte of the
  // negotiation.
  Server server(c.behaviour);
  int error = 0;
  const auto start = Clock::now();
  EXPECT_EQ(open_url(server.url("rfc2217", c.query), &error), nullptr);
  EXPECT_EQ(error, c.error);
  // The cases that depend on a missing answer set 0.2 s, so the failure has to come long before
  // this limit.
  EXPECT_LT(ms_since(start), 3000.0);
}

// The codes separate three kinds of failure: a server that declines the COM port option, one that
// stays silent at some stage, and a URL with a bad option. The last three rows use a server with
// default behaviour, so only the URL can be the cause. A timeout of 0 is a number but lies below
// the shortest allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc2217OpenFails,
    testing::Values(OpenFailure{"ComPortRefused", "", Behaviour{.agree_com_port = false}, EPROTONOSUPPORT},
                    OpenFailure{"SilentServer", "timeout=0.2", Behaviour{.silent = true}, ETIMEDOUT},
                    OpenFailure{"SettingsUnanswered", "timeout=0.2", Behaviour{.ack_settings = false}, ETIMEDOUT},
                    OpenFailure{"ControlsUnanswered", "timeout=0.2", Behaviour{.ack_controls = false}, ETIMEDOUT},
                    OpenFailure{"UnknownOption", "speed=1", Behaviour{}, EINVAL},
                    OpenFailure{"TimeoutOutOfRange", "timeout=0", Behaviour{}, EINVAL},
                    OpenFailure{"TimeoutNotANumber", "timeout=soon", Behaviour{}, EINVAL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc2217Open, SecondOpenOfTheSameServerIsBusy) {
  Server server;
  auto first = open_url(server.url());
  ASSERT_NE(first, nullptr);
  int error = 0;
  EXPECT_EQ(open_url(server.url(), &error), nullptr);
  EXPECT_EQ(error, EBUSY);
  // Only an explicit close frees the server for the next open here, as first is still in scope.
  EXPECT_EQ(first->close(), 0);
  // The new port is a temporary and is gone at the end of this statement.
  EXPECT_NE(open_url(server.url()), nullptr);
}

TEST(RemoteOpen, BadAddressesAreRefused) {
  struct Case {
    const char* url;
    int error;
  };
  for (const Case& c : {Case{"rfc2217://127.0.0.1", EINVAL}, Case{"rfc2217://127.0.0.1:", EINVAL},
                        Case{"rfc2217://127.0.0.1:0", EINVAL}, Case{"rfc2217://127.0.0.1:70000", EINVAL},
                        Case{"rfc2217://:4000", EINVAL}, Case{"socket://127.0.0.1:4000?timeout=1", EINVAL},
                        Case{"socket://[::1:4000", EINVAL}}) {
    int error = 0;
    EXPECT_EQ(open_url(c.url, &error), nullptr) << c.url;
    EXPECT_EQ(error, c.error) << c.url;
  }
}

TEST(RemoteOpen, NobodyListeningIsConnectionRefused) {
  uint16_t port;
  {
    // This server only lends its port number. It is destroyed at the end of the block, so nothing
    // listens there when the opens below run.
    Server gone;
    port = gone.port();
  }
  int error = 0;
  EXPECT_EQ(open_url("rfc2217://127.0.0.1:" + std::to_string(port), &error), nullptr);
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_EQ(open_url("socket://127.0.0.1:" + std::to_string(port), &error), nullptr);
  EXPECT_EQ(error, ECONNREFUSED);
}

TEST(SocketPort, RawBytesAndLocalSettings) {
  Server server(Behaviour{.raw = true});
  auto port = open_url(server.url("socket"));
  ASSERT_NE(port, nullptr);
  CommSettings s;
  ASSERT_EQ(port->get_settings(s), 0);
  s.BaudRate = 57600;
  s.Parity = platform::EVENPARITY;
  ASSERT_EQ(port->set_settings(s), 0);
  CommSettings back;
  ASSERT_EQ(port->get_settings(back), 0);
  // There is no one to negotiate with, so the settings are kept on this side and read back in
  // full.
  EXPECT_EQ(back, s);
  EXPECT_EQ(port->set_dtr(false), 0);
  EXPECT_EQ(port->set_rts(true), 0);
  EXPECT_EQ(port->modem_control(), platform::MCR_RTS);
  EXPECT_EQ(port->modem_status(), 0);  // no modem lines to report
  EXPECT_EQ(port->purge(platform::PURGE_RXCLEAR), 0);
  ASSERT_EQ(port->write(Bytes{0xFF, 0xFB, 0x2C, 0x10}), 0);
  // The server's buffer is not cleared in this test. An exact match on these four bytes therefore
  // also shows that the settings, the line changes and the purge before them sent nothing.
  ASSERT_TRUE(server.wait_for(1000, [&] { return server.raw().size() >= 4; }));
  EXPECT_EQ(server.raw(), (Bytes{0xFF, 0xFB, 0x2C, 0x10}));  // nothing added, nothing doubled
  server.send({0xFF, 0xFF, 0x01});
  EXPECT_EQ(read_n(*port, 3), (Bytes{0xFF, 0xFF, 0x01}));
  // One start, eight data, one parity and one stop bit make 11; at 57600 baud that is 190.97
  // microseconds, given as 191.
  EXPECT_EQ(port->byte_time_us(), 191u);  // 11 bits at 57600
}

TEST(SocketPort, LostConnectionIsALineGone) {
  Server server(Behaviour{.raw = true});
  auto port = open_url(server.url("socket"));
  ASSERT_NE(port, nullptr);
  // Without negotiation the open can return before the server has accepted, and a hang-up would
  // then have no connection to end.
  ASSERT_TRUE(server.wait_for(1000, [&] { return server.connected(); }));
  server.hang_up();
  uint8_t b;
  EXPECT_FALSE(port->read_byte(b, 50));
  const int rc = port->write(Bytes{0x01});
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, ETIMEDOUT);
}

TEST(RemotePort, CloseWakesAWaitingReader) {
  Server server;
  auto port = open_url(server.url());
  ASSERT_NE(port, nullptr);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    // The reader's wake is the check; the close itself is the plain case.
    (void)port->close();
  });
  uint8_t b;
  const auto start = Clock::now();
  EXPECT_FALSE(port->read_byte(b, 3000));
  // The close comes after about 30 ms, so a return within half of the 3000 ms time-out shows that
  // it woke the reader.
  EXPECT_LT(ms_since(start), 1500.0);
  // Joined before the checks below, so that the close has finished when they run.
  closer.join();
  EXPECT_FALSE(port->is_open());
  // A write after the close is refused with EBADF, which sets it apart from a connection that was
  // lost.
  EXPECT_EQ(port->write(Bytes{1}), EBADF);
}

}  // namespace
