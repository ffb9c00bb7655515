// SPDX-License-Identifier: MIT
// The link thread's pass: visit, poll, receive, answer, transmit. It owns the
// port while the engine runs; it meets the host and the main loop only through
// the engine's exchange (exchange.h).
#include "quorvan/link_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "quorvan/diagnostics.h"
#include "quorvan/engine.h"
#include "quorvan/engine_block.h"
#include "quorvan/host_interface.h"
#include "platform/os/errors.h"
#include "platform/os/local_time.h"
#include "platform/os/log_file.h"
#include "wire/frame_layout.h"
#include "wire/line_errors.h"
#include "wire/trace.h"
#include "platform/serial/uart.h"
#include "quorvan/status.h"

namespace quorvan {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kAnswerEventMask = platform::EV_RXCHAR | platform::EV_BREAK | platform::EV_ERR;
// Rounds of skipped visits run without a pause while a poll lies within this
// many rounds (the block's countdowns are 20); beyond, each round rests.
constexpr int32_t kRoundsBeforeRest = 64;
constexpr uint32_t kRestMs = 1;
constexpr uint32_t kFirstPassDelayMs = 1;
// How long input that keeps coming ahead of a poll may hold it back: noise
// that never stops costs each poll this much, no more. The rest of a frame
// counts as still coming while its bytes come within a data time-out of
// each other, as the receiver takes them; a terminal that trickles its
// answer at 15 ms a byte is over within this.
constexpr uint32_t kStaleInputBoundMs = 300;

void Stage(const char* text) { Block().IOThreadStage.set(text); }

uint32_t LineTimeUs(const platform::SerialPort& port, size_t bytes) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{port.byte_time_us()} * bytes, 60'000'000));
}

class LinkThread {
 public:
  explicit LinkThread(std::shared_ptr<EngineInstance> engine)
      : engine_(std::move(engine)), port_(engine_->port), block_(Block()) {}

  void run() {
    port_->purge(platform::PURGE_TXABORT | platform::PURGE_RXABORT | platform::PURGE_TXCLEAR |
                 platform::PURGE_RXCLEAR);
    port_->set_dtr(true);
    port_->set_event_mask(platform::EV_TXEMPTY);
    // The first pass waits a moment for StartCom, which started this thread,
    // to finish and return: until then the engine does not count as running,
    // and its host has not yet seen the port it opened in its first state.
    // Without it the first poll (the skipped visits before it cost nothing)
    // would race the host's return.
    engine_->exchange.wait_link_stop(kFirstPassDelayMs);
    int skipped_in_round = 0;
    for (;;) {
      platform::suspension_point();
      FeedWatchdog();
      const int count = engine_->poll_count;
      int position = 0;
      if (count > 0) {
        position = engine_->PollPosition + 1;
        if (position >= count) position = 0;
        engine_->PollPosition = position;
      }
      if (engine_->exchange.host_frame_pending() && !Stopping()) {
        SendHostFrame();
        if (line_gone_) {
          RestUntilStopped();
          return;
        }
      }
      if (count == 0 || !Schedule().visit(position, block_.LowPollSkip)) {
        // A skip does no I/O and costs next to nothing, so rounds of them run
        // straight on to the poll their countdowns lead to. Only a round after
        // which no countdown brings a poll within reach would go on for ever
        // (no position to poll); that one rests, and a stop ends the rest.
        if (++skipped_in_round >= std::max(count, 1)) {
          skipped_in_round = 0;
          if (Stopping()) return;
          if (!PollWithinRounds(count, kRoundsBeforeRest)) engine_->exchange.wait_link_stop(kRestMs);
        }
        continue;
      }
      skipped_in_round = 0;
      if (block_.DcbReloadPending != 0) {
        port_->set_settings(engine_->SavedDcb);
        block_.DcbReloadPending = 0;
      }
      Stage(" dentro do laco principal.");
      if (Stopping()) return;
      Pass(position);
      if (line_gone_) {
        RestUntilStopped();
        return;
      }
    }
  }

 private:
  // A stale thread (left behind by EndCom) neither feeds the watchdog of the
  // next engine nor goes on past its own closed port.
  bool Stopping() const {
    return engine_->exchange.link_stopping() || !port_->is_open();
  }

  // True when some position of the list would be polled within `rounds`
  // further rounds of visits, by the countdowns as they stand.
  static bool PollWithinRounds(int count, int32_t rounds) {
    const int positions = std::min(count, kPositions);
    for (int p = 0; p < positions; ++p) {
      if (Schedule().priority_high(p) != 0 || Schedule().countdown(p) < rounds) return true;
    }
    return false;
  }

  void FeedWatchdog() {
    if (!engine_->exchange.link_stopping()) AdvanceWatchdogCount();
  }

