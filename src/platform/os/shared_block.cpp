// SPDX-License-Identifier: MIT
// The owner record of the engine block, the same on every system: the block's
// header and the process records come from the system's own unit.
#include "platform/os/shared_block.h"

#include "platform/os/shared_block_header.h"

namespace platform {

using block::my_record;
using block::record_alive;
using block::ref;

size_t SharedBlock::header_size() { return block::kPayloadOffset; }

SharedBlock::~SharedBlock() { close_mapping(); }

bool SharedBlock::claim_owner() {
  if (header_ == nullptr) return false;
  auto owner = ref(header_->owner);
  const uint64_t mine = my_record();
  // Each failed exchange means another process changed the record; a few
  // rounds settle who won.
  for (int round = 0; round < 64; ++round) {
    uint64_t current = owner.load(std::memory_order_acquire);
    if (current == mine) return true;
    if (current != 0 && record_alive(current)) return false;
    if (owner.compare_exchange_strong(current, mine, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void SharedBlock::release_owner() {
  if (header_ == nullptr) return;
  uint64_t mine = my_record();
  ref(header_->owner).compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
}

bool SharedBlock::owned_by_me() const {
  if (header_ == nullptr) return false;
  return ref(header_->owner).load(std::memory_order_acquire) == my_record();
}

pid_t SharedBlock::live_owner() const { return header_ == nullptr ? 0 : block::live_owner_in(*header_); }

pid_t block::live_owner_in(SharedBlock::Header& header) {
  if (ref(header.magic).load(std::memory_order_acquire) != kMagic) return 0;
  const uint64_t current = ref(header.owner).load(std::memory_order_acquire);
  if (current == 0 || !record_alive(current)) return 0;
  return record_pid(current);
}

}  // namespace platform
