// SPDX-License-Identifier: MIT
// The machine-wide part of the engine's state, on the platform's shared block.
// Every field is one indivisible value; stage texts are copied under a tiny
// lock of their own so that a reader never sees half of one.
//
// The block is one per machine (per user, or per QUORVAN_SHM name). The
// platform's owner record says which process runs the engine; EngineRunning
// and PortHandle only mean something while that owner lives, so a block that
// shows an engine without a live owner was left by a dead process and is reset.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "wire/frame_layout.h"

namespace quorvan {

inline constexpr int64_t kInvalidPortHandle = -1;
inline constexpr size_t kStageTextSize = 200;
inline constexpr uint8_t kInitialShortFrame[wire::kShortFrameSize] = {0x10, 0x02, 0xFF, 0xFF, 0x00, 0x01,
                                                                   0xFF, 0x00, 0x00, 0x10, 0x03, 0xFF};

class StageText {
 public:
  // Both take over a lock that stays taken for the whole bounded spin, with
  // one event record.
  void set(const char* text);  // cut to 199 characters
  std::string get() const;
  // Empties the text and frees the lock, whoever held it: only for a block
  // that no live process runs an engine on.
  void reset();
  // Frees a lock that stays taken for the whole bounded spin (its holder
  // died with it), without a record of its own; true when it did.
  bool free_stuck_lock();

 private:
  // The lock lives in shared memory: a process that dies holding it must not
  // stall the others, so taking it gives up after a short bounded spin. It is
  // the first member, so that the text's address is the lock's.
  enum class Taken { Free, Over };
  Taken lock() const;
  void unlock() const;
  mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  char text_[kStageTextSize] = {};
};
static_assert(std::is_standard_layout_v<StageText>);

struct EngineBlock {
  std::atomic<int32_t> LowPollSkip;
  std::atomic<int32_t> HighHoldFactor;
  std::atomic<int32_t> DcbReloadPending;
  std::atomic<int32_t> EngineRunning;
  // Set by a service thread that stops its engine on a quit message. EndCom
  // would read it to learn that it runs on that thread; it asks the thread
  // itself instead, since any process of the user can write the block.
  std::atomic<int32_t> LoopSelfStop;
  std::atomic<uint16_t> TerminalCount;
  std::atomic<int64_t> PortHandle;
  std::atomic<uint8_t> LastCommError;
  std::atomic<uint8_t> ShortFrame[wire::kShortFrameSize];
  StageText IOThreadStage;
  StageText LacoThreadStage;
};

// Opened on first use, from QUORVAN_SHM or the per-user default name, and
// initialised once per machine with the initial values. When the shared block
// cannot be opened (another user's, another size) the process works on a
// private block of its own.
EngineBlock& Block();
// Fills a fresh block with its initial values (also used when a block left by
// a dead owner is reset).
void InitEngineBlock(EngineBlock& block);

// The owner record of the block: the process that runs the engine.
// ClaimEngineOwner makes this process the owner when no live process is; true
// when this process owns the block afterwards.
bool ClaimEngineOwner();
void ReleaseEngineOwner();
bool EngineOwnedByMe();
// True when a live process other than this one owns the block.
bool EngineOwnedElsewhere();
// The export's answer: QUORVAN_ENGINE_NONE, _HERE or _ELSEWHERE, and the
// owner's id in *process_id when not null. In a forked child the engine
// state it inherited is not its own.
int32_t GetEngineOwner(uint32_t* process_id, bool forked_child);
// Resets the block when it shows an engine (EngineRunning or a valid
// PortHandle) that no live process owns; true when it did.
bool ResetIfAbandoned();

// Checks what never changes at run time (LowPollSkip, HighHoldFactor, the
// fixed bytes of ShortFrame, the stage texts' locks) against the initial
// values and, when no live process runs an engine on the block, restores it
// and writes one record to the event log; a block that the open had to make
// anew, or could not open at all, is recorded once per process. Leaves a
// block that a live owner runs on untouched. True when it restored anything.
bool RepairEngineBlock();

}  // namespace quorvan
