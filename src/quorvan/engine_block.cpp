// The engine shared block: opened once per process, initialised once per
// machine, reset when the process that ran the engine on it died.
#include "engine_block.h"

#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/shared_block.h"

namespace quorvan {

static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<uint16_t>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free,
              "the shared block's fields must be address-free atomics");

bool StageText::lock() const {
  for (int spin = 0; spin < 20000; ++spin) {
    if (!lock_.test_and_set(std::memory_order_acquire)) return true;
    if (spin > 64) std::this_thread::yield();
  }
  return false;
}

void StageText::unlock() const { lock_.clear(std::memory_order_release); }

void StageText::set(const char* text) {
  const bool locked = lock();
  size_t n = 0;
  if (text != nullptr) {
    while (n < kStageTextSize - 1 && text[n] != '\0') ++n;
    std::memcpy(text_, text, n);
  }
  text_[n] = '\0';
  if (locked) unlock();
}

std::string StageText::get() const {
  char copy[kStageTextSize];
  const bool locked = lock();
  std::memcpy(copy, text_, kStageTextSize);
  if (locked) unlock();
  copy[kStageTextSize - 1] = '\0';
  return std::string(copy);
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
  for (size_t i = 0; i < 12; ++i) block.ShortFrame[i] = kInitialShortFrame[i];
  block.IOThreadStage.set("");
  block.LacoThreadStage.set("");
}

namespace {

struct BlockHolder {
  platform::SharedBlock shared;
  EngineBlock* block = nullptr;
  bool is_shared = false;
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
    } else {
      h->block = new EngineBlock;
      InitEngineBlock(*h->block);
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