  // A line that fails a write outright (a USB adapter unplugged, the far end
  // of a pty closed) does not come back on this descriptor. Passes over it
  // would go on feeding the watchdog, so the thread stops making progress
  // instead: the watchdog restarts the engine, and its start retries the
  // device by name until it is back.
  void RestUntilStopped() {
    while (!Stopping()) {
      platform::suspension_point();
      platform::sleep_ms(50);
    }
  }

  void Pass(int position) {
    address_ = engine_->PollList[position];
    engine_->exchange.withdraw_answer();
    // Whatever came before this poll cannot answer it: left there, a late
    // answer, a second copy or noise would be read as this poll's answer,
    // and each real answer after it one poll late, for good.
    const uint32_t listen_ms = std::exchange(answer_refused_, false) ? kHeaderTimeoutMs : 0;
    trace_.dropped(platform::drop_stale_input_until_quiet(*port_, wire::kDataTimeoutMs, kStaleInputBoundMs,
                                                          listen_ms));
    const Clock::time_point poll_gone = SendPoll();
    status::Polled(address_, position);

    const wire::ReceiveReport report = Receive(poll_gone);
    if (report.outcome != wire::ReceiveOutcome::NoHeader) status::Record(address_, status::Event::Answer);
    Schedule().record_outcome(position, report.outcome, block_.LowPollSkip, block_.HighHoldFactor);
    switch (report.outcome) {
      case wire::ReceiveOutcome::NoHeader:
        port_->set_rts(false);
        return;
      case wire::ReceiveOutcome::ShortHeader:
      case wire::ReceiveOutcome::NoEnd:
      case wire::ReceiveOutcome::NoChecksum:
      case wire::ReceiveOutcome::BadFrame:
        SendNack();
        return;
      case wire::ReceiveOutcome::Accepted:
        break;
    }
    const uint8_t command = wire::FrameView(staging_).command();
    if (command < command::kFirstAnswer || command > command::kLastAnswer ||
        report.data_stored > wire::kMaxAnswerData) {
      SendNack();
      return;
    }
    if (command == command::kNothing) return;

    Stage("enviando ACK");
    status::Record(address_, status::Event::Request);
    const bool download = command == command::kBlock || command == command::kSecondProgram;
    engine_->exchange.hand_on(download, std::span<const uint8_t>(staging_.data(), report.checksum_offset + 1));
    SendShortFrame(command::kAck);
    TransmitSteps(download);
  }

  // A frame someone other than a reply's owner queued goes out between
  // exchanges, where the line is the host's; it leaves its buffer only once
  // written, so a line that fails under it hands it to the next engine.
  void SendHostFrame() {
    const size_t length = engine_->exchange.peek_host_frame(outgoing_);
    if (length == 0) return;
    Stage("enviando TXBuffer");
    WriteAndDrain(std::span<const uint8_t>(outgoing_.data(), length));
    if (!line_gone_) engine_->exchange.host_frame_sent();
  }

  std::array<uint8_t, wire::kShortFrameSize> BuildShortFrame(uint8_t command) {
    constexpr size_t kTo = wire::kDestinationOffset, kCommand = wire::kCommandOffset,
                     kChecksum = wire::kShortFrameChecksumOffset;
    std::array<uint8_t, wire::kShortFrameSize> frame;
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = block_.ShortFrame[i];
    frame[kTo] = static_cast<uint8_t>(address_ >> 8);
    frame[kTo + 1] = static_cast<uint8_t>(address_ & 0xFF);
    frame[kCommand] = command;
    frame[kChecksum] = wire::FrameChecksum(frame.data(), static_cast<int>(kChecksum));
    block_.ShortFrame[kTo] = frame[kTo];
    block_.ShortFrame[kTo + 1] = frame[kTo + 1];
    block_.ShortFrame[kCommand] = frame[kCommand];
    block_.ShortFrame[kChecksum] = frame[kChecksum];
    return frame;
  }

  void WriteAndDrain(std::span<const uint8_t> bytes) {
    const int rc = port_->write(bytes);
    trace_.sent(bytes);
    if (port_->takes_echo()) trace_.echoed(bytes, port_->last_echo());
    if (rc != 0 && rc != platform::kErrTimedOut) line_gone_ = true;
    port_->wait_tx_empty(LineTimeUs(*port_, bytes.size()) / 100 + 1000);
    port_->take_events();
  }

