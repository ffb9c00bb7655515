// SPDX-License-Identifier: MIT
// The hand-off between the link thread and the readers, on its own: each side
// is played by the test in turn, on one thread, through the unit's interface.
#include "quorvan/exchange.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

#include "tests/support/golden_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using quorvan::Exchange;
using quorvan::QueueOptions;
using quorvan::QueueResult;
using quorvan::ReplyTicket;
using quorvan::Taker;

// The answer 14 of terminal 5 carrying two data bytes, "AB".
const Bytes kRequest14WithData = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x0E, 0x00, 0x02,
                                  0x41, 0x42, 0x10, 0x03, 0x41};

// Holds one Exchange and lets a test play both sides: HandOn() and Reply() stand for the link
// thread, Take() and Queue() for a reader. The usual order is HandOn, Take, Queue, Reply and then
// reply_sent(), because Reply() fetches the frame without reporting how its write went.
class ExchangeTest : public ::testing::Test {
 protected:
  // The id returned is the one the taker's ticket carries afterwards.
  uint64_t HandOn(const Bytes& frame, bool download = false) { return exchange_.hand_on(download, frame); }

  // Takes the waiting answer without waiting; its ticket goes to ticket_.
  bool Take(Taker taker = Taker::Driver) {
    quorvan::TakenAnswer answer;
    return exchange_.take_answer(0, taker, answer, data_, ticket_);
  }

  // The frame goes to 5, the terminal the golden requests come from, and carries no data, so
  // command 0x0E has to give exactly kReply14To5.
  QueueResult Queue(ReplyTicket ticket, uint8_t command, const QueueOptions& options = {}) {
    return exchange_.queue(ticket, 5, command, {}, options, 0);
  }

  // What the link thread would send now; empty when no reply waits.
  Bytes Reply() {
    std::array<uint8_t, wire::kFrameBufferSize> out{};
    size_t length = 0;
    // The deadline is already due, so a missing reply ends the call at once; TimedOut and Stopped
    // both come back as an empty vector.
    if (exchange_.await_reply(Clock::now(), out, length) != Exchange::Awaited::Frame) return {};
    return Bytes(out.begin(), out.begin() + static_cast<long>(length));
  }

  // Peeking leaves the frame in place: the buffer goes on answering Busy until host_frame_sent()
  // is called.
  Bytes HostFrame() {
    std::array<uint8_t, wire::kFrameBufferSize> out{};
    return Bytes(out.begin(), out.begin() + static_cast<long>(exchange_.peek_host_frame(out)));
  }

  // With reply_only set, a frame that cannot be the open exchange's reply is refused as Closed
  // instead of going to the host's buffer.
  static QueueOptions ReplyOnly() {
    QueueOptions options;
    options.reply_only = true;
    return options;
  }

  // Declared before exchange_, since members are built in declaration order and exchange_ is built
  // from this one.
  quorvan::HostFrameBuffer host_frames_;
  Exchange exchange_{host_frames_};
  std::array<uint8_t, 300> data_{};
  ReplyTicket ticket_;
};

TEST_F(ExchangeTest, EachAnswerGoesToOneReaderWithItsTicket) {
  const uint64_t id = HandOn(kRequest14WithData);
  quorvan::TakenAnswer answer;
  ASSERT_TRUE(exchange_.take_answer(0, Taker::Host, answer, data_, ticket_));
  EXPECT_EQ(answer.source, 5);
  EXPECT_EQ(answer.command, 0x0E);
  ASSERT_EQ(answer.length, 2);
  EXPECT_EQ(data_[0], 0x41);
  EXPECT_EQ(data_[1], 0x42);
  EXPECT_EQ(ticket_.id, id);

  // A separate ticket, because ticket_ already holds the first taker's id; 0 here shows that the
  // failed take handed out no ticket.
  ReplyTicket second;
  EXPECT_FALSE(exchange_.take_answer(0, Taker::Driver, answer, data_, second)) << "already taken";
  EXPECT_EQ(second.id, 0u);
}

TEST_F(ExchangeTest, AnAnswerNobodyTookBeforeTheNextPollIsWithdrawn) {
  HandOn(golden::kRequest14From5);
  exchange_.withdraw_answer();
  EXPECT_FALSE(Take());
}

