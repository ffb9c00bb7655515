// SPDX-License-Identifier: MIT
#include "quorvan/status.h"

#include <array>
#include <atomic>
#include <chrono>


namespace quorvan::status {
namespace {

// One entry per address the link thread has met; 32 addresses at most are
// polled, but a restart with another configuration may bring new ones, so
// there is room for two full networks before addresses go uncounted.
constexpr size_t kEntries = 64;

struct Entry {
  std::atomic<uint32_t> address{0};  // 0: free; claimed once, never released
  std::atomic<int32_t> position{-1};
  std::atomic<uint32_t> polls{0}, answers{0}, nacks{0}, requests{0}, served{0};
  std::atomic<int64_t> last_answer_ms{-1};  // monotonic milliseconds
  std::atomic<uint32_t> blocks_sent{0}, blocks_total{0};
  std::atomic<Download> download{Download::None};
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
  e->download.store(finished ? Download::Done : Download::Running, std::memory_order_relaxed);
}

bool Read(uint16_t address, Snapshot& out) {
  const Entry* e = Find(address, false);
  if (e == nullptr) return false;
  out.position = e->position.load(std::memory_order_relaxed);
  out.polls = e->polls.load(std::memory_order_relaxed);
  out.answers = e->answers.load(std::memory_order_relaxed);
  out.nacks = e->nacks.load(std::memory_order_relaxed);
  out.requests = e->requests.load(std::memory_order_relaxed);
  out.served = e->served.load(std::memory_order_relaxed);
  const int64_t last = e->last_answer_ms.load(std::memory_order_relaxed);
  out.ms_since_answer = last < 0 ? -1 : NowMs() - last;
  out.blocks_sent = e->blocks_sent.load(std::memory_order_relaxed);
  out.blocks_total = e->blocks_total.load(std::memory_order_relaxed);
  out.download = e->download.load(std::memory_order_relaxed);
  return true;
}

}  // namespace quorvan::status
