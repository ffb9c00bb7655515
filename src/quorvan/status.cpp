#include "status.h"

#include <array>
#include <atomic>
#include <chrono>

#include "config.h"
#include "engine.h"
#include "poll_schedule.h"

namespace quorvan::status {
namespace {

// One entry per address the link thread has met; 32 addresses at most are
// polled, but a restart with another configuration may bring new ones, so
// there is room for two full networks before addresses go uncounted.
constexpr size_t kEntries = 64;
constexpr uint32_t kNever = 0xFFFFFFFFu;

struct Entry {
  std::atomic<uint32_t> address{0};  // 0: free; claimed once, never released
  std::atomic<int32_t> position{-1};
  std::atomic<uint32_t> polls{0}, answers{0}, nacks{0}, requests{0}, served{0};
  std::atomic<int64_t> last_answer_ms{-1};  // monotonic milliseconds
  std::atomic<uint32_t> blocks_sent{0}, blocks_total{0};
  std::atomic<uint8_t> download_state{0};  // QUORVAN_DOWNLOAD_*
};

std::array<Entry, kEntries>& Entries() {
  static std::array<Entry, kEntries> entries;
  return entries;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Entry* Find(uint16_t address, bool claim) {
  if (address == 0) return nullptr;
  for (Entry& e : Entries()) {
    uint32_t held = e.address.load(std::memory_order_acquire);
    if (held == address) return &e;
    if (held == 0) {
      if (!claim) return nullptr;
      // Entries fill from the front and are never freed, so the first free
      // one ends the search; a racing claimer of the same address wins it.
      if (e.address.compare_exchange_strong(held, address, std::memory_order_acq_rel)) return &e;
      if (held == address) return &e;
    }
  }
  return nullptr;
}

}  // namespace

void Polled(uint16_t address, int position) {
  if (Entry* e = Find(address, true)) {
    e->position.store(position, std::memory_order_relaxed);
    e->polls.fetch_add(1, std::memory_order_relaxed);
  }
}

void Record(uint16_t address, Event event) {
  Entry* e = Find(address, true);
  if (e == nullptr) return;
  switch (event) {
    case Event::Answer:
      e->answers.fetch_add(1, std::memory_order_relaxed);
      e->last_answer_ms.store(NowMs(), std::memory_order_relaxed);
      break;
    case Event::Nack: e->nacks.fetch_add(1, std::memory_order_relaxed); break;
    case Event::Request: e->requests.fetch_add(1, std::memory_order_relaxed); break;
    case Event::Served: e->served.fetch_add(1, std::memory_order_relaxed); break;
  }
}

void DownloadProgress(uint16_t address, uint32_t sent, uint32_t total, bool finished) {
  Entry* e = Find(address, true);
  if (e == nullptr) return;
  e->blocks_total.store(total, std::memory_order_relaxed);
  e->blocks_sent.store(sent, std::memory_order_relaxed);
  e->download_state.store(finished ? QUORVAN_DOWNLOAD_DONE : QUORVAN_DOWNLOAD_RUNNING,
                          std::memory_order_relaxed);
}

int32_t GetTerminalStatus(uint16_t index, QuorvanTerminalStatus* out) {
  if (out == nullptr || index >= kSlots) return 1;
  *out = QuorvanTerminalStatus{};
  out->address = CurrentConfig().address(index);
  out->ms_since_answer = kNever;
  const Entry* e = Find(out->address, false);
  if (e == nullptr) return 0;
  const int32_t position = e->position.load(std::memory_order_relaxed);
  const std::shared_ptr<EngineInstance> engine = CurrentEngine();
  out->polled = engine != nullptr && position >= 0 ? 1 : 0;
  out->fast = out->polled && Schedule().priority_high(position) != 0 ? 1 : 0;
  out->polls = e->polls.load(std::memory_order_relaxed);
  out->answers = e->answers.load(std::memory_order_relaxed);
  out->nacks = e->nacks.load(std::memory_order_relaxed);
  out->requests = e->requests.load(std::memory_order_relaxed);
  out->served = e->served.load(std::memory_order_relaxed);
  if (const int64_t last = e->last_answer_ms.load(std::memory_order_relaxed); last >= 0) {
    const int64_t ago = NowMs() - last;
    out->ms_since_answer = ago >= static_cast<int64_t>(kNever) ? kNever - 1 : static_cast<uint32_t>(ago);
  }
  out->download_state = e->download_state.load(std::memory_order_relaxed);
  out->download_blocks_sent = e->blocks_sent.load(std::memory_order_relaxed);
  out->download_blocks_total = e->blocks_total.load(std::memory_order_relaxed);
  return 0;
}

}  // namespace quorvan::status
