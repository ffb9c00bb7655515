// SPDX-License-Identifier: MIT
// The hand-off between the link thread and the readers of its answers (the
// service thread, a download, the host): one answer at a time handed on to
// one reader, the reply that reader owes, and the frames anyone else queues.
//
// Rules it keeps:
// - Each answer goes to one reader only; the copy is made under a short lock
//   that the link thread also takes to store the next answer, so no copy is
//   ever torn.
// - Taking an answer opens nothing new: the link thread opened the exchange
//   when it handed the answer on, and the reader gets a ticket for it. Only a
//   frame queued with that ticket while the exchange is open is its reply;
//   every other frame goes to the process's host frame buffer, which the link
//   thread empties between exchanges, never inside one.
// - A stop ends the link thread's wait for a download's next block at once.
//   A single reply is still awaited while one of the driver's own readers
//   holds the exchange (it is on its way with the reply), never for a host's:
//   a host that took an answer and left it unanswered holds no stop up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/os/event.h"
#include "wire/frame.h"

namespace quorvan {

// The exchange whose answer a reader took (0: none). Exchange ids are unique
// within the process, so a ticket kept across an engine's restart never
// matches the next engine's exchange. Plain data on purpose: a host thread's
// ticket is a thread_local, and one with a destructor would keep the DLL
// loaded for as long as that thread lives.
struct ReplyTicket {
  uint64_t id = 0;
};

// Who takes an answer: the driver's own readers answer at once, a host may
// never answer.
enum class Taker { Driver, Host };

// A message request's text leaves its slot only once the reply carrying it
// is on the line.
struct TextHandOver {
  int index = -1;
  uint32_t version = 0;
};

// A queue attempt's outcome.
enum class QueueResult {
  Queued,
  Busy,     // no room within the wait, or no engine
  Refused,  // bad arguments: nothing waited for
  Closed,   // reply_only, and the caller owes no reply (any more)
};
struct QueueOptions {
  // Only as the reply of the exchange whose frame the caller took: a
  // download's blocks never go out on their own once their transfer ended.
  bool reply_only = false;
  // The message request's text this frame carries; it leaves its slot once
  // the frame is on the line.
  TextHandOver text;
};

// The answer a reader took, apart from its data.
struct TakenAnswer {
  uint16_t source = 0;
  uint8_t command = 0;
  uint16_t length = 0;
};

// One frame queued outside an exchange. Kept by the process rather than by
// one engine: a frame for which EscrevePorta said yes survives a restart (the
// watchdog's, or the clock library's around each of its exchanges) and goes
// out from the next engine.
class HostFrameBuffer {
 public:
  HostFrameBuffer();
  // The process's own buffer.
  static HostFrameBuffer& process();

  // Encodes the frame into the buffer when it is free: Queued or Refused;
  // Busy when it holds a frame, and `wait_on` is then the event set once it
  // is free again.
  QueueResult store(uint16_t destination, uint8_t command, std::span<const uint8_t> payload,
                    platform::EventPtr& wait_on);
  bool pending() const { return full_.load(std::memory_order_acquire); }
  // A copy of the waiting frame (0 when none or out is too small); it stays
  // queued until sent() says it is on the line.
  size_t peek(std::span<uint8_t> out);
  void sent();

 private:
  std::mutex mutex_;
  platform::EventPtr free_event_;  // set while empty
  std::array<uint8_t, wire::kFrameBufferSize> bytes_{};
  size_t length_ = 0;
  std::atomic<bool> full_{false};
};

class Exchange {
 public:
  explicit Exchange(HostFrameBuffer& host_frames = HostFrameBuffer::process());
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // --- the link thread's side ---------------------------------------------

  // Opens a new exchange for a sound answer and hands its frame on to the
  // next reader; returns the exchange's id.
  uint64_t hand_on(bool download, std::span<const uint8_t> frame);
  // Before the next poll: an answer nobody took is nobody's any more.
  void withdraw_answer();

