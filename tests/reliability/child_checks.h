// SPDX-License-Identifier: MIT
// What every reliability case shares: the test support's child checks and
// golden frames under short names, and a configuration of terminals by slot.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/pty.h"
#include "tests/support/blackbox.h"
#include "tests/support/child_checks.h"
#include "tests/support/configs.h"
#include "tests/support/golden_frames.h"

namespace rel {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using testsupport::AwaitFrame;
using testsupport::Checked;
using testsupport::ExpectChildPassed;
using testsupport::ProcessCpuSeconds;
using testsupport::ReadFile;
// Terminals by slot, each with a program name, on COM1.
inline void WriteConfig(const std::vector<std::pair<int, uint16_t>>& slots) { testsupport::WriteTerminalConfig(slots); }
using golden::kAckTo5;
using golden::kNothingFrom5;
using golden::kPollTo5;
using golden::kReply14To5;
using golden::kRequest14From5;

}  // namespace rel
