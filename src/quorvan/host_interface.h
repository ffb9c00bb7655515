// SPDX-License-Identifier: MIT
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
// - Two buffers instead of one. TXBuffer carries only the reply that the
//   reader who took an answer owes (every frame of a download included);
//   every other frame goes to one process-wide host buffer that the link
//   thread empties between exchanges, never inside one. So a reply is never
//   displaced, a frame EscrevePorta accepted is never dropped (a restart
//   keeps it), and a download's frames are the only ones on the line while
//   it runs; a host frame then waits, and a second one gets 1 after 500 ms
//   as it would from a busy TXBuffer.
// - A message request's text leaves its slot only once the reply carrying
//   it went out on the line; otherwise it stays for the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quorvan/engine.h"
#include "wire/frame_layout.h"

namespace quorvan {

inline constexpr size_t kTextSlotSize = 251;  // 250 characters and the zero
inline constexpr int kMaxTextLength = 250;
inline constexpr int kMaxWriteData = 2042;
inline constexpr int kMaxDeliveredData = static_cast<int>(wire::kMaxAnswerData);
inline constexpr uint32_t kTxFreeWaitMs = 500;

int32_t LePorta(uint16_t* address, uint8_t* data, uint8_t* command, uint16_t* length,
                uint32_t wait_ms);
int32_t EscrevePorta(int32_t address, const uint8_t* data, uint8_t command, int16_t length);

// EscrevePorta with its outcome told apart, for the driver's own callers.
enum class QueueResult {
  Queued,
  Busy,     // no room within the 500 ms, or no engine
  Refused,  // bad arguments: nothing waited for
  Closed,   // reply_only, and the caller owes no reply (any more)
};
struct QueueOptions {
  // Only as the reply of the exchange whose frame the caller took: a
  // download's blocks never go out on their own once their transfer ended.
  bool reply_only = false;
  // The message request's text this frame carries; it leaves its slot once
  // the frame is on the line.
  EngineInstance::TextHandOver text;
};
QueueResult QueueFrame(int32_t address, const uint8_t* data, uint8_t command, int16_t length,
                       const QueueOptions& options);
// Waits up to ms for the calling thread's engine to be told to stop; true
// when it was (or there is no engine).
bool WaitForEngineStop(uint32_t ms);

// Link thread side of the host's own frame buffer: whether a frame waits,
// a copy of it (0 when none, it stays queued), and its release once sent.
bool HostFramePending();
size_t PeekHostFrame(std::span<uint8_t> out);
void HostFrameSent();
int32_t SendToTerm(uint16_t index, const char* text);
int32_t ReadFromTerm(uint16_t index, char* text);
int32_t ReadFromTermNew(uint16_t index, char* text, uint32_t* sequence);

// Service side of the text slots, exclusive with SendToTerm and ReadFromTerm.
// Copies the pending text of slot index into out (kTextSlotSize bytes) and
// empties the slot in the same step; returns its length (0: nothing pending).
size_t TakeToTermText(int index, char* out);
// The pending text of slot index without taking it, and the slot's version;
// ConfirmToTermText empties the slot if no SendToTerm came after that version.
size_t PeekToTermText(int index, char* out, uint32_t* version);
void ConfirmToTermText(int index, uint32_t version);
// Replaces the terminal's delivered text; cut to 250 characters. Every call
// counts as one report of the slot, an empty text too.
void StoreFromTermText(int index, const char* text, size_t length);

// Binds the calling thread's LePorta and EscrevePorta to one engine (the
// engine's own service thread does this); nullptr goes back to the engine
// this process runs now.
void BindThreadEngine(std::shared_ptr<EngineInstance> engine);

}  // namespace quorvan
