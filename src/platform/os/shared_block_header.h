// SPDX-License-Identifier: MIT
// What the block's system units and its common unit share: the header laid at
// the start of every block, and the process records that name its owner. Only
// shared_block*.cpp include this.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/os/shared_block.h"

namespace platform {

// Lives at the start of the mapping. Plain integers used through
// std::atomic_ref: a freshly truncated block is all zeros, which is a valid
// "not yet laid out" header without anyone constructing it.
struct SharedBlock::Header {
  alignas(8) uint32_t magic;  // written last when the layout is in place
  uint32_t ready;             // 1 once init has run
  uint64_t payload_size;
  uint64_t initialiser;       // process record of whoever runs init
  uint64_t owner;             // process record of the owner, 0 when none
};

namespace block {

inline constexpr uint32_t kMagic = 0x51564231;  // "QVB1"
inline constexpr size_t kPayloadOffset = 64;
static_assert(sizeof(SharedBlock::Header) <= kPayloadOffset);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

inline std::atomic_ref<uint32_t> ref(uint32_t& v) { return std::atomic_ref<uint32_t>(v); }
inline std::atomic_ref<uint64_t> ref(uint64_t& v) { return std::atomic_ref<uint64_t>(v); }

// A process record packs a process id with (part of) its start time, so that
// one compare-and-swap claims both and a later process given the same id is
// not taken for the one recorded. Each system packs it its own way.
uint64_t my_record();
bool record_alive(uint64_t record);
pid_t record_pid(uint64_t record);
// The live owner recorded in a laid-out header; 0 when none (or not laid out).
pid_t live_owner_in(SharedBlock::Header& header);

}  // namespace block
}  // namespace platform
