// SPDX-License-Identifier: MIT
// The SerialPort contract on the Win32 backend: a Windows program, run under
// Wine by the host suite (tests/wine), which plays the far end on a
// pseudo-terminal behind CONTRACT_PORT (COM1 unless set) and echoes every
// byte; the rig's modem-line shim loops RTS to CTS and DTR to DSR.
#include <cstdlib>
#include <string>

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

}  // namespace

namespace contract {
using WindowsBackends = ::testing::Types<Win32Com>;
INSTANTIATE_TYPED_TEST_SUITE_P(Windows, SerialContract, WindowsBackends, BackendNames);
}  // namespace contract
