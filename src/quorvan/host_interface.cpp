// SPDX-License-Identifier: MIT
// Frames between the host and the link thread, and the per-terminal texts.
#include "quorvan/host_interface.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "quorvan/diagnostics.h"
#include "platform/os/fault_guard.h"
#include "quorvan/engine.h"
#include "wire/commands.h"

namespace quorvan {

namespace {

using Clock = std::chrono::steady_clock;

struct TextSlots {
  std::mutex mutex;
  char to_term[32][kTextSlotSize] = {};
  char from_term[32][kTextSlotSize] = {};
  // Counts every SendToTerm of a slot, so that a hand-over confirmed late
  // never empties a text posted after the one it carried.
  uint32_t to_term_version[32] = {};
  // Reports stored per slot since the library was loaded, and the count the
  // last ReadFromTermNew of the slot saw: a host that reads less often than
  // its terminal reports learns how many texts it missed.
  uint32_t from_term_reports[32] = {};
  uint32_t from_term_reports_seen[32] = {};
};

// Frames queued by anyone but the reader that took the answer now waiting for
// its reply. One frame, as TXBuffer was, but kept by the process rather than
// by one engine: a frame for which EscrevePorta said yes survives a restart
// (the watchdog's, or the clock library's around each of its exchanges) and
// goes out from the next engine.
struct HostFrames {
  std::mutex mutex;
  platform::EventPtr free_event = platform::make_event(true, true);  // set while empty
  std::array<uint8_t, wire::kFrameBufferSize> bytes{};
  size_t length = 0;
  std::atomic<bool> full{false};
};

HostFrames& Host() {
  static auto* host = new HostFrames;
  return *host;
}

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
    bool delivered = false;
    uint64_t exchange = 0;
    {
      std::lock_guard lock(e->rx_mutex);
      if (e->rx_fresh) {
        const wire::FrameView rx(e->RxBuffer);
        const size_t n = std::min<size_t>(rx.length(), kMaxDeliveredData);
        *address = rx.source();
        *command = rx.command();
        std::memcpy(data, rx.data().data(), n);
        *length = static_cast<uint16_t>(n);
        e->rx_fresh = false;
        delivered = true;
        exchange = e->rx_exchange;
      }
      // Taken now, or by another reader first, or the engine is stopping.
      e->RxReadyEvent->reset();
    }
    e->RxFreeEvent->set();
    if (delivered) {
      // Whoever took the answer owes its reply: its next frame is that reply.
      e->mark_taken(exchange);
      return 0;
    }
    if (e->LoopStopEvent->is_set()) return 1;
    if (wait_ms != platform::kInfinite && RemainingMs(deadline) == 0) return 1;
  }
}

QueueResult QueueFrame(int32_t address, const uint8_t* data, uint8_t command, int16_t length,
                       const QueueOptions& options) {
  if (length > kMaxWriteData) return QueueResult::Refused;
  if (length > 0 && data == nullptr) return QueueResult::Refused;
  auto e = EngineForThisThread();
  if (!e) return QueueResult::Busy;
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  const std::span<const uint8_t> payload(data, n);
  const uint16_t destination = static_cast<uint16_t>(address & 0xFFFF);
  const Clock::time_point deadline = DeadlineAfter(kTxFreeWaitMs);
  const std::thread::id me = std::this_thread::get_id();
  for (;;) {
    platform::EventPtr wait_on;
    {
      std::lock_guard lock(e->tx_mutex);
      const auto& x = e->exchange;
      if (x.id != 0 && x.taken && x.taker == me) {
        if (!e->tx_full) {
          const size_t size = wire::EncodeFrame(destination, command, payload, e->TXBuffer);
          if (size == 0) return QueueResult::Refused;
          e->TxLength = static_cast<int32_t>(size);
          e->tx_full = true;
          e->tx_text = options.text;
          e->TxFreeEvent->reset();
          e->TxRequestEvent->set();
          return QueueResult::Queued;
        }
        wait_on = e->TxFreeEvent;
      } else if (options.reply_only) {
        return QueueResult::Closed;
      }
    }
    if (!wait_on) {
      HostFrames& host = Host();
      std::lock_guard lock(host.mutex);
      if (!host.full) {
        const size_t size = wire::EncodeFrame(destination, command, payload, host.bytes);
        if (size == 0) return QueueResult::Refused;
        host.length = size;
        host.full = true;
        host.free_event->reset();
        return QueueResult::Queued;
      }
      wait_on = host.free_event;
    }
    const uint32_t left = RemainingMs(deadline);
    if (left == 0) return QueueResult::Busy;
    if (wait_on->wait(left) == platform::WaitResult::Failed) return QueueResult::Busy;
  }
}

