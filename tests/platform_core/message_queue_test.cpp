// SPDX-License-Identifier: MIT
// Thread message queues: posting across threads, peek and wait, the pump and
// its quit message, and thread timers that fire only while their thread pumps.
#include "platform/os/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "tests/platform_core/timing.h"

namespace {

using platform::kInfinite;
using platform::Message;
using platform::MessageQueue;
using platform::WM_QUIT;
using platform::WM_TIMER;
using coretest::Clock;
using coretest::eventually;
using coretest::ms_since;

constexpr uint32_t kUserMessage = 0x0400;  // WM_USER

TEST(MessageQueue, EachThreadHasItsOwnQueue) {
  auto mine = MessageQueue::current();
  EXPECT_EQ(MessageQueue::current(), mine);
  std::shared_ptr<MessageQueue> theirs;
  std::thread([&theirs] { theirs = MessageQueue::current(); }).join();
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
}

TEST(MessageQueue, PeekKeepsOrRemovesInOrder) {
  auto queue = MessageQueue::current();
  Message message;
  // Tests that run on the runner's own thread share this one queue, so each has to drain its
  // messages and kill its timers. A leftover from an earlier test would already show here.
  EXPECT_FALSE(queue->peek(message, true));
  queue->post({kUserMessage, 1, -1});
  queue->post({kUserMessage + 1, 2, -2});
  ASSERT_TRUE(queue->peek(message, false));
  EXPECT_EQ(message.message, kUserMessage);
  ASSERT_TRUE(queue->peek(message, true));  // the kept message is still first
  EXPECT_EQ(message.message, kUserMessage);
  EXPECT_EQ(message.wparam, 1u);
  // The negative lparam checks that the sign survives the trip through the queue.
  EXPECT_EQ(message.lparam, -1);
  ASSERT_TRUE(queue->peek(message, true));
  EXPECT_EQ(message.message, kUserMessage + 1);
  EXPECT_FALSE(queue->peek(message, true));
}

TEST(MessageQueue, PostFromAnotherThreadEndsTheWait) {
  auto queue = MessageQueue::current();
  // The lambda holds its own shared pointer to the queue. The 30 ms delay lets the wait below
  // begin first, so the post has to wake a thread that is already waiting.
  std::thread poster([queue] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue->post({kUserMessage, 9, 0});
  });
  const auto start = Clock::now();
  EXPECT_TRUE(queue->wait(10000));
  // Half of the 10000 ms timeout separates a wait ended by the post from one that merely ran out.
  // The wait itself removes nothing, so the message is still there for the peek below.
  EXPECT_LT(ms_since(start), 5000);
  poster.join();
  Message message;
  ASSERT_TRUE(queue->peek(message, true));
  EXPECT_EQ(message.wparam, 9u);
}

TEST(MessageQueue, WaitTimesOutWithoutSpinning) {
  auto queue = MessageQueue::current();
  const int64_t cpu_before = coretest::thread_cpu_us();
  const auto start = Clock::now();
  EXPECT_FALSE(queue->wait(200));
  EXPECT_GE(ms_since(start), 200);
  // A wait that polled in a busy loop would burn about 200000 us of processor time over these 200
  // ms. A quarter of that is the limit, which leaves room for a slow machine.
  EXPECT_LT(coretest::thread_cpu_us() - cpu_before, 50000);
}

TEST(MessageQueue, QuitEndsThePumpEarlyAndIsCounted) {
  auto queue = MessageQueue::current();
  queue->post({kUserMessage, 0, 0});
  queue->post_quit(3);
  queue->post({kUserMessage, 1, 0});
  const auto start = Clock::now();
  // The count is the first user message plus the quit itself. The quit makes the pump return at
  // once, without using up its 5000 ms and without touching the message posted behind it.
  EXPECT_EQ(queue->pump(5000), 2);
  EXPECT_LT(ms_since(start), 2500);
  Message message;
  ASSERT_TRUE(queue->peek(message, true));
  EXPECT_EQ(message.wparam, 1u);  // what came after the quit stays
  queue->post_quit(-4);
  ASSERT_TRUE(queue->peek(message, true));
  EXPECT_EQ(message.message, WM_QUIT);
  // The exit code travels in the unsigned wparam. Casting through intptr_t before narrowing to int
  // brings the negative value back.
  EXPECT_EQ(static_cast<int>(static_cast<intptr_t>(message.wparam)), -4);
}

