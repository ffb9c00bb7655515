// SPDX-License-Identifier: MIT
// What every SerialPort backend owes its users, written once as a typed
// suite. Each backend comes with a far end that sends back every byte it
// gets (a loopback plug on the data wires); where the far end also loops the
// modem lines (RTS to CTS, DTR to DSR) the backend says so. The cases use
// only what the interface promises: no data bits or parity other than 8N1,
// which a pseudo-terminal forces whatever is asked.
//
// A backend is a class with
//   static constexpr const char* kName;
//   static bool lines_loop();                  // RTS to CTS, DTR to DSR
//   platform::SerialPortPtr open(int* error);   // a port with an echoing far end
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"

namespace contract {

using Clock = std::chrono::steady_clock;
using platform::CommSettings;

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class Backend>
class SerialContract : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    port_ = backend_.open(&error);
    ASSERT_NE(port_, nullptr) << Backend::kName << ": open failed with " << error;
    CommSettings s;
    ASSERT_EQ(port_->get_settings(s), 0);
    s.BaudRate = 57600;
    s.ByteSize = 8;
    s.Parity = platform::NOPARITY;
    s.StopBits = platform::ONESTOPBIT;
    s.fOutxCtsFlow = s.fOutxDsrFlow = s.fOutX = s.fInX = 0;
    ASSERT_EQ(port_->set_settings(s), 0);
  }
  void TearDown() override {
    if (port_) (void)port_->close();  // a case may have closed it already
  }
  // Bytes back within timeout_ms each, until n came or one did not.
  std::vector<uint8_t> ReadBack(size_t n, uint32_t timeout_ms = 1000) {
    std::vector<uint8_t> got;
    uint8_t b = 0;
    while (got.size() < n && port_->read_byte(b, timeout_ms)) got.push_back(b);
    return got;
  }
  Backend backend_;
  platform::SerialPortPtr port_;
};

TYPED_TEST_SUITE_P(SerialContract);

TYPED_TEST_P(SerialContract, EveryByteValueComesBackInOrder) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(this->port_->write(all), 0);
  EXPECT_EQ(this->ReadBack(all.size()), all);
}

TYPED_TEST_P(SerialContract, SilentLineTimesOutAfterTheTimeOut) {
  for (uint32_t timeout : {20u, 50u}) {
    uint8_t b = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(this->port_->read_byte(b, timeout));
    const double took = MsSince(start);
    std::printf("[ %s ] read_byte(%u) on a silent line: %.2f ms\n", TypeParam::kName, timeout, took);
    EXPECT_GE(took, timeout - 1.0) << timeout;
    EXPECT_LT(took, timeout + 250.0) << timeout;
  }
}