  // Sends the poll and turns the line round for the answer. With modem lines:
  // one sleep until the port expects its transmitter empty, then the register
  // decides (re-read a character time apart, within a bound, should it lag;
  // it reports the driver's queue as well, so no separate drain is waited
  // for), then RTS. Without them (a pseudo-terminal) RTS turns no line round
  // and there is no register to ask: RTS is still set, in its order, and the
  // time the poll still takes on the line is returned, to be waited out
  // within the answer's first read (see Receive).
  Clock::time_point SendPoll() {
    const auto frame = BuildShortFrame(command::kPoll);
    const int rc = port_->write(frame);
    trace_.sent(frame);
    if (rc != 0 && rc != platform::kErrTimedOut) line_gone_ = true;
    const auto left = std::chrono::microseconds(std::min<uint32_t>(port_->transmit_remaining_us(), 1'000'000));
    const Clock::time_point empty_at = Clock::now() + left;
    if (port_->takes_echo()) trace_.echoed(frame, port_->last_echo());
    // A driver in RS-485 mode drops RTS on the poll's last stop bit itself.
    if (port_->turns_line_round()) return empty_at;
    if (!port_->drives_modem_lines()) {
      port_->set_rts(true);
      return empty_at;
    }
    const auto bound = std::chrono::microseconds(uint64_t{LineTimeUs(*port_, frame.size())} * 10) +
                       std::chrono::milliseconds(20);
    const Clock::time_point give_up = Clock::now() + bound;
    if (left.count() > 0) platform::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(empty_at - Clock::now()));
    const auto recheck = std::chrono::microseconds(std::max<uint32_t>(port_->byte_time_us(), 50));
    platform::AwaitTransmitterEmpty(engine_->UartBase, give_up, recheck);
    port_->set_rts(true);
    return Clock::time_point{};
  }

  void SendShortFrame(uint8_t command) {
    const auto frame = BuildShortFrame(command);
    WriteAndDrain(frame);
  }

  void SendNack() {
    // What was refused may have been another's frame, with the real answer
    // still coming behind it: the next poll listens for it first.
    answer_refused_ = true;
    Stage("enviando NACK");
    status::Record(address_, status::Event::Nack);
    port_->set_rts(false);
    SendShortFrame(command::kNack);
    port_->set_rts(false);
  }

  // poll_gone: when the poll will have left the line, on a port that did not
  // wait for it. The first read then waits for the answer and the poll's rest
  // in one: its time-out runs from that moment on, and a byte that comes
  // sooner is held back until then, so an answer is taken no earlier than a
  // real line could have brought it.
  wire::ReceiveReport Receive(Clock::time_point poll_gone) {
    const wire::ReadByte read = [this, &poll_gone](uint8_t& byte, uint32_t timeout_ms, wire::ReceiveStage stage) {
      if (stage != wire::ReceiveStage::Header) port_->set_event_mask(kAnswerEventMask);
      bool came;
      if (poll_gone != Clock::time_point{}) {
        const auto now = Clock::now();
        const auto rest = now < poll_gone ? std::chrono::ceil<std::chrono::milliseconds>(poll_gone - now)
                                          : std::chrono::milliseconds(0);
        // No answer is whole before the poll's rest and a short frame have
        // been on the line: a port that can sleeps through both and then
        // takes what came in one read, rather than waking for the first byte
        // and sleeping again for the poll's rest below.
        const uint64_t byte_us = std::max<uint32_t>(port_->byte_time_us(), 1);
        const uint64_t rest_us = now < poll_gone
            ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(poll_gone - now).count())
            : 0;
        port_->expect_bytes(static_cast<size_t>(rest_us / byte_us) + wire::kShortFrameSize);
        came = port_->read_byte(byte, timeout_ms + static_cast<uint32_t>(rest.count()));
        if (came && Clock::now() < poll_gone)
          platform::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(poll_gone - Clock::now()));
        poll_gone = Clock::time_point{};
      } else {
        came = port_->read_byte(byte, timeout_ms);
      }
      const uint32_t errors = port_->take_errors();
      if (errors != 0) LogCommError(errors, address_);
      return came;
    };
    const wire::StageHook hook = [this](wire::ReceiveStage stage) {
      switch (stage) {
        case wire::ReceiveStage::Header:
          Stage("na leitura do header 1");
          port_->set_event_mask(kAnswerEventMask);
          break;
        case wire::ReceiveStage::Realign:
          Stage("na analise do header 1");
          break;
        case wire::ReceiveStage::HeaderCompletion:
          Stage("na leitura do header 2");
          break;
        case wire::ReceiveStage::Data:
          Stage("na leitura da area de dados");
          break;
        case wire::ReceiveStage::Checksum:
          Stage("leitura do checksum");
          break;
        case wire::ReceiveStage::ChecksumDone:
          port_->set_rts(false);
          break;
        case wire::ReceiveStage::Checks:
          Stage("na analise do frame recebido");
          break;
      }
    };
    const wire::ExpectHook expect = [this](size_t reads) { port_->expect_bytes(reads); };
    const wire::ReceiveReport report = wire::ReceiveFrame(address_, kHeaderTimeoutMs, read, staging_, hook, expect,
                                                            wire::OwnFrames::PassOver, port_->byte_time_us());
    port_->expect_bytes(0);
    trace_.received(staging_, report);
    return report;
  }

  void TransmitSteps(bool download) {
    using Awaited = Exchange::Awaited;
    Exchange& exchange = engine_->exchange;
    Stage("enviando TXBuffer");
    for (;;) {
      if (line_gone_) {
        exchange.abandon();
        return;
      }
      size_t length = 0;
      switch (exchange.await_reply(Clock::now() + std::chrono::milliseconds(kTransmitWaitMs), outgoing_, length)) {
        case Awaited::Stopped:
          exchange.abandon();
          return;
        case Awaited::TimedOut:
          exchange.timed_out();
          return;
        case Awaited::Frame:
          break;
      }
      // A stop ends a transfer at a block boundary: no further block and no
      // end frame, so the terminal never takes a cut program for a whole one.
      if (download && Stopping()) {
        exchange.abandon();
        return;
      }
      const uint8_t sent_command = wire::FrameView(std::span(outgoing_).first(length)).command();
      WriteAndDrain(std::span<const uint8_t>(outgoing_.data(), length));
      FeedWatchdog();
      TextHandOver carried;
      const bool open = exchange.reply_sent(!line_gone_, sent_command, carried);
      if (carried.index >= 0) ConfirmToTermText(carried.index, carried.version);
      if (!open) {
        if (!line_gone_) status::Record(address_, status::Event::Served);
        return;
      }
    }
  }

  std::shared_ptr<EngineInstance> engine_;
  platform::SerialPortPtr port_;
  EngineBlock& block_;
  uint16_t address_ = 0;
  bool line_gone_ = false;
  bool answer_refused_ = false;
  wire::FrameTrace trace_{"QUORVAN_TRACE"};
  std::array<uint8_t, wire::kFrameBufferSize> staging_{};
  std::array<uint8_t, wire::kFrameBufferSize> outgoing_{};
};

}  // namespace

