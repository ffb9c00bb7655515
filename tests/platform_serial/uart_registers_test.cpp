// SPDX-License-Identifier: MIT
// UART register reads and writes answered from the port bound to a base address.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/serial/uart.h"

namespace {

using platform::DlPortReadPortUchar;
using platform::DlPortWritePortUchar;
using platform::SerialPort;

// Base addresses distinct per test: the table is process-wide.
platform::SerialPortPtr bound_loop(uint32_t base, uint32_t baud = 57600) {
  int error = 0;
  auto port = SerialPort::open("loop://", &error);
  // These checks only record a failure, because gtest's fatal ASSERT macros need a function
  // returning void and this helper returns the port.
  EXPECT_NE(port, nullptr);
  platform::CommSettings s;
  EXPECT_EQ(port->get_settings(s), 0);
  s.BaudRate = baud;
  // With both lines dropped, modem control starts at 0, which the tests comparing exact register
  // values after a single write depend on.
  s.fDtrControl = platform::DTR_CONTROL_DISABLE;
  s.fRtsControl = platform::RTS_CONTROL_DISABLE;
  EXPECT_EQ(port->set_settings(s), 0);
  platform::uart_bind(base, port);
  return port;
}

TEST(UartRegisters, UnboundAddressReadsAllOnes) {
  for (uint32_t offset = 0; offset < 8; ++offset) EXPECT_EQ(DlPortReadPortUchar(0x2E8 + offset), 0xFF);
  // A write to an unbound address is dropped rather than remembered: the read that follows gives
  // 0xFF, not 0x03.
  DlPortWritePortUchar(0x2E8 + 4, 0x03);
  EXPECT_EQ(DlPortReadPortUchar(0x2E8 + 4), 0xFF);
}

// Register 5 reads 0x60 when idle, and bit 0x40 stays clear while written bytes still have line
// time left. At 9600 baud a byte takes about 1041 us, so the 12 bytes last about 12.5 ms.
TEST(UartRegisters, LineStatusFollowsTheTransmitter) {
  auto port = bound_loop(0x3F8, 9600);
  EXPECT_EQ(DlPortReadPortUchar(0x3F8 + 5), 0x60);
  std::vector<uint8_t> frame(12, 0x10);
  ASSERT_EQ(port->write(frame), 0);
  EXPECT_EQ(DlPortReadPortUchar(0x3F8 + 5) & 0x40, 0);
  const auto start = std::chrono::steady_clock::now();
  int reads = 0;
  // The one-second limit ends the loop if the bit never sets, so the test fails instead of
  // hanging.
  while ((DlPortReadPortUchar(0x3F8 + 5) & 0x40) == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    ++reads;
  }
  EXPECT_EQ(DlPortReadPortUchar(0x3F8 + 5), 0x60);
  EXPECT_GT(reads, 0);
  // The clock starts after the write and a first status read, so the bound asks for 11 byte times
  // (11.45 ms), not the full 12.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(11 * 1041));
  platform::uart_unbind(0x3F8, port.get());
}

// Expected registers after one write at offset 4: bit 0x01 comes back as 0x20 in the status, and
// 0x02 as 0x10. Writing 0x0B keeps only 0x03, so the status is 0x30.
struct McrCase {
  uint8_t written, mcr, msr;
};

class ModemRegisters : public ::testing::TestWithParam<McrCase> {};

TEST_P(ModemRegisters, ControlDrivesTheLinesAndStatusShowsThePlug) {
  const McrCase& c = GetParam();
  auto port = bound_loop(0x2F8);
  DlPortWritePortUchar(0x2F8 + 4, c.written);
  EXPECT_EQ(DlPortReadPortUchar(0x2F8 + 4), c.mcr);
  EXPECT_EQ(port->modem_control(), c.mcr);
  EXPECT_EQ(DlPortReadPortUchar(0x2F8 + 6), c.msr);
  platform::uart_unbind(0x2F8);
}

INSTANTIATE_TEST_SUITE_P(Table, ModemRegisters,
                         ::testing::Values(McrCase{0x00, 0x00, 0x00}, McrCase{0x01, 0x01, 0x20},
                                           McrCase{0x02, 0x02, 0x10}, McrCase{0x03, 0x03, 0x30},
                                           // Bits beyond DTR and RTS drive nothing.
                                           McrCase{0xFC, 0x00, 0x00}, McrCase{0x0B, 0x03, 0x30}),
                         [](const ::testing::TestParamInfo<McrCase>& info) {
                           // Names must be unique and free of punctuation; the value is printed in
                           // decimal, so 0xFC becomes Mcr_252.
                           return "Mcr_" + std::to_string(info.param.written);
                         });

// The self-test's read-modify-write of one bit at a time.
TEST(UartRegisters, SettingAndClearingOneBitLeavesTheOther) {
  // Control goes 0x02, 0x03, 0x01, 0x00, and the status follows with 0x10, 0x30, 0x20, 0x00.
  auto port = bound_loop(0x3E8);
  DlPortWritePortUchar(0x3E8 + 4, DlPortReadPortUchar(0x3E8 + 4) | 0x02);
  EXPECT_EQ(DlPortReadPortUchar(0x3E8 + 6) & 0x10, 0x10);
  DlPortWritePortUchar(0x3E8 + 4, DlPortReadPortUchar(0x3E8 + 4) | 0x01);
  EXPECT_EQ(DlPortReadPortUchar(0x3E8 + 6) & 0x30, 0x30);
  DlPortWritePortUchar(0x3E8 + 4, DlPortReadPortUchar(0x3E8 + 4) & ~0x02);
  EXPECT_EQ(DlPortReadPortUchar(0x3E8 + 6) & 0x30, 0x20);
  DlPortWritePortUchar(0x3E8 + 4, DlPortReadPortUchar(0x3E8 + 4) & ~0x01);
  EXPECT_EQ(DlPortReadPortUchar(0x3E8 + 6) & 0x30, 0x00);
  platform::uart_unbind(0x3E8);
}

TEST(UartRegisters, WritesToOtherRegistersChangeNothing) {
  auto port = bound_loop(0x1000);
  // Offset 4 is left out because it alone drives the lines; 0x03 would raise both if another
  // offset reached it.
  for (uint32_t offset : {0u, 1u, 2u, 3u, 5u, 6u, 7u}) DlPortWritePortUchar(0x1000 + offset, 0x03);
  EXPECT_EQ(port->modem_control(), 0);
  EXPECT_EQ(DlPortReadPortUchar(0x1000 + 8), 0xFF);  // the next UART's base, unbound
  platform::uart_unbind(0x1000);
}

TEST(UartRegisters, UnbindOnlyRemovesTheMatchingPort) {
  auto first = bound_loop(0x2000);
  int error = 0;
  auto other = SerialPort::open("loop://", &error);
  ASSERT_NE(other, nullptr);
  // The pointer names a port that is not bound here, so the binding of the first one must survive.
  platform::uart_unbind(0x2000, other.get());
  EXPECT_EQ(DlPortReadPortUchar(0x2000 + 5), 0x60);
  platform::uart_unbind(0x2000, first.get());
  EXPECT_EQ(DlPortReadPortUchar(0x2000 + 5), 0xFF);
}

TEST(UartRegisters, RebindingMovesTheAddressToTheNewPort) {
  auto first = bound_loop(0x2100);
  auto second = bound_loop(0x2100);
  DlPortWritePortUchar(0x2100 + 4, 0x01);
  // The replaced port is still open and held here, so a write that wrongly reached it would show.
  EXPECT_EQ(first->modem_control(), 0);
  EXPECT_EQ(second->modem_control(), 0x01);
  platform::uart_unbind(0x2100);
}

TEST(UartRegisters, ClosedPortReadsLikeNoUart) {
  auto port = bound_loop(0x2200);
  EXPECT_EQ(DlPortReadPortUchar(0x2200 + 5), 0x60);
  ASSERT_EQ(port->close(), 0);
  // The address is unbound only after these reads, so the change from 0x60 to 0xFF comes from
  // closing the port.
  EXPECT_EQ(DlPortReadPortUchar(0x2200 + 5), 0xFF);
  EXPECT_EQ(DlPortReadPortUchar(0x2200 + 6), 0xFF);
  platform::uart_unbind(0x2200);
}

}  // namespace