TYPED_TEST_P(SerialContract, ByteAlreadyInIsReadWithoutWaiting) {
  const std::vector<uint8_t> one = {0x5A};
  ASSERT_EQ(this->port_->write(one), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint8_t b = 0;
  EXPECT_TRUE(this->port_->read_byte(b, 0));
  EXPECT_EQ(b, 0x5A);
}

TYPED_TEST_P(SerialContract, ReceivePurgeDropsWhatHasCome) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  ASSERT_EQ(this->port_->write(bytes), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(this->port_->purge(platform::PURGE_RXABORT | platform::PURGE_RXCLEAR), 0);
  uint8_t b = 0;
  EXPECT_FALSE(this->port_->read_byte(b, 50));
  // The line goes on working after the purge.
  const std::vector<uint8_t> more = {4};
  ASSERT_EQ(this->port_->write(more), 0);
  EXPECT_EQ(this->ReadBack(1), more);
}

// What came before a poll: the bytes a read took ahead and those still in
// the driver go, counted; a byte that comes afterwards is kept.
TYPED_TEST_P(SerialContract, StaleInputIsDroppedAndCounted) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  ASSERT_EQ(this->port_->write(bytes), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint8_t b = 0;
  ASSERT_TRUE(this->port_->read_byte(b, 100));
  EXPECT_EQ(b, 1);
  EXPECT_EQ(this->port_->drop_stale_input(), 4u);
  EXPECT_FALSE(this->port_->read_byte(b, 50));
  EXPECT_EQ(this->port_->drop_stale_input(), 0u) << "an idle line holds nothing";
  const std::vector<uint8_t> more = {6, 7};
  ASSERT_EQ(this->port_->write(more), 0);
  EXPECT_EQ(this->ReadBack(more.size()), more);
}

TYPED_TEST_P(SerialContract, LineSettingsReadBackAsSet) {
  CommSettings s;
  ASSERT_EQ(this->port_->get_settings(s), 0);
  EXPECT_EQ(s.BaudRate, 57600u);
  EXPECT_EQ(s.ByteSize, 8);
  EXPECT_EQ(s.Parity, platform::NOPARITY);
  EXPECT_EQ(s.StopBits, platform::ONESTOPBIT);
  EXPECT_NEAR(this->port_->byte_time_us(), 174, 1) << "10 bits at 57600 baud";
}

TYPED_TEST_P(SerialContract, TransmitQueueEmptiesAfterAWrite) {
  const std::vector<uint8_t> frame(12, 0x41);
  ASSERT_EQ(this->port_->write(frame), 0);
  EXPECT_EQ(this->port_->wait_tx_empty(1000), 0);
  const auto until = Clock::now() + std::chrono::seconds(1);
  bool empty = false;
  while (!(empty = this->port_->transmitter_empty()) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(empty);
  EXPECT_EQ(this->ReadBack(frame.size()), frame);
}

TYPED_TEST_P(SerialContract, ModemLinesAsDrivenAndAsLooped) {
  struct Step { bool rts, dtr; };
  for (const Step step : {Step{true, false}, Step{false, true}, Step{true, true}, Step{false, false}}) {
    ASSERT_EQ(this->port_->set_rts(step.rts), 0);
    ASSERT_EQ(this->port_->set_dtr(step.dtr), 0);
    const uint8_t mcr = this->port_->modem_control();
    EXPECT_EQ((mcr & platform::MCR_RTS) != 0, step.rts) << int(mcr);
    EXPECT_EQ((mcr & platform::MCR_DTR) != 0, step.dtr) << int(mcr);
    if (!TypeParam::lines_loop()) continue;
    const uint8_t msr = this->port_->modem_status();
    EXPECT_EQ((msr & platform::MSR_CTS) != 0, step.rts) << int(msr);
    EXPECT_EQ((msr & platform::MSR_DSR) != 0, step.dtr) << int(msr);
  }
}

TYPED_TEST_P(SerialContract, ClosedPortRefusesAndClosesTwice) {
  EXPECT_TRUE(this->port_->is_open());
  EXPECT_EQ(this->port_->close(), 0);
  EXPECT_FALSE(this->port_->is_open());
  uint8_t b = 0;
  EXPECT_FALSE(this->port_->read_byte(b, 20));
  const std::vector<uint8_t> one = {1};
  EXPECT_NE(this->port_->write(one), 0);
  // The second close must leave the port closed and harm nothing; its code
  // is the system's own for a closed handle, which differs between them.
  (void)this->port_->close();
  EXPECT_FALSE(this->port_->is_open());
}

REGISTER_TYPED_TEST_SUITE_P(SerialContract, EveryByteValueComesBackInOrder, SilentLineTimesOutAfterTheTimeOut,
                            ByteAlreadyInIsReadWithoutWaiting, ReceivePurgeDropsWhatHasCome,
                            StaleInputIsDroppedAndCounted,
                            LineSettingsReadBackAsSet, TransmitQueueEmptiesAfterAWrite,
                            ModemLinesAsDrivenAndAsLooped, ClosedPortRefusesAndClosesTwice);

// Readable instance names: the backend's own.
struct BackendNames {
  template <class T>
  static std::string GetName(int) { return T::kName; }
};

}  // namespace contract
