// The machine-wide part of the engine's state, on the platform's shared block.
// Every field is one indivisible value; stage texts are copied under a tiny
// lock of their own so that a reader never sees half of one.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvan {

inline constexpr int64_t kInvalidPortHandle = -1;
inline constexpr size_t kStageTextSize = 200;

class StageText {
 public:
  void set(const char* text);  // cut to 199 characters
  std::string get() const;

 private:
  mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  char text_[kStageTextSize] = {};
};

struct EngineBlock {
  std::atomic<int32_t> LowPollSkip;
  std::atomic<int32_t> HighHoldFactor;
  std::atomic<int32_t> DcbReloadPending;
  std::atomic<int32_t> EngineRunning;
  std::atomic<int32_t> LoopSelfStop;
  std::atomic<uint16_t> TerminalCount;
  std::atomic<int64_t> PortHandle;
  std::atomic<uint8_t> LastCommError;
  std::atomic<uint8_t> ShortFrame[12];
  StageText IOThreadStage;
  StageText LacoThreadStage;
};

// Opened on first use, from QUORVAN_SHM or the per-user default name, and
// initialised once per machine with the initial values.
EngineBlock& Block();
// Fills a fresh block with its initial values (also used when a block left by
// a dead owner is reset).
void InitEngineBlock(EngineBlock& block);

}  // namespace quorvan
