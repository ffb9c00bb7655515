// "stalvo.cfg": the 4125-byte network configuration, read on every start.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvan {

inline constexpr size_t kConfigSize = 4125;
inline constexpr int kSlots = 32;
inline constexpr size_t kAppNameOffset = 2053, kAppNameSize = 64;
inline constexpr size_t kCountOffset = 64, kPortFlagsOffset = 65, kUartBaseOffset = 4109;

struct NetworkConfig {
  std::array<uint8_t, kConfigSize> bytes{};

  uint16_t address(int slot) const;      // 0: empty slot
  int8_t terminal_count() const;         // the signed count byte as stored
  bool port_flag(int port) const;        // port 0..3 = COM1..COM4
  uint16_t uart_base(int port) const;
  // The slot's application file name up to its zero byte, at most 63 characters
  // even when the field holds no zero byte.
  std::string_view app_name(int slot) const;
};

// Reads stalvo.cfg from the current directory into config. Returns true when
// usable; false with one of the four refusal texts in message (at most
// message_size bytes, always ended by a zero).
bool ReadConfig(NetworkConfig& config, char* message, size_t message_size);

}  // namespace quorvan