TEST(MessageQueue, TimerFiresOnlyWhileItsThreadPumps) {
  auto queue = MessageQueue::current();
  int calls = 0;
  // A plain int is enough for the counter, because the procedure runs on this thread, from inside
  // pump or dispatch.
  const uint32_t id = queue->set_timer(50, [&calls] { ++calls; });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(queue->timer_count(), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // not pumping
  EXPECT_EQ(calls, 0);

  EXPECT_EQ(queue->pump(0), 1);  // six periods late: one tick, not a burst
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(queue->pump(0), 0);
  EXPECT_EQ(calls, 1);

  const int dispatched = queue->pump(230);
  // One call was made before this pump, so the ticks it dispatched are calls - 1. In 230 ms a 50
  // ms timer comes due about four times; the upper bound allows one more, and the lower bound asks
  // for just one so that a loaded machine passes.
  EXPECT_EQ(dispatched, calls - 1);
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 1 + 5);
  EXPECT_TRUE(queue->kill_timer(id));
}

TEST(MessageQueue, DueTimerComesAsAMessage) {
  auto queue = MessageQueue::current();
  int calls = 0;
  const uint32_t id = queue->set_timer(10, [&calls] { ++calls; });
  // Nothing has been posted, so it is the due timer alone that ends this wait.
  ASSERT_TRUE(queue->wait(5000));
  Message message;
  ASSERT_TRUE(queue->peek(message, false));
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_EQ(message.wparam, id);
  ASSERT_TRUE(queue->peek(message, true));  // kept: still due
  EXPECT_EQ(message.wparam, id);
  EXPECT_FALSE(queue->peek(message, true));  // taken: next one a period later
  EXPECT_EQ(calls, 0);  // nothing runs until dispatched
  queue->dispatch(message);
  EXPECT_EQ(calls, 1);

  // A tick taken before the kill does not run after it.
  ASSERT_TRUE(queue->wait(5000));
  ASSERT_TRUE(queue->peek(message, true));
  EXPECT_TRUE(queue->kill_timer(id));
  queue->dispatch(message);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(queue->kill_timer(id));
  EXPECT_EQ(queue->timer_count(), 0u);
}

TEST(MessageQueue, PostedMessagesComeBeforeTimers) {
  auto queue = MessageQueue::current();
  const uint32_t id = queue->set_timer(10, [] {});
  // The 10 ms timer is already due when the message is posted. It still comes second, so the order
  // goes by kind and not by which was ready first.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  queue->post({kUserMessage, 0, 0});
  Message message;
  ASSERT_TRUE(queue->peek(message, true));
  EXPECT_EQ(message.message, kUserMessage);
  ASSERT_TRUE(queue->peek(message, true));
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_TRUE(queue->kill_timer(id));
}

TEST(MessageQueue, KillFromAnotherThreadStopsTheTimer) {
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> id{0};
  std::shared_ptr<MessageQueue> owner_queue;
  auto published = platform::make_event(true, false);
  std::thread owner([&] {
    owner_queue = MessageQueue::current();
    id = owner_queue->set_timer(20, [&calls] { ++calls; });
    // owner_queue is a plain shared pointer. It is written before this set and read by the other
    // threads after the wait on the event, which keeps the accesses in order.
    published->set();
    while (!stop) owner_queue->pump(20);
  });
  ASSERT_EQ(published->wait(10000), platform::WaitResult::Signalled);
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));

  bool killed = false;
  std::thread killer([&] { killed = owner_queue->kill_timer(id); });
  killer.join();
  EXPECT_TRUE(killed);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a tick already running ends
  const int after_kill = calls;
  // This is more than twelve periods of 20 ms, so a timer that was still alive would move the
  // counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(calls.load(), after_kill);
  EXPECT_EQ(owner_queue->timer_count(), 0u);
  EXPECT_FALSE(owner_queue->kill_timer(id));
  // The owner looks at stop between pumps of 20 ms, so the flag has to be set before the join or
  // the join would never return.
  stop = true;
  owner.join();
}

