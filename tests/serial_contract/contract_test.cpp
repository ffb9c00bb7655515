// SPDX-License-Identifier: MIT
// The SerialPort contract on the Linux backends: the built-in loopback plug,
// the termios backend on a pseudo-terminal whose far end echoes, and the
// scripted test backend with an echoing responder. The Win32 backend runs
// the same suite under Wine (scripts/test-windows).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sim/pty.h"
#include "tests/quorvan_engine/test_line.h"
#include "tests/serial_contract/contract.h"

namespace {

struct LoopPlug {
  static constexpr const char* kName = "Loop";
  static bool lines_loop() { return true; }
  platform::SerialPortPtr open(int* error) { return platform::SerialPort::open("loop://", error); }
};

// A pseudo-terminal has no modem lines of its own: they loop only when the
// modem-line shim is preloaded (ctest does so).
struct TtyOnPty {
  static constexpr const char* kName = "TtyOnPty";
  static bool lines_loop() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "tiocm_shim") != nullptr;
  }
  platform::SerialPortPtr open(int* error) {
    far_ = sim::PtyPair::create(error);
    if (!far_) return nullptr;
    echo_ = std::thread([this] {
      while (!stop_) {
        const auto bytes = far_->read_some(512, 20, 1);
        if (!bytes.empty()) far_->write(bytes);
      }
    });
    return platform::SerialPort::open(far_->slave_path(), error);
  }
  ~TtyOnPty() {
    stop_ = true;
    if (echo_.joinable()) echo_.join();
  }
  std::unique_ptr<sim::PtyPair> far_;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

struct ScriptedLine {
  static constexpr const char* kName = "TestLine";
  static bool lines_loop() { return false; }
  platform::SerialPortPtr open(int* error) {
    enginetest::TestLines::instance().install();
    auto port = platform::SerialPort::open("testline://contract", error);
    auto line = std::dynamic_pointer_cast<enginetest::TestLine>(port);
    if (line) line->set_responder([](enginetest::TestLine& l, const enginetest::Bytes& written) { l.send(written); });
    return port;
  }
};

}  // namespace

namespace contract {
using LinuxBackends = ::testing::Types<LoopPlug, TtyOnPty, ScriptedLine>;
INSTANTIATE_TYPED_TEST_SUITE_P(Linux, SerialContract, LinuxBackends, BackendNames);
}  // namespace contract
