// What the main loop does with a terminal's request: find its configuration
// slot and serve it (time, date, texts, program download) or refuse it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "config.h"

namespace quorvan {

inline constexpr size_t kWorkBufferSize = 1100;

class AddressMap {
 public:
  // Pairs (address, slot) in slot order for every slot with an address.
  void build(const NetworkConfig& config);
  std::optional<int> slot_of(uint16_t address) const;  // the first pair that matches
  int size() const { return count_; }

 private:
  std::array<uint16_t, kSlots> address_{};
  std::array<int, kSlots> slot_{};
  int count_ = 0;
};

// Serves one request; data is the work buffer (kWorkBufferSize bytes) holding
// the request data on entry. true when served, false when the caller must
// refuse it with command 7.
bool AtendeComando(uint16_t address, uint8_t* data, int8_t command, uint16_t length, int index);

}  // namespace quorvan
