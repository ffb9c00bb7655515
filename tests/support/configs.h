// SPDX-License-Identifier: MIT
// The stalvo.cfg files the black-box suites run on: terminals by slot, each
// with a program name the download never needs, on COM1 unless a case moves it.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/blackbox.h"

namespace testsupport {

inline void WriteTerminalConfig(const std::vector<std::pair<int, uint16_t>>& slots,
                                const std::string& app = "TERM.QEO", int com = 1) {
  ConfigFile cfg;
  for (const auto& [slot, address] : slots) cfg.terminal(slot, address, app);
  cfg.count(static_cast<int8_t>(slots.size())).port(com, 0x3F8).write("stalvo.cfg");
}

}  // namespace testsupport