TEST_F(ExchangeTest, TheTicketsFrameIsTheReplyAndClosesTheExchange) {
  HandOn(golden::kRequest14From5);
  ASSERT_TRUE(Take());
  EXPECT_EQ(Queue(ticket_, 0x0E), QueueResult::Queued);
  // Queued alone does not tell where a frame went, so this check shows that it took the reply's
  // place. After the close below, the same call gives Queued again but fills the host's buffer.
  EXPECT_FALSE(exchange_.host_frame_pending());
  EXPECT_EQ(Queue(ticket_, 0x0E), QueueResult::Busy) << "one reply at a time";
  EXPECT_EQ(Reply(), golden::kReply14To5);
  quorvan::TextHandOver carried;
  EXPECT_FALSE(exchange_.reply_sent(true, 0x0E, carried)) << "a single reply closes the exchange";
  EXPECT_EQ(Queue(ticket_, 0x0E, ReplyOnly()), QueueResult::Closed);
  EXPECT_EQ(Queue(ticket_, 0x0E), QueueResult::Queued) << "a late frame goes to the host's buffer";
  EXPECT_TRUE(exchange_.host_frame_pending());
}

// A frame without the open exchange's ticket never takes the reply's place.
TEST_F(ExchangeTest, FramesWithoutTheTicketWaitInTheHostBuffer) {
  HandOn(golden::kRequest14From5);
  ASSERT_TRUE(Take());
  // Kept as a stale ticket: the next HandOn() opens another exchange, and this id must then count
  // no more than the empty ticket does.
  const ReplyTicket earlier = ticket_;
  HandOn(golden::kRequest14From5);  // the next exchange, nobody took it
  for (const ReplyTicket ticket : {ReplyTicket{}, earlier}) {
    SCOPED_TRACE(ticket.id);
    EXPECT_EQ(Queue(ticket, 0x0E, ReplyOnly()), QueueResult::Closed);
    EXPECT_EQ(Queue(ticket, 0x03), QueueResult::Queued);
    EXPECT_TRUE(Reply().empty());
    EXPECT_EQ(HostFrame(), golden::kEndOfDownloadTo5);
    EXPECT_EQ(Queue(ticket, 0x03), QueueResult::Busy) << "one host frame at a time";
    // Frees the buffer for the loop's second ticket, whose command 0x03 would otherwise be Busy.
    exchange_.host_frame_sent();
    EXPECT_FALSE(exchange_.host_frame_pending());
  }
}

// reply_sent() returns whether the exchange is still open. Each 0x02 block that went out keeps the
// download open for the same ticket, and the 0x03 frame closes it, so a further block is refused.
TEST_F(ExchangeTest, ADownloadStaysOpenUntilItsEndFrame) {
  HandOn(golden::kRequest2From5, true);
  ASSERT_TRUE(Take());
  quorvan::TextHandOver carried;
  for (int block = 0; block < 3; ++block) {
    ASSERT_EQ(Queue(ticket_, 0x02, ReplyOnly()), QueueResult::Queued);
    ASSERT_FALSE(Reply().empty());
    EXPECT_TRUE(exchange_.reply_sent(true, 0x02, carried));
  }
  ASSERT_EQ(Queue(ticket_, 0x03, ReplyOnly()), QueueResult::Queued);
  EXPECT_EQ(Reply(), golden::kEndOfDownloadTo5);
  EXPECT_FALSE(exchange_.reply_sent(true, 0x03, carried));
  EXPECT_EQ(Queue(ticket_, 0x02, ReplyOnly()), QueueResult::Closed);
}

TEST_F(ExchangeTest, AFailedWriteClosesADownloadAndKeepsTheText) {
  HandOn(golden::kRequest2From5, true);
  ASSERT_TRUE(Take());
  QueueOptions options;
  // Slot index 3 at version 7. reply_sent() passes the pair on through carried after a successful
  // write; after a failed one carried keeps its index of -1.
  options.text = {3, 7};
  ASSERT_EQ(Queue(ticket_, 0x1F, options), QueueResult::Queued);
  quorvan::TextHandOver carried;
  EXPECT_FALSE(exchange_.reply_sent(false, 0x1F, carried));
  EXPECT_EQ(carried.index, -1) << "a text that never went out stays in its slot";

  // The failed write closed the first exchange, so the second half needs a new answer and a new
  // ticket.
  HandOn(golden::kRequest14From5);
  ASSERT_TRUE(Take());
  ASSERT_EQ(Queue(ticket_, 0x1F, options), QueueResult::Queued);
  EXPECT_FALSE(exchange_.reply_sent(true, 0x1F, carried));
  EXPECT_EQ(carried.index, 3);
  EXPECT_EQ(carried.version, 7u);
}

