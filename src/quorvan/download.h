// A terminal's program download: 800-byte blocks behind a 16-bit load
// address, 250 ms apart, then the end frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvan {

inline constexpr size_t kBlockAreaSize = 802;

// kind 0: the slot's application file; any other: its second program file.
void EnviaAplicativo(uint16_t address, uint8_t* block_area, int index, int kind);
// Replaces the extension after the last '.' (the dot kept; ".ext" appended to
// a name without one); an empty extension leaves the name unchanged.
std::string TrocaExtensao(const std::string& name, const std::string& extension);

}  // namespace quorvan
