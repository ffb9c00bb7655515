// Frames between the host and the link thread, and the per-terminal texts.
#include "host_interface.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "diagnostics.h"
#include "platform/fault_guard.h"
#include "engine.h"

namespace quorvan {

namespace {

using Clock = std::chrono::steady_clock;

struct TextSlots {
  std::mutex mutex;
  char to_term[32][kTextSlotSize] = {};
  char from_term[32][kTextSlotSize] = {};
  // Reports stored per slot since the library was loaded, and the count the
  // last ReadFromTermNew of the slot saw: a host that reads less often than
  // its terminal reports learns how many texts it missed.
  uint32_t from_term_reports[32] = {};
  uint32_t from_term_reports_seen[32] = {};
};

TextSlots& Slots() {
  static auto* slots = new TextSlots;
  return *slots;
}

thread_local std::shared_ptr<EngineInstance> t_bound_engine;

std::shared_ptr<EngineInstance> EngineForThisThread() {
  if (t_bound_engine) return t_bound_engine;
  return CurrentEngine();
}

uint32_t RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

Clock::time_point DeadlineAfter(uint32_t ms) {
  if (ms == platform::kInfinite) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

void BindThreadEngine(std::shared_ptr<EngineInstance> engine) { t_bound_engine = std::move(engine); }

int32_t LePorta(uint16_t* address, uint8_t* data, uint8_t* command, uint16_t* length,
                uint32_t wait_ms) {
  if (address == nullptr || data == nullptr || command == nullptr || length == nullptr) return 1;
  auto e = EngineForThisThread();
  if (!e) return 1;
  const Clock::time_point deadline = DeadlineAfter(wait_ms);
  for (;;) {
    const uint32_t wait = wait_ms == platform::kInfinite ? platform::kInfinite : RemainingMs(deadline);
    if (e->RxReadyEvent->wait(wait) != platform::WaitResult::Signalled) return 1;
    e->RxFreeEvent->reset();
    {
      std::lock_guard lock(e->rx_mutex);
      if (e->rx_fresh) {
        const auto& rx = e->RxBuffer;
        const size_t stored = static_cast<size_t>(rx[7]) * 256 + rx[8];
        const size_t n = std::min<size_t>(stored, kMaxDeliveredData);
        *address = static_cast<uint16_t>(rx[4] * 256 + rx[5]);
        *command = rx[6];
        std::memcpy(data, rx.data() + 9, n);
        *length = static_cast<uint16_t>(n);
        e->rx_fresh = false;
        e->RxReadyEvent->reset();
        e->RxFreeEvent->set();
        return 0;
      }
      // Another reader took this frame first, or the engine is stopping.
      e->RxReadyEvent->reset();
    }
    e->RxFreeEvent->set();
    if (e->LoopStopEvent->is_set()) return 1;
    if (wait_ms != platform::kInfinite && RemainingMs(deadline) == 0) return 1;
  }
}

int32_t EscrevePorta(int32_t address, const uint8_t* data, uint8_t command, int16_t length) {
  if (length > kMaxWriteData) return 1;
  if (length > 0 && data == nullptr) return 1;
  auto e = EngineForThisThread();
  if (!e) return 1;
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  const Clock::time_point deadline = DeadlineAfter(kTxFreeWaitMs);
  for (;;) {
    if (e->TxFreeEvent->wait(RemainingMs(deadline)) != platform::WaitResult::Signalled) return 1;
    std::lock_guard lock(e->tx_mutex);
    if (!e->TxFreeEvent->is_set()) {
      if (RemainingMs(deadline) == 0) return 1;
      continue;  // another writer filled the buffer first
    }
    const size_t size = wire::EncodeFrame(static_cast<uint16_t>(address & 0xFFFF), command,
                                          std::span<const uint8_t>(data, n), e->TXBuffer);
    if (size == 0) return 1;
    e->TxLength = static_cast<int32_t>(size);
    e->TxFreeEvent->reset();
    e->TxRequestEvent->set();
    return 0;
  }
}

int32_t SendToTerm(uint16_t index, const char* text) {
  int32_t result = -1;
  Guarded([] { return std::string("SendToTerm"); },
          [&] {
            if (index >= 32) return;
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
            result = static_cast<int32_t>(length);
          });
  return result;
}

int32_t ReadFromTerm(uint16_t index, char* text) {
  int32_t result = 0;
  Guarded([] { return std::string("ReadFromTerm"); },
          [&] {
            if (index >= 32) return;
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
  Guarded([] { return std::string("ReadFromTermNew"); },
          [&] {
            uint32_t reports = 0;
            bool fresh = false;
            char copy[kTextSlotSize];
            size_t length = 0;
            if (index < 32) {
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
  if (index < 0 || index >= 32 || out == nullptr) return 0;
  TextSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  const size_t length = std::strlen(slots.to_term[index]);
  std::memcpy(out, slots.to_term[index], length + 1);
  slots.to_term[index][0] = '\0';
  return length;
}

void StoreFromTermText(int index, const char* text, size_t length) {
  if (index < 0 || index >= 32) return;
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
