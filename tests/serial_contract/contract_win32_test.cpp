// SPDX-License-Identifier: MIT
// The SerialPort contract on the Win32 backend: a Windows program, run under
// Wine by the host suite (tests/wine), which plays the far end on a
// pseudo-terminal behind CONTRACT_PORT (COM1 unless set) and echoes every
// byte; the rig's modem-line shim loops RTS to CTS and DTR to DSR.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/serial_contract/contract.h"

namespace {

struct Win32Com {
  static constexpr const char* kName = "Win32";
  static bool lines_loop() { return true; }
  platform::SerialPortPtr open(int* error) {
    const char* port = std::getenv("CONTRACT_PORT");
    return platform::SerialPort::open(port != nullptr ? port : "COM1", error);
  }
};

// More than the pseudo-terminal holds (about 20 KiB): the write stays
// pending until the far end has taken the rest, which under Wine is the
// event-less write's wait on the file handle. Read back on a second thread,
// as the contract allows one reader beside one writer.
TEST(Win32Port, AWriteTheLineCannotTakeAtOnceCompletesWhole) {
  int error = 0;
  auto port = Win32Com().open(&error);
  ASSERT_TRUE(port) << "error " << error;
  std::vector<uint8_t> sent(48 * 1024);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t b = 0;
    while (got.size() < sent.size() && port->read_byte(b, 2000)) got.push_back(b);
  });
  EXPECT_EQ(port->write(sent), 0);
  reader.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes came back out of order or changed";
  port->close();
}

}  // namespace

namespace contract {
using WindowsBackends = ::testing::Types<Win32Com>;
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, SerialContract, WindowsBackends, BackendNames);
}  // namespace contract