TEST_F(ExchangeTest, AWaitThatRanOutMarksTheEndAndCloses) {
  HandOn(golden::kRequest2From5, true);
  ASSERT_TRUE(Take());
  EXPECT_TRUE(Reply().empty());
  // The link thread reports the expired wait itself. From then on the reply buffer shows 0x03, the
  // same command as a download's end frame, and the reader's late block finds the exchange closed.
  exchange_.timed_out();
  EXPECT_EQ(exchange_.reply_buffer_command(), 0x03);
  EXPECT_EQ(Queue(ticket_, 0x02, ReplyOnly()), QueueResult::Closed);
}

// At a stop the link thread waits on only for a single reply that the
// driver's own reader (or a reader yet to come) owes; a deadline that has
// passed shows the wait going on as TimedOut.
struct StopCase {
  const char* name;
  bool download;
  bool taken;
  // Has a meaning only when taken is true; the untaken case fills it in merely to complete the
  // row.
  Taker taker;
  Exchange::Awaited awaited;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ExchangeStop : public ExchangeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ExchangeStop, TheLinkWaitsOnlyForAReplyThatWillCome) {
  const StopCase& c = GetParam();
  HandOn(golden::kRequest14From5, c.download);
  if (c.taken) {
    ASSERT_TRUE(Take(c.taker));
  }
  exchange_.stop_link();
  EXPECT_TRUE(exchange_.link_stopping());
  std::array<uint8_t, wire::kFrameBufferSize> out{};
  size_t length = 0;
  // A case that expects Stopped gets a deadline 30 seconds ahead, so a passed deadline cannot be
  // the reason the wait ended. A case that expects TimedOut gets one already due, so the test need
  // not sit through the wait.
  const auto deadline = c.awaited == Exchange::Awaited::Stopped ? Clock::now() + std::chrono::seconds(30)
                                                                : Clock::now();
  EXPECT_EQ(exchange_.await_reply(deadline, out, length), c.awaited);
}

// A download ends at a stop even when the driver's reader took it. For a single reply the taker
// decides: Host ends the wait, while Driver or no taker yet keeps it going.
INSTANTIATE_TEST_SUITE_P(
    Exchange, ExchangeStop,
    ::testing::Values(StopCase{"DownloadEnds", true, true, Taker::Driver, Exchange::Awaited::Stopped},
                      StopCase{"HostsReplyIsNotAwaited", false, true, Taker::Host, Exchange::Awaited::Stopped},
                      StopCase{"DriversReplyIsAwaited", false, true, Taker::Driver, Exchange::Awaited::TimedOut},
                      StopCase{"UntakenAnswerIsAwaited", false, false, Taker::Driver,
                               Exchange::Awaited::TimedOut}),
    [](const auto& info) { return std::string(info.param.name); });

// The same exchange gives both results: the wait goes on while the answer is untaken, and the
// host's take between the two calls turns it into Stopped.
TEST_F(ExchangeTest, AHostTakingTheAnswerDuringAStopEndsTheWait) {
  HandOn(golden::kRequest14From5);
  exchange_.stop_link();
  std::array<uint8_t, wire::kFrameBufferSize> out{};
  size_t length = 0;
  EXPECT_EQ(exchange_.await_reply(Clock::now(), out, length), Exchange::Awaited::TimedOut);
  ASSERT_TRUE(Take(Taker::Host));
  EXPECT_EQ(exchange_.await_reply(Clock::now() + std::chrono::seconds(30), out, length),
            Exchange::Awaited::Stopped);
}

TEST_F(ExchangeTest, StoppedReadersWaitForNothing) {
  EXPECT_FALSE(exchange_.readers_stopping());
  EXPECT_FALSE(exchange_.wait_readers_stop(0));
  exchange_.stop_readers();
  EXPECT_TRUE(exchange_.readers_stopping());
  EXPECT_TRUE(exchange_.wait_readers_stop(0));
  quorvan::TakenAnswer answer;
  // No answer was handed on, so without the stop this infinite wait would have nothing to end it.
  EXPECT_FALSE(exchange_.take_answer(platform::kInfinite, Taker::Host, answer, data_, ticket_))
      << "returns at once, however long it was asked to wait";
  // stop_link() was not called in this test, so the link's stop seen below comes from closing the
  // events.
  exchange_.close_events();
  EXPECT_TRUE(exchange_.link_stopping()) << "closed events count as a stop";
  EXPECT_TRUE(exchange_.wait_link_stop(0));
}

}  // namespace