int32_t EscrevePorta(int32_t address, const uint8_t* data, uint8_t command, int16_t length) {
  return QueueFrame(address, data, command, length, {}) == QueueResult::Queued ? 0 : 1;
}

bool WaitForEngineStop(uint32_t ms) {
  auto e = EngineForThisThread();
  if (!e) return true;
  return e->LoopStopEvent->wait(ms) != platform::WaitResult::Timeout;
}

bool HostFramePending() { return Host().full.load(std::memory_order_acquire); }

size_t PeekHostFrame(std::span<uint8_t> out) {
  HostFrames& host = Host();
  std::lock_guard lock(host.mutex);
  if (!host.full || host.length > out.size()) return 0;
  std::copy_n(host.bytes.begin(), host.length, out.begin());
  return host.length;
}

void HostFrameSent() {
  HostFrames& host = Host();
  std::lock_guard lock(host.mutex);
  host.full = false;
  host.length = 0;
  host.free_event->set();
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
            ++slots.to_term_version[index];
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
  uint32_t version = 0;
  const size_t length = PeekToTermText(index, out, &version);
  if (length > 0) ConfirmToTermText(index, version);
  return length;
}

size_t PeekToTermText(int index, char* out, uint32_t* version) {
  if (index < 0 || index >= 32 || out == nullptr) return 0;
  TextSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  const size_t length = std::strlen(slots.to_term[index]);
  std::memcpy(out, slots.to_term[index], length + 1);
  if (version != nullptr) *version = slots.to_term_version[index];
  return length;
}

void ConfirmToTermText(int index, uint32_t version) {
  if (index < 0 || index >= 32) return;
  TextSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  if (slots.to_term_version[index] == version) slots.to_term[index][0] = '\0';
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

uint64_t EngineInstance::open_exchange(uint16_t address, bool download) {
  std::lock_guard lock(tx_mutex);
  exchange = Exchange{++last_exchange, address, download, false, {}};
  tx_full = false;
  tx_text = {};
  TxRequestEvent->reset();
  TxFreeEvent->set();
  return exchange.id;
}

void EngineInstance::mark_taken(uint64_t id) {
  std::lock_guard lock(tx_mutex);
  if (id == 0 || exchange.id != id || exchange.taken) return;
  exchange.taken = true;
  exchange.taker = std::this_thread::get_id();
}

bool EngineInstance::finish_reply(bool sent, uint8_t sent_command) {
  TextHandOver text;
  bool open = false;
  {
    std::lock_guard lock(tx_mutex);
    text = std::exchange(tx_text, TextHandOver{});
    tx_full = false;
    open = sent && exchange.download && sent_command != wire::command::kEnd;
    if (!open) exchange = Exchange{};
    TxRequestEvent->reset();
    TxFreeEvent->set();
  }
  if (sent && text.index >= 0) ConfirmToTermText(text.index, text.version);
  return open;
}

void EngineInstance::close_exchange(bool mark_end_of_download) {
  std::lock_guard lock(tx_mutex);
  if (mark_end_of_download) TXBuffer[wire::kCommandOffset] = wire::command::kEnd;
  exchange = Exchange{};
  tx_full = false;
  tx_text = {};
  TxRequestEvent->reset();
  TxFreeEvent->set();
}

}  // namespace quorvan
