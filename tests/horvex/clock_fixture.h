// SPDX-License-Identifier: MIT
// Around every in-process test of the clock library: its own working
// directory (for "CommErrors.txt"), the fakeplug backend, the network stand-in
// journal cleared, and the library's port record as after loading.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "horvex/port.h"
#include "platform/os/local_time.h"
#include "tests/support/blackbox.h"
#include "tests/horvex/fake_line.h"
#include "tests/horvex/network_stand_in.h"

class ClockLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeplug::install();
    horvex::ProcessClockPort() = horvex::ClockPort{};
    network_stand_in::journal().clear();
  }
  void TearDown() override {
    horvex::FechaPorta();
    horvex::ProcessClockPort() = horvex::ClockPort{};
    fakeplug::uninstall();
    platform::set_clock_source(nullptr);
    for (int n = 1; n <= 9; ++n) unsetenv(("COM" + std::to_string(n) + "_DEVICE").c_str());
  }
  // The clock line behind COMn.
  std::shared_ptr<fakeplug::Line> line_for(int com) {
    const std::string name = "com" + std::to_string(com);
    testsupport::Sandbox::map_port(com, "fakeplug://" + name);
    return fakeplug::add_line(name);
  }

  testsupport::Sandbox sandbox_;
};
