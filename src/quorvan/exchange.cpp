// SPDX-License-Identifier: MIT
// The hand-off between the link thread and the readers.
#include "quorvan/exchange.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire/commands.h"
#include "wire/frame_layout.h"

namespace quorvan {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t RemainingMs(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return platform::kInfinite;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<uint32_t>(std::min<int64_t>(left.count(), platform::kInfinite - 1)) : 0;
}

Clock::time_point DeadlineAfter(uint32_t ms) {
  if (ms == platform::kInfinite) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(ms);
}

uint64_t NextExchangeId() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

HostFrameBuffer::HostFrameBuffer() : free_event_(platform::make_event(true, true)) {}

HostFrameBuffer& HostFrameBuffer::process() {
  // Never destroyed: an engine thread left behind by EndCom may still reach it
  // while the process runs its static destructors.
  static auto* buffer = new HostFrameBuffer;
  return *buffer;
}

QueueResult HostFrameBuffer::store(uint16_t destination, uint8_t command, std::span<const uint8_t> payload,
                                   platform::EventPtr& wait_on) {
  std::lock_guard lock(mutex_);
  if (full_) {
    wait_on = free_event_;
    return QueueResult::Busy;
  }
  const size_t size = wire::EncodeFrame(destination, command, payload, bytes_);
  if (size == 0) return QueueResult::Refused;
  length_ = size;
  full_ = true;
  free_event_->reset();
  return QueueResult::Queued;
}

size_t HostFrameBuffer::peek(std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (!full_ || length_ > out.size()) return 0;
  std::copy_n(bytes_.begin(), length_, out.begin());
  return length_;
}

void HostFrameBuffer::sent() {
  std::lock_guard lock(mutex_);
  full_ = false;
  length_ = 0;
  free_event_->set();
}

Exchange::Exchange(HostFrameBuffer& host_frames)
    : host_frames_(host_frames),
      RxReadyEvent(platform::make_event(true, false)),
      TxRequestEvent(platform::make_event(true, false)),
      IoStopEvent(platform::make_event(true, false)),
      LoopStopEvent(platform::make_event(true, false)),
      TxFreeEvent(platform::make_event(true, true)),
      RxFreeEvent(platform::make_event(true, true)) {}

// --- the link thread's side ---------------------------------------------------

uint64_t Exchange::hand_on(bool download, std::span<const uint8_t> frame) {
  uint64_t id = 0;
  {
    std::lock_guard lock(tx_mutex_);
    open_ = Open{NextExchangeId(), download, false, false};
    id = open_.id;
    tx_full_ = false;
    tx_text_ = {};
    TxRequestEvent->reset();
    TxFreeEvent->set();
  }
  std::lock_guard lock(rx_mutex_);
  const size_t n = std::min(frame.size(), RxBuffer.size());
  std::copy_n(frame.begin(), n, RxBuffer.begin());
  rx_fresh_ = true;
  rx_exchange_ = id;
  RxReadyEvent->set();
  return id;
}

void Exchange::withdraw_answer() {
  std::lock_guard lock(rx_mutex_);
  rx_fresh_ = false;
  RxReadyEvent->reset();
}

// EndCom stops the link before the readers, and stop_link sets TxRequestEvent
// so that a download's wait ends at once; for a single reply the wake is
// cleared again under the lock, and the wait goes on only while a reader of
// the driver's own may still bring it. A host taking the answer during a stop
// wakes the wait once more (see take_answer). Nothing else sets the event
// without filling TXBuffer, so the wait never spins.
Exchange::Awaited Exchange::await_reply(Clock::time_point deadline, std::span<uint8_t> out, size_t& length) {
  for (;;) {
    const bool stopping = link_stopping();
    {
      std::lock_guard lock(tx_mutex_);
      if (tx_full_) {
        length = std::min({static_cast<size_t>(std::clamp<int32_t>(TxLength, 0, wire::kFrameBufferSize)),
                           out.size()});
        std::copy_n(TXBuffer.begin(), length, out.begin());
        return Awaited::Frame;
      }
      if (stopping && (open_.download || open_.taken_by_host)) return Awaited::Stopped;
      if (stopping) TxRequestEvent->reset();
    }
    const uint32_t left = RemainingMs(deadline);
    if (left == 0) return Awaited::TimedOut;
    TxRequestEvent->wait(left);
  }
}

bool Exchange::reply_sent(bool written, uint8_t sent_command, TextHandOver& carried) {
  std::lock_guard lock(tx_mutex_);
  carried = written ? std::exchange(tx_text_, TextHandOver{}) : TextHandOver{};
  tx_text_ = {};
  tx_full_ = false;
  const bool open = written && open_.download && sent_command != wire::command::kEnd;
  if (!open) open_ = Open{};
  TxRequestEvent->reset();
  TxFreeEvent->set();
  return open;
}

void Exchange::close_locked() {
  open_ = Open{};
  tx_full_ = false;
  tx_text_ = {};
  TxRequestEvent->reset();
  TxFreeEvent->set();
}

void Exchange::timed_out() {
  std::lock_guard lock(tx_mutex_);
  TXBuffer[wire::kCommandOffset] = wire::command::kEnd;
  close_locked();
}

void Exchange::abandon() {
  std::lock_guard lock(tx_mutex_);
  close_locked();
}

uint8_t Exchange::reply_buffer_command() {
  std::lock_guard lock(tx_mutex_);
  return TXBuffer[wire::kCommandOffset];
}

// --- the readers' side ----------------------------------------------------------

bool Exchange::take_answer(uint32_t wait_ms, Taker taker, TakenAnswer& answer, std::span<uint8_t> out,
                           ReplyTicket& ticket) {
  const Clock::time_point deadline = DeadlineAfter(wait_ms);
  for (;;) {
    if (RxReadyEvent->wait(RemainingMs(deadline)) != platform::WaitResult::Signalled) return false;
    RxFreeEvent->reset();
    uint64_t taken = 0;
    {
      std::lock_guard lock(rx_mutex_);
      if (rx_fresh_) {
        const wire::FrameView rx(RxBuffer);
        const size_t n = std::min<size_t>(rx.length(), out.size());
        answer.source = rx.source();
        answer.command = rx.command();
        answer.length = static_cast<uint16_t>(n);
        std::memcpy(out.data(), rx.data().data(), n);
        rx_fresh_ = false;
        taken = rx_exchange_;
      }
      // Taken now, or by another reader first, or the readers are stopping.
      RxReadyEvent->reset();
    }
    RxFreeEvent->set();
    if (taken != 0) {
      ticket.id = taken;
      std::lock_guard lock(tx_mutex_);
      if (open_.id == taken && !open_.taken) {
        open_.taken = true;
        open_.taken_by_host = taker == Taker::Host;
        // A link thread told to stop meanwhile waits for no host's reply.
        if (open_.taken_by_host && link_stopping()) TxRequestEvent->set();
      }
      return true;
    }
    if (readers_stopping()) return false;
    if (RemainingMs(deadline) == 0) return false;
  }
}

QueueResult Exchange::queue(ReplyTicket ticket, uint16_t destination, uint8_t command,
                            std::span<const uint8_t> payload, const QueueOptions& options, uint32_t wait_ms) {
  const Clock::time_point deadline = DeadlineAfter(wait_ms);
  for (;;) {
    platform::EventPtr wait_on;
    {
      std::lock_guard lock(tx_mutex_);
      if (open_.id != 0 && open_.taken && ticket.id == open_.id) {
        if (!tx_full_) {
          const size_t size = wire::EncodeFrame(destination, command, payload, TXBuffer);
          if (size == 0) return QueueResult::Refused;
          TxLength = static_cast<int32_t>(size);
          tx_full_ = true;
          tx_text_ = options.text;
          TxFreeEvent->reset();
          TxRequestEvent->set();
          return QueueResult::Queued;
        }
        wait_on = TxFreeEvent;
      } else if (options.reply_only) {
        return QueueResult::Closed;
      }
    }
    if (!wait_on) {
      const QueueResult stored = host_frames_.store(destination, command, payload, wait_on);
      if (stored != QueueResult::Busy) return stored;
    }
    const uint32_t left = RemainingMs(deadline);
    if (left == 0) return QueueResult::Busy;
    if (wait_on->wait(left) == platform::WaitResult::Failed) return QueueResult::Busy;
  }
}

// --- lifecycle ---------------------------------------------------------------

void Exchange::stop_link() {
  IoStopEvent->set();
  TxRequestEvent->set();
}

void Exchange::stop_readers() {
  LoopStopEvent->set();
  // With the link thread gone no answer can come: a reader waiting for one
  // would otherwise see its stop only when its wait runs out.
  RxReadyEvent->set();
}

bool Exchange::link_stopping() const { return IoStopEvent->is_set() || IoStopEvent->closed(); }

bool Exchange::readers_stopping() const { return LoopStopEvent->is_set() || LoopStopEvent->closed(); }

bool Exchange::wait_link_stop(uint32_t ms) const {
  return IoStopEvent->wait(ms) != platform::WaitResult::Timeout;
}

bool Exchange::wait_readers_stop(uint32_t ms) const {
  return LoopStopEvent->wait(ms) != platform::WaitResult::Timeout;
}

void Exchange::close_events() {
  for (const auto& event : {TxRequestEvent, RxReadyEvent, TxFreeEvent, RxFreeEvent, IoStopEvent, LoopStopEvent}) {
    // false: already closed by a stop that came first; either way it is.
    (void)event->close();
  }
}

}  // namespace quorvan
