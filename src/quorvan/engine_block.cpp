// SPDX-License-Identifier: MIT
// The engine shared block: opened once per process, initialised once per
// machine, reset when the process that ran the engine on it died.
#include "quorvan/engine_block.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "quorvan/diagnostics.h"
#include "quorvan/engine.h"
#include "quorvan.h"
#include "platform/os/process.h"
#include "platform/os/errors.h"
#include "platform/os/shared_block.h"

namespace quorvan {

static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<uint16_t>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free,
              "the shared block's fields must be address-free atomics");

namespace {

// The event logger sets a stage text itself while it holds its own lock: a
// takeover seen there is recorded at this thread's next stage text instead.
thread_local bool t_takeover_unrecorded = false;

// PutLF's stage text is the link thread's, whichever record it ends.
const bool kPutLFStageNamed = [] {
  SetPutLFStage([](const char* text) { Block().IOThreadStage.set(text); });
  return true;
}();

void RecordTakeover(bool taken_over) {
  if (taken_over) t_takeover_unrecorded = true;
  if (!t_takeover_unrecorded || InLogEvent()) return;
  t_takeover_unrecorded = false;
  LogEvent("Trava de texto de estagio presa no bloco compartilhado: retomada");
}

}  // namespace

StageText::Taken StageText::lock() const {
  for (int spin = 0; spin < 20000; ++spin) {
    if (!lock_.test_and_set(std::memory_order_acquire)) return Taken::Free;
    if (spin > 64) std::this_thread::yield();
  }
  // Held for the whole spin: its holder died with it or somebody set the
  // byte. Going on without it would pay the spin at every stage, with
  // nothing ever to free it; it is ours now, and the unlock frees it. Threads
  // of this process that gave up at once take it over one at a time, each
  // after a short look of its own, so that only the first is a takeover and
  // the others find it held a moment by the first or free.
  static std::mutex* takeover = new std::mutex;
  std::lock_guard one_at_a_time(*takeover);
  for (int spin = 0; spin < 1000; ++spin) {
    if (!lock_.test_and_set(std::memory_order_acquire)) return Taken::Free;
    std::this_thread::yield();
  }
  return Taken::Over;
}

void StageText::unlock() const { lock_.clear(std::memory_order_release); }

void StageText::set(const char* text) {
  const Taken taken = lock();
  size_t n = 0;
  if (text != nullptr) {
    while (n < kStageTextSize - 1 && text[n] != '\0') ++n;
    std::memcpy(text_, text, n);
  }
  text_[n] = '\0';
  unlock();
  RecordTakeover(taken == Taken::Over);
}

std::string StageText::get() const {
  char copy[kStageTextSize];
  const Taken taken = lock();
  std::memcpy(copy, text_, kStageTextSize);
  unlock();
  RecordTakeover(taken == Taken::Over);
  copy[kStageTextSize - 1] = '\0';
  return std::string(copy);
}

void StageText::reset() {
  std::memset(text_, 0, kStageTextSize);
  lock_.clear(std::memory_order_release);
}

bool StageText::free_stuck_lock() {
  const Taken taken = lock();
  unlock();
  return taken == Taken::Over;
}

void InitEngineBlock(EngineBlock& block) {
  block.LowPollSkip = 20;
  block.HighHoldFactor = 10;
  block.DcbReloadPending = 0;
  block.EngineRunning = 0;
  block.LoopSelfStop = 0;
  block.TerminalCount = 0;
  block.PortHandle = kInvalidPortHandle;
  block.LastCommError = 0;
  for (size_t i = 0; i < wire::kShortFrameSize; ++i) block.ShortFrame[i] = kInitialShortFrame[i];
  // Reset rather than set: a block left by a dead owner may hold a lock that
  // died with it.
  block.IOThreadStage.reset();
  block.LacoThreadStage.reset();
}

namespace {

struct BlockHolder {
  platform::SharedBlock shared;
  EngineBlock* block = nullptr;
  bool is_shared = false;
  // What the open found, for the first check to record: a damaged block it
  // made anew, or the error that left this process on a private block.
  bool recreated = false;
  int open_error = 0;
};

// Never destroyed: engine threads may still read the block while the process
// runs its static destructors.
BlockHolder& Holder() {
  static BlockHolder* holder = [] {
    auto* h = new BlockHolder;
    const std::string name = platform::shared_block_name("quorvan", "QUORVAN_SHM");
    const int rc = h->shared.open(name, sizeof(EngineBlock), [](void* payload) {
      InitEngineBlock(*new (payload) EngineBlock);
    });
    if (rc == 0 && h->shared.is_open()) {
      h->block = h->shared.as<EngineBlock>();
      h->is_shared = true;
      h->recreated = h->shared.recreated();
    } else {
      // Another user's block, or one of another size that its owner runs on:
      // neither is ours to touch.
      h->block = new EngineBlock;
      InitEngineBlock(*h->block);
      h->open_error = rc != 0 ? rc : platform::kErrInvalid;
    }
    return h;
  }();
  return *holder;
}

std::mutex& OwnerMutex() {
  static auto* m = new std::mutex;
  return *m;
}

bool ShowsEngine(const EngineBlock& b) {
  return b.EngineRunning.load() != 0 || b.PortHandle.load() != kInvalidPortHandle;
}

}  // namespace