  enum class Awaited { Frame, Stopped, TimedOut };
  // Waits until `deadline` for the reply of the open exchange and copies it
  // into out (length set) when it came.
  Awaited await_reply(std::chrono::steady_clock::time_point deadline, std::span<uint8_t> out,
                      size_t& length);
  // After the reply went out (written true) or could not (the line failed):
  // frees the reply buffer and closes the exchange unless a download goes on.
  // True when it is still open. `carried` is the text hand-over the written
  // reply carried (index -1: none), for the caller to confirm.
  bool reply_sent(bool written, uint8_t sent_command, TextHandOver& carried);
  // The reply did not come in time: the exchange closes, and the reply
  // buffer's command byte says the transfer ended.
  void timed_out();
  // The exchange closes without a frame (a stop, a line gone).
  void abandon();

  bool host_frame_pending() const { return host_frames_.pending(); }
  size_t peek_host_frame(std::span<uint8_t> out) { return host_frames_.peek(out); }
  void host_frame_sent() { host_frames_.sent(); }

  // --- the readers' side -------------------------------------------------

  // Waits up to wait_ms (platform::kInfinite: no bound) for an answer nobody
  // took yet and copies it out (at most out.size() data bytes); the ticket
  // then names its exchange. False when none came in time or the readers are
  // told to stop.
  bool take_answer(uint32_t wait_ms, Taker taker, TakenAnswer& answer, std::span<uint8_t> out,
                   ReplyTicket& ticket);
  // Queues a frame: as the reply when the ticket names the open exchange,
  // otherwise into the host frame buffer (unless options.reply_only). Waits
  // up to wait_ms for room.
  QueueResult queue(ReplyTicket ticket, uint16_t destination, uint8_t command,
                    std::span<const uint8_t> payload, const QueueOptions& options, uint32_t wait_ms);

  // --- lifecycle ---------------------------------------------------------

  // Tells the link thread to stop, and ends a wait for a download's block.
  void stop_link();
  // Tells the readers to stop, and ends a wait for an answer in progress.
  void stop_readers();
  bool link_stopping() const;
  bool readers_stopping() const;
  // Wait up to ms for the stop of the link thread or of the readers; true
  // when it came (or the event is gone).
  bool wait_link_stop(uint32_t ms) const;
  bool wait_readers_stop(uint32_t ms) const;
  // Once no thread of the engine runs any more.
  void close_events();

  // What the reply buffer's command byte holds: the end command once a
  // transfer's wait ran out. Nothing of the driver reads it back; tests do.
  uint8_t reply_buffer_command();

 private:
  struct Open {
    uint64_t id = 0;  // 0: none open
    bool download = false;
    bool taken = false;
    bool taken_by_host = false;
  };
  void close_locked();

  HostFrameBuffer& host_frames_;

  // The system's six events. TxRequestEvent only wakes the link thread
  // (tx_full_ says a reply waits); TxFreeEvent is set while the reply buffer
  // is free.
  platform::EventPtr RxReadyEvent, TxRequestEvent, IoStopEvent, LoopStopEvent, TxFreeEvent;
  // Set while no reader is copying RxBuffer. Nothing waits on it: a link
  // thread that stored the next answer only into a free buffer would; ours
  // stores under rx_mutex_ instead.
  platform::EventPtr RxFreeEvent;

  // RxBuffer: the last sound answer, stored whole; rx_fresh_ says it has not
  // been taken yet, rx_exchange_ which exchange it belongs to.
  std::mutex rx_mutex_;
  std::array<uint8_t, wire::kFrameBufferSize> RxBuffer{};
  bool rx_fresh_ = false;
  uint64_t rx_exchange_ = 0;

  // TXBuffer and TxLength: the reply of the open exchange.
  std::mutex tx_mutex_;
  std::array<uint8_t, wire::kFrameBufferSize> TXBuffer{};
  int32_t TxLength = 0;
  bool tx_full_ = false;
  TextHandOver tx_text_;
  Open open_;
};

}  // namespace quorvan
