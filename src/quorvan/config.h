// SPDX-License-Identifier: MIT
// "stalvo.cfg": the 4125-byte network configuration, read on every start.
// The layout lives here once, for the reader and for whoever writes a file
// (the configuration editor, the tests): header-only, so that a program can
// write a configuration without linking the driver's internals.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvan {

inline constexpr size_t kConfigSize = 4125;
inline constexpr int kSlots = 32;
inline constexpr int kPorts = 4;  // COM1..COM4, numbered 0..3 here
// Slot N's address: 16 bits, low byte first, at 2 * N.
inline constexpr size_t kAddressOffset = 0;
inline constexpr size_t kCountOffset = 64;      // signed: the number of terminals
inline constexpr size_t kPortFlagsOffset = 65;  // one byte per port, nonzero = flagged
// Slot N's application file name at kAppNameOffset + N * kAppNameSize, ended
// by a zero byte.
inline constexpr size_t kAppNameOffset = 2053, kAppNameSize = 64;
// Port N's UART base address: 16 bits, low byte first.
inline constexpr size_t kUartBaseOffset = 4109;
// ".QEO" alone is not a declaration.
inline constexpr size_t kMinAppNameLength = 5;

// The file's bytes with the fields by name, to read and to write. Bytes no
// field names (the reserved ranges) are kept as they are.
struct NetworkConfig {
  std::array<uint8_t, kConfigSize> bytes{};

  uint16_t address(int slot) const {  // 0: empty slot
    if (slot < 0 || slot >= kSlots) return 0;
    return le16(kAddressOffset + static_cast<size_t>(slot) * 2);
  }
  int8_t terminal_count() const { return static_cast<int8_t>(bytes[kCountOffset]); }
  bool port_flag(int port) const {
    if (port < 0 || port >= kPorts) return false;
    return bytes[kPortFlagsOffset + static_cast<size_t>(port)] != 0;
  }
  uint16_t uart_base(int port) const {
    if (port < 0 || port >= kPorts) return 0;
    return le16(kUartBaseOffset + static_cast<size_t>(port) * 2);
  }
  // The slot's application file name up to its zero byte, at most 63
  // characters even when the field holds no zero byte: the driver reads such
  // a field as if the zero stood in its last byte.
  std::string_view app_name(int slot) const {
    const std::string_view field = app_field(slot);
    return field.substr(0, std::min(field.size(), kAppNameSize - 1));
  }
  // The whole field up to its zero byte: kAppNameSize characters when it
  // holds none.
  std::string_view app_field(int slot) const {
    if (slot < 0 || slot >= kSlots) return {};
    const char* field = reinterpret_cast<const char*>(&bytes[app_offset(slot)]);
    return std::string_view(field, strnlen(field, kAppNameSize));
  }

  void set_address(int slot, uint16_t address) {
    if (slot < 0 || slot >= kSlots) return;
    set_le16(kAddressOffset + static_cast<size_t>(slot) * 2, address);
  }
  void set_terminal_count(int8_t count) { bytes[kCountOffset] = static_cast<uint8_t>(count); }
  void set_port_flag(int port, bool flagged) {
    if (port < 0 || port >= kPorts) return;
    bytes[kPortFlagsOffset + static_cast<size_t>(port)] = flagged ? 1 : 0;
  }
  void set_uart_base(int port, uint16_t base) {
    if (port < 0 || port >= kPorts) return;
    set_le16(kUartBaseOffset + static_cast<size_t>(port) * 2, base);
  }
  // The name and zeros after it; a name of kAppNameSize characters fills the
  // field without a zero byte, a longer one is cut to that.
  void set_app_name(int slot, std::string_view name) {
    if (slot < 0 || slot >= kSlots) return;
    uint8_t* field = &bytes[app_offset(slot)];
    std::memset(field, 0, kAppNameSize);
    std::memcpy(field, name.data(), std::min(name.size(), kAppNameSize));
  }

 private:
  static size_t app_offset(int slot) { return kAppNameOffset + static_cast<size_t>(slot) * kAppNameSize; }
  uint16_t le16(size_t at) const { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); }
  void set_le16(size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value & 0xFF);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
  }
};

// Whether a program name stays inside the working folder, where the driver
// looks for programs: whoever can write the configuration must not make the
// host send any file it can read. Refused: a name that starts with '/' or
// '\\' (absolute, a share, a device), one with a drive ("C:x") and any ".."
// part, '/' and '\\' both being separators so that a name means the same on
// either system. Windows drops the dots and spaces at the end of a part, so
// ".. " and "..." count as ".." too.
inline bool ProgramNameStaysInFolder(std::string_view name) {
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return false;
  const bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
  if (name.size() >= 2 && letter && name[1] == ':') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.find_first_not_of(". ") == std::string_view::npos && part.find("..") != std::string_view::npos)
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Reads stalvo.cfg from the current directory into config. Returns true when
// usable; false with one of the four refusal texts in message (at most
// message_size bytes, always ended by a zero).
bool ReadConfig(NetworkConfig& config, char* message, size_t message_size);

}  // namespace quorvan
