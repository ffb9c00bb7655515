// What horvex's commands share across its units: the simulated ones live in
// a unit of their own (horvex_sim_posix.cpp: they stand on pseudo-terminals;
// horvex_sim_win32.cpp says where they run).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace horvex_tool {

inline constexpr const char* kProgram = "horvex";

extern std::atomic<bool> g_interrupted;

// A result code of the library in words, for the clock at address.
std::string result_text(int32_t code, uint16_t address);
// Opens COM1 for the clock as the command line's defaults say.
bool open_default_port();

struct Download {
  int32_t rc = 0;
  bool ended = false;  // the list ended with its end word
  std::vector<std::string> records;
};
Download download_punches(uint16_t address, uint16_t command);

int demo();
int sim_clock(long address, long number, long punches);

}  // namespace horvex_tool
