// SPDX-License-Identifier: MIT
// Tables for a clock: one frame with command 31, its payload packed from
// hexadecimal text when the command sent just before asks for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "horvex/commands.h"
#include "wire/frame_layout.h"

namespace horvex {

inline constexpr uint8_t kTableCommand = wire::command::kClockTable;
inline constexpr uint32_t kTablePauseMs = 800;
// The table's own fields in its frame's data: the three-digit count and a
// zero before the table, a zero behind it.
inline constexpr size_t kTableFieldsSize = 5;
// The frame around n payload bytes with d of them doubled is 17 + n + d bytes.
inline constexpr size_t kTableFrameOverhead = wire::kFrameOverhead + kTableFieldsSize;

// The previous command selects packing: 155..189 and 206..221.
constexpr bool PacksTables(uint8_t previous_command) {
  return (previous_command >= 155 && previous_command <= 189) ||
         (previous_command >= 206 && previous_command <= 221);
}

// Packs n characters of work in place, two into one byte (the second of a
// pair is the high half), padding an odd count with '0': work must hold n + 1
// bytes. Returns the number of bytes.
size_t PackHexPairs(uint8_t* work, size_t n);

// The per-call working copy; tests hand in one that fails.
using WorkingCopyAllocator = std::function<std::unique_ptr<uint8_t[]>(size_t bytes)>;

struct TableFrame {
  int32_t code = 0;            // 0 built; -1 no working copy (the box was shown); HORVEX_TABLE_TOO_BIG
  size_t size = 0;             // bytes on the line
  uint16_t data_length = 0;    // the data field as written, after doubling
};

// Builds the table frame into frame, whose command field still holds the
// previous command. A frame that would not fit leaves frame untouched.
TableFrame BuildTableFrame(FrameBuffer frame, uint16_t address, const uint8_t* table,
                             uint16_t nrobytes, const WorkingCopyAllocator& allocate = {});

// HORVEX_BAD_ARGUMENT for a null table with nrobytes above 0; HORVEX_TABLE_TOO_BIG and -1
// without touching the port or the network engine.
int32_t TransmiteTabela(uint16_t address, uint16_t nrobytes, const char* table,
                        const WorkingCopyAllocator& allocate = {});

}  // namespace horvex