EngineBlock& Block() {
  static EngineBlock* block = [] {
    EngineBlock* b = Holder().block;
    ResetIfAbandoned();
    return b;
  }();
  return *block;
}

bool ClaimEngineOwner() {
  std::lock_guard lock(OwnerMutex());
  BlockHolder& h = Holder();
  if (!h.is_shared) return true;
  return h.shared.claim_owner();
}

void ReleaseEngineOwner() {
  std::lock_guard lock(OwnerMutex());
  BlockHolder& h = Holder();
  if (h.is_shared && h.shared.owned_by_me()) h.shared.release_owner();
}

bool EngineOwnedByMe() {
  BlockHolder& h = Holder();
  if (!h.is_shared) return true;
  return h.shared.owned_by_me();
}

bool EngineOwnedElsewhere() {
  BlockHolder& h = Holder();
  if (!h.is_shared) return false;
  const pid_t owner = h.shared.live_owner();
  return owner != 0 && !h.shared.owned_by_me();
}

int32_t GetEngineOwner(uint32_t* process_id, bool forked_child) {
  uint32_t owner = 0;
  // A private block has no owner record: only this process's engine is known.
  if (!forked_child && CurrentEngine() != nullptr) owner = platform::current_process_id();
  else if (BlockHolder& h = Holder(); h.is_shared) owner = static_cast<uint32_t>(h.shared.live_owner());
  if (process_id != nullptr) *process_id = owner;
  if (owner == 0) return QUORVAN_ENGINE_NONE;
  return owner == platform::current_process_id() ? QUORVAN_ENGINE_HERE : QUORVAN_ENGINE_ELSEWHERE;
}

namespace {

// ShortFrame's bytes that the link thread never rewrites: DLE STX, the host's
// address as source, the empty length, DLE ETX. The destination (the
// terminal), the command and the checksum change with every frame.
constexpr size_t kFixedShortFrameBytes[] = {0,
                                            1,
                                            wire::kSourceOffset,
                                            wire::kSourceOffset + 1,
                                            wire::kLengthOffset,
                                            wire::kLengthOffset + 1,
                                            wire::kDataOffset,
                                            wire::kDataOffset + 1};

// Restores the constants and frees stuck locks; true when anything differed.
bool RestoreConstants(EngineBlock& b) {
  bool damaged = b.LowPollSkip.load() != 20 || b.HighHoldFactor.load() != 10;
  for (size_t i : kFixedShortFrameBytes) {
    if (b.ShortFrame[i].load() != kInitialShortFrame[i]) damaged = true;
  }
  if (damaged) {
    b.LowPollSkip = 20;
    b.HighHoldFactor = 10;
    for (size_t i = 0; i < wire::kShortFrameSize; ++i) b.ShortFrame[i] = kInitialShortFrame[i];
  }
  // Both, whatever the first says.
  const bool io_stuck = b.IOThreadStage.free_stuck_lock();
  const bool laco_stuck = b.LacoThreadStage.free_stuck_lock();
  return damaged || io_stuck || laco_stuck;
}

void Record(const char* text) {
  // The lock StartCom would make a moment later, so that the record is written
  // under it rather than as a failed wait.
  EnsureLogLock();
  LogEvent(text);
}

}  // namespace

bool RepairEngineBlock() {
  Block();  // a block left by a dead owner is reset first, as at every first use
  bool restored = false;
  bool recreated = false;
  int open_error = 0;
  {
    std::lock_guard lock(OwnerMutex());
    BlockHolder& h = Holder();
    recreated = std::exchange(h.recreated, false);
    open_error = std::exchange(h.open_error, 0);
    if (!h.is_shared) {
      if (!ShowsEngine(*h.block)) restored = RestoreConstants(*h.block);
    } else if (!h.shared.owned_by_me() && h.shared.claim_owner()) {
      // Held as owner while restoring, so that no other process starts an
      // engine on the block half way through.
      restored = RestoreConstants(*h.block);
      h.shared.release_owner();
    }
  }
  if (recreated) Record("Bloco compartilhado invalido: recriado");
  if (open_error != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "Bloco compartilhado inacessivel (erro %d): usando bloco local", open_error);
    Record(text);
  }
  if (restored) Record("Bloco compartilhado corrompido: valores restaurados");
  return restored;
}

bool ResetIfAbandoned() {
  std::lock_guard lock(OwnerMutex());
  BlockHolder& h = Holder();
  if (!h.is_shared) return false;
  if (h.shared.live_owner() != 0) return false;
  if (!ShowsEngine(*h.block)) return false;
  InitEngineBlock(*h.block);
  return true;
}

}  // namespace quorvan
