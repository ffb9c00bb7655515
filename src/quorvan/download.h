// SPDX-License-Identifier: MIT
// A terminal's program download: 800-byte blocks behind a 16-bit load
// address, 250 ms apart, then the end frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvan {

struct Reader;

inline constexpr size_t kBlockAreaSize = 802;
inline constexpr size_t kBlockFileBytes = 800;
inline constexpr uint32_t kUnsignedLoadAddress = 5632;
inline constexpr uint32_t kSignedLoadAddress = 38400;
inline constexpr uint32_t kBlockPauseMs = 250;
// A program must end below this load address (signed: at most 27,136 bytes
// after the signature; plain: at most 59,904 bytes).
inline constexpr uint64_t kLoadAddressLimit = 0x10000;
// The same refusal warning for the same slot is shown at most this often.
inline constexpr int64_t kWarningRepeatMs = 60000;

// The monotonic milliseconds the repeated warnings are timed by; nullptr
// (the default) is the steady clock. For tests.
using WarningClock = int64_t (*)();
void SetWarningClock(WarningClock clock);

// kind 0: the slot's application file; any other: its second program file.
// An index outside 0..31 declares no application.
// Its frames go out as the replies of `reader`'s exchange.
void EnviaAplicativo(const Reader& reader, uint16_t address, uint8_t* block_area, int index, int kind);
// Replaces the extension after the last '.' of the file's own name (the dot
// kept; ".ext" appended to a name without one); an empty extension leaves the
// name unchanged.
std::string TrocaExtensao(const std::string& name, const std::string& extension);
// The same into a fixed area: the result is cut to out_size - 1 characters and
// always ends in a zero. Returns its length.
size_t TrocaExtensao(char* out, size_t out_size, const char* name, const char* extension);

}  // namespace quorvan