int32_t AdvanceWatchdogCount() {
  std::atomic<int32_t>& count = WatchdogCount();
  int32_t old = count.load();
  int32_t next;
  do {
    next = old > kWatchdogWrapAbove ? 0 : old + 1;
  } while (!count.compare_exchange_weak(old, next));
  return next;
}

uint32_t IOThread(std::shared_ptr<EngineInstance> engine) {
  GuardFaults([] { return "IOThread " + Block().IOThreadStage.get(); },
          [&] {
            // Two 4 KiB buffers would not fit the engine's small stack.
            auto thread = std::make_unique<LinkThread>(std::move(engine));
            thread->run();
          });
  return 0;
}

void LogCommError(uint32_t error_mask, uint16_t polled_address) {
  EngineBlock& b = Block();
  b.DcbReloadPending = 1;
  const std::string kept = b.IOThreadStage.get();
  auto stage = [&](const char* step) { b.IOThreadStage.set((kept + step).c_str()); };

  stage(", em grava erro.");
  const platform::LocalTime now = platform::local_now();
  const std::string when = platform::asctime_text(now);
  stage(", em grava erro p1.");
  wire::LineErrorRecord record;
  stage(", em grava erro p2.");
  // The first line ends in the time text's line feed, with a spare byte
  // behind it for PutLF; the code line follows once that line is whole.
  record.add_format("Terminal: %05u - %s", static_cast<unsigned>(polled_address), when.c_str());
  record.edit(PutLF);
  record.add_format("Codigo: %lu\r\n", static_cast<unsigned long>(error_mask));
  stage(", em grava erro p3.");
  b.LastCommError = 1;
  stage(", em grava erro p4.");
  // The stage texts before the flags the system names, by flag.
  static constexpr std::array<const char*, wire::kLineErrorFlags.size()> kStageBefore{
      ", em grava erro p21.", ", em grava erro p5.", ", em grava erro p6.", nullptr, nullptr};
  for (size_t i = 0; i < wire::kLineErrorFlags.size(); ++i) {
    if (kStageBefore[i] != nullptr) stage(kStageBefore[i]);
    if ((error_mask & wire::kLineErrorFlags[i].bit) == 0) continue;
    if (i == 0) stage(", em grava erro p22.");
    record.add(wire::kLineErrorFlags[i].name);
    record.add("\r\n");
  }
  stage(", em grava erro p7.");
  // A log that cannot be written loses the record; the error is flagged all the same.
  record.append();
  b.IOThreadStage.set(kept.c_str());
}

}  // namespace quorvan
