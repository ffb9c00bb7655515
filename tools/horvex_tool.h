// SPDX-License-Identifier: MIT
// What horvex's commands share across its units: the simulated ones live in
// a unit of their own (horvex_sim_posix.cpp: they stand on pseudo-terminals;
// horvex_sim_win32.cpp says where they run).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace horvex_tool {

inline constexpr const char* kProgram = "horvex";

extern std::atomic<bool> g_interrupted;

// An exchange's result in words for the clock at address; a failure names
// the port and the device behind it.
std::string result_text(int32_t code, uint16_t address, const std::string& port);
// Opens COM1 for the clock as the command line's defaults say.
bool open_default_port();

struct Download {
  int32_t rc = 0;
  bool ended = false;  // the list ended with its end word
  bool no_room = false;  // stopped before a page because the records had no room
  std::vector<std::string> records;
};
// Called with each page's records as soon as the page came; false stops the
// download before another page is taken from the clock.
using KeepPage = std::function<bool(const std::string* first, size_t count)>;
// Called before each page is asked for; false stops the download there, with
// nothing more taken from the clock.
using RoomForPage = std::function<bool()>;
Download download_punches(uint16_t address, uint16_t command, const KeepPage& keep = {},
                          const RoomForPage& room = {});

int demo();
// device: the clock on this serial device; empty: on a new pseudo-terminal.
int sim_clock(long address, long number, long punches, const std::string& device);

}  // namespace horvex_tool
