// SPDX-License-Identifier: MIT
// Frames between the host and the link thread, and the per-terminal texts.
#include "quorvan/host_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "quorvan/diagnostics.h"
#include "platform/os/fault_guard.h"
#include "quorvan/engine.h"
#include "wire/commands.h"

namespace quorvan {

namespace {

struct TextSlots {
  std::mutex mutex;
  char to_term[kSlots][kTextSlotSize] = {};
  char from_term[kSlots][kTextSlotSize] = {};
  // Counts every SendToTerm of a slot, so that a hand-over confirmed late
  // never empties a text posted after the one it carried.
  uint32_t to_term_version[kSlots] = {};
  // Reports stored per slot since the library was loaded, and the count the
  // last ReadFromTermNew of the slot saw: a host that reads less often than
  // its terminal reports learns how many texts it missed.
  uint32_t from_term_reports[kSlots] = {};
  uint32_t from_term_reports_seen[kSlots] = {};
};

TextSlots& Slots() {
  static auto* slots = new TextSlots;
  return *slots;
}

}  // namespace

Reader HostReader(ReplyTicket ticket) { return Reader{CurrentEngine(), ticket, Taker::Host}; }

int32_t LePorta(Reader& reader, uint16_t* address, uint8_t* data, uint8_t* command, uint16_t* length,
                uint32_t wait_ms) {
  if (address == nullptr || data == nullptr || command == nullptr || length == nullptr) return 1;
  if (!reader.engine) return 1;
  TakenAnswer answer;
  if (!reader.engine->exchange.take_answer(wait_ms, reader.taker, answer,
                                           std::span(data, static_cast<size_t>(kMaxDeliveredData)),
                                           reader.ticket))
    return 1;
  *address = answer.source;
  *command = answer.command;
  *length = answer.length;
  return 0;
}

QueueResult QueueFrame(const Reader& reader, int32_t address, const uint8_t* data, uint8_t command,
                       int16_t length, const QueueOptions& options) {
  if (length > kMaxWriteData) return QueueResult::Refused;
  if (length > 0 && data == nullptr) return QueueResult::Refused;
  if (!reader.engine) return QueueResult::Busy;
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  return reader.engine->exchange.queue(reader.ticket, static_cast<uint16_t>(address & 0xFFFF), command,
                                       std::span<const uint8_t>(data, n), options, kTxFreeWaitMs);
}

int32_t EscrevePorta(const Reader& reader, int32_t address, const uint8_t* data, uint8_t command,
                     int16_t length) {
  return QueueFrame(reader, address, data, command, length, {}) == QueueResult::Queued ? 0 : 1;
}

bool WaitForEngineStop(const Reader& reader, uint32_t ms) {
  if (!reader.engine) return true;
  return reader.engine->exchange.wait_readers_stop(ms);
}

int32_t SendToTerm(uint16_t index, const char* text) {
  int32_t result = -1;
  GuardFaults([] { return std::string("SendToTerm"); },
          [&] {
            if (index >= kSlots) return;
            // A null text would fault in strlen all the same; naming the fault
            // here keeps its record identical in instrumented builds, which
            // trap the C library call before it faults.
            if (text == nullptr) LogException(platform::EXCEPTION_ACCESS_VIOLATION, "SendToTerm");
            const size_t length = std::strlen(text);
            if (length > static_cast<size_t>(kMaxTextLength)) {
              char message[300];
              std::snprintf(message, sizeof message,
                            "A aplica\xE7\xE3o enviou %d caracteres como argumento para a fun\xE7\xE3o "
                            "SendToTerm!%c%cEsse argumento n\xE3o deve possuir mais de 250caracteres!",
                            static_cast<int>(length), '\r', '\n');
              ShowMessage(message);
              char* end_of_first_line = std::strchr(message, '\n');
              if (end_of_first_line != nullptr) end_of_first_line[1] = '\0';
              LogEvent(message);
              return;
            }
            TextSlots& slots = Slots();
            std::lock_guard lock(slots.mutex);
            std::memcpy(slots.to_term[index], text, length + 1);
            ++slots.to_term_version[index];
            result = static_cast<int32_t>(length);
          });
  return result;
}

int32_t ReadFromTerm(uint16_t index, char* text) {
  int32_t result = 0;
  GuardFaults([] { return std::string("ReadFromTerm"); },
          [&] {
            if (index >= kSlots) return;
            // Copied out under the lock, handed over outside it: a bad area
            // from the host faults without the service thread's lock held.
            char copy[kTextSlotSize];
            size_t length = 0;
            {
              TextSlots& slots = Slots();
              std::lock_guard lock(slots.mutex);
              length = std::strlen(slots.from_term[index]);
              std::memcpy(copy, slots.from_term[index], length + 1);
            }
            if (length > 0) {
              if (text == nullptr) LogException(platform::EXCEPTION_ACCESS_VIOLATION, "ReadFromTerm");
              std::memcpy(text, copy, length + 1);
            }
            result = static_cast<int32_t>(length);
          });
  return result;
}

int32_t ReadFromTermNew(uint16_t index, char* text, uint32_t* sequence) {
  int32_t result = 0;
  GuardFaults([] { return std::string("ReadFromTermNew"); },
          [&] {
            uint32_t reports = 0;
            bool fresh = false;
            char copy[kTextSlotSize];
            size_t length = 0;
            if (index < kSlots) {
              // Taken as read under the lock, so that of two host threads
              // asking for one slot only one gets each new text.
              TextSlots& slots = Slots();
              std::lock_guard lock(slots.mutex);
              reports = slots.from_term_reports[index];
              fresh = reports != slots.from_term_reports_seen[index];
              if (fresh) {
                slots.from_term_reports_seen[index] = reports;
                length = std::strlen(slots.from_term[index]);
                std::memcpy(copy, slots.from_term[index], length + 1);
              }
            }
            if (sequence != nullptr) *sequence = reports;
            if (!fresh) return;
            if (text == nullptr) LogException(platform::EXCEPTION_ACCESS_VIOLATION, "ReadFromTermNew");
            std::memcpy(text, copy, length + 1);
            result = static_cast<int32_t>(length);
          });
  return result;
}

size_t TakeToTermText(int index, char* out) {
  uint32_t version = 0;
  const size_t length = PeekToTermText(index, out, &version);
  if (length > 0) ConfirmToTermText(index, version);
  return length;
}

size_t PeekToTermText(int index, char* out, uint32_t* version) {
  if (index < 0 || index >= kSlots || out == nullptr) return 0;
  TextSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  const size_t length = std::strlen(slots.to_term[index]);
  std::memcpy(out, slots.to_term[index], length + 1);
  if (version != nullptr) *version = slots.to_term_version[index];
  return length;
}

void ConfirmToTermText(int index, uint32_t version) {
  if (index < 0 || index >= kSlots) return;
  TextSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  if (slots.to_term_version[index] == version) slots.to_term[index][0] = '\0';
}

void StoreFromTermText(int index, const char* text, size_t length) {
  if (index < 0 || index >= kSlots) return;
  TextSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  size_t n = 0;
  if (text != nullptr) {
    while (n < length && n < static_cast<size_t>(kMaxTextLength) && text[n] != '\0') ++n;
    std::memcpy(slots.from_term[index], text, n);
  }
  slots.from_term[index][n] = '\0';
  ++slots.from_term_reports[index];
}

}  // namespace quorvan
