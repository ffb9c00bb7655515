// SPDX-License-Identifier: MIT
// The host's (and the main loop's) way to the link thread: frames through the
// engine's exchange (exchange.h), texts through the per-terminal slots.
//
// Choices of this driver:
// - Each frame the link thread hands on is delivered to one reader only: when
//   the host and the main loop both wait in LePorta, one gets it and the
//   other goes on waiting.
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
#include "quorvan/exchange.h"
#include "wire/frame_layout.h"

namespace quorvan {

inline constexpr size_t kTextSlotSize = 251;  // 250 characters and the zero
inline constexpr int kMaxTextLength = 250;
inline constexpr int kMaxWriteData = 2042;
inline constexpr int kMaxDeliveredData = static_cast<int>(wire::kMaxAnswerData);
inline constexpr uint32_t kTxFreeWaitMs = 500;

// A reader of one engine's answers: the engine (nullptr: none) and the ticket
// of the answer it took last. The driver's own readers (the service thread
// and what it calls) hold theirs and pass it on; the exports keep one per
// host thread, for the engine this process runs at each call.
struct Reader {
  std::shared_ptr<EngineInstance> engine;
  ReplyTicket ticket;
  Taker taker = Taker::Driver;
};
// The reader a host thread is at this call, with the ticket it keeps.
Reader HostReader(ReplyTicket ticket);

int32_t LePorta(Reader& reader, uint16_t* address, uint8_t* data, uint8_t* command, uint16_t* length,
                uint32_t wait_ms);
int32_t EscrevePorta(const Reader& reader, int32_t address, const uint8_t* data, uint8_t command,
                     int16_t length);

// EscrevePorta with its outcome told apart, for the driver's own callers.
QueueResult QueueFrame(const Reader& reader, int32_t address, const uint8_t* data, uint8_t command,
                       int16_t length, const QueueOptions& options);
// Waits up to ms for the reader's engine to be told to stop; true when it
// was (or there is no engine).
bool WaitForEngineStop(const Reader& reader, uint32_t ms);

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

}  // namespace quorvan
