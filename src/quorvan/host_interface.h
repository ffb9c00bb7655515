// The host's (and the main loop's) way to the link thread: frames through
// RxBuffer and TXBuffer, texts through the per-terminal slots.
//
// Choices of this driver:
// - Each frame the link thread hands on is delivered to one reader only: when
//   the host and the main loop both wait in LePorta, one gets it and the
//   other goes on waiting. The copy is made under a short lock that the link
//   thread also takes to store the next frame, so no copy is ever torn.
// - EscrevePorta with more than 2042 data bytes returns 1 and queues nothing;
//   a negative length sends no data and a length field of 0.
// - SendToTerm, ReadFromTerm and ReadFromTermNew refuse an index above 31
//   with -1, 0 and 0; the slots are read and written under a short lock of
//   their own.
// - LePorta refuses null out-pointers, EscrevePorta null data with a length
//   above 0: result 1, nothing done.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvan {

struct EngineInstance;

inline constexpr size_t kTextSlotSize = 251;  // 250 characters and the zero
inline constexpr int kMaxTextLength = 250;
inline constexpr int kMaxWriteData = 2042;
inline constexpr int kMaxDeliveredData = 298;
inline constexpr uint32_t kTxFreeWaitMs = 500;

int32_t LePorta(uint16_t* address, uint8_t* data, uint8_t* command, uint16_t* length,
                uint32_t wait_ms);
int32_t EscrevePorta(int32_t address, const uint8_t* data, uint8_t command, int16_t length);
int32_t SendToTerm(uint16_t index, const char* text);
int32_t ReadFromTerm(uint16_t index, char* text);
int32_t ReadFromTermNew(uint16_t index, char* text, uint32_t* sequence);

// Service side of the text slots, exclusive with SendToTerm and ReadFromTerm.
// Copies the pending text of slot index into out (kTextSlotSize bytes) and
// empties the slot in the same step; returns its length (0: nothing pending).
size_t TakeToTermText(int index, char* out);
// Replaces the terminal's delivered text; cut to 250 characters. Every call
// counts as one report of the slot, an empty text too.
void StoreFromTermText(int index, const char* text, size_t length);

// Binds the calling thread's LePorta and EscrevePorta to one engine (the
// engine's own service thread does this); nullptr goes back to the engine
// this process runs now.
void BindThreadEngine(std::shared_ptr<EngineInstance> engine);

}  // namespace quorvan