// The watchdog's pattern: its procedure stops its own timer and starts a new
// one while it runs.
TEST(MessageQueue, ProcedureMayReplaceItsOwnTimer) {
  auto queue = MessageQueue::current();
  uint32_t current_id = 0;
  int calls = 0;
  std::function<void()> procedure;
  // Everything is captured by reference, so each run kills the timer that current_id names at that
  // moment and stores the id of its successor. The first id is stored before the pump starts,
  // which is why the first run finds the right one.
  procedure = [&] {
    ++calls;
    EXPECT_TRUE(queue->kill_timer(current_id));
    current_id = queue->set_timer(30, procedure);
  };
  current_id = queue->set_timer(30, procedure);
  queue->pump(250);
  EXPECT_GE(calls, 2);
  // Each run removes one timer and adds one, so exactly one is left however many runs there were.
  // A higher count would mean that a replaced timer had survived.
  EXPECT_EQ(queue->timer_count(), 1u);
  EXPECT_TRUE(queue->kill_timer(current_id));
}

TEST(MessageQueue, PumpSleepsBetweenTicks) {
  auto queue = MessageQueue::current();
  int calls = 0;
  const uint32_t id = queue->set_timer(50, [&calls] { ++calls; });
  const int64_t cpu_before = coretest::thread_cpu_us();
  const auto start = Clock::now();
  queue->pump(300);
  // Ticks dispatched on the way must not end the pump early: it lasts its full 300 ms, and the
  // processor limit below shows that it sleeps between them.
  EXPECT_GE(ms_since(start), 300);
  EXPECT_LT(coretest::thread_cpu_us() - cpu_before, 50000);
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(queue->kill_timer(id));
}

TEST(MessageQueue, SlowProcedureDoesNotHoldAZeroPump) {
  auto queue = MessageQueue::current();
  int calls = 0;
  const uint32_t id = queue->set_timer(10, [&calls] {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // longer than its period
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The procedure takes 25 ms with a period of 10 ms, so the timer is due again as soon as it
  // returns. A zero pump that went on until nothing was due would never finish; it has to stop
  // after this one tick.
  EXPECT_EQ(queue->pump(0), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(queue->kill_timer(id));
}

TEST(MessageQueue, TimerIdsAreNeverZeroAndNotShared) {
  std::set<uint32_t> ids;
  auto queue = MessageQueue::current();
  for (int i = 0; i < 20; ++i) ids.insert(queue->set_timer(1000, [] {}));
  // The set needs no lock: this thread starts after the loop above has ended and is joined before
  // the set is read. A duplicate id on either thread would leave fewer than 40 entries.
  std::thread([&ids] {
    auto other = MessageQueue::current();
    for (int i = 0; i < 20; ++i) ids.insert(other->set_timer(1000, [] {}));
  }).join();
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ(queue->timer_count(), 20u);
  // The other thread's ids are not this queue's (false): the count says so.
  for (uint32_t id : ids) (void)queue->kill_timer(id);
  EXPECT_EQ(queue->timer_count(), 0u);
}

TEST(MessageQueue, PumpOnASuspendedPlatformThreadStops) {
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  int error = 0;
  auto thread = platform::Thread::start(
      [&] {
        auto queue = MessageQueue::current();
        const uint32_t id = queue->set_timer(10, [&calls] { ++calls; });
        while (!stop) queue->pump(20);
        EXPECT_TRUE(queue->kill_timer(id));
        return 0u;
      },
      0, platform::ThreadPriority::Normal, &error);
  ASSERT_NE(thread, nullptr) << error;
  ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }));
  ASSERT_GE(thread->suspend(), 0);
  // Suspension takes hold when the thread reaches its next suspension point, so the counter is
  // sampled after a pause. The 200 ms that follow cover twenty periods in which it must stand
  // still.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  const int stopped_at = calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), stopped_at);
  ASSERT_GE(thread->resume(), 0);
  const int resumed_at = calls;
  EXPECT_TRUE(eventually([&] { return calls.load() > resumed_at; }));
  stop = true;
  EXPECT_EQ(thread->join(10000), platform::WaitResult::Signalled);
}

}  // namespace
