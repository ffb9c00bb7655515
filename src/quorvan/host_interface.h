// The host's (and the main loop's) way to the link thread: frames through
// RxBuffer and TXBuffer, texts through the per-terminal slots.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quorvan {

inline constexpr size_t kTextSlotSize = 251;  // 250 characters and the zero
inline constexpr int kMaxTextLength = 250;
inline constexpr int kMaxWriteData = 2042;
inline constexpr int kMaxDeliveredData = 298;

int32_t LePorta(uint16_t* address, uint8_t* data, uint8_t* command, uint16_t* length,
                uint32_t wait_ms);
int32_t EscrevePorta(int32_t address, const uint8_t* data, uint8_t command, int16_t length);
int32_t SendToTerm(uint16_t index, const char* text);
int32_t ReadFromTerm(uint16_t index, char* text);

// Service side of the text slots, exclusive with SendToTerm and ReadFromTerm.
// Copies the pending text of slot index into out (kTextSlotSize bytes) and
// empties the slot in the same step; returns its length (0: nothing pending).
size_t TakeToTermText(int index, char* out);
// Replaces the terminal's delivered text; cut to 250 characters.
void StoreFromTermText(int index, const char* text, size_t length);

}  // namespace quorvan
