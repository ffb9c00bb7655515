// SPDX-License-Identifier: MIT
// Event objects: the four wait outcomes, both reset modes, time-outs on the
// monotonic clock, and how a suspended platform thread waits.
#include "platform/os/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/os/thread.h"
#include "tests/platform_core/timing.h"

namespace {

using platform::Event;
using platform::kInfinite;
using platform::WaitResult;
using coretest::Clock;
using coretest::eventually;
using coretest::ms_since;

TEST(Event, SetEventIsSignalled) {
  // The first argument chooses manual reset, the second the initial state.
  Event manual(true, false);
  EXPECT_FALSE(manual.is_set());
  EXPECT_TRUE(manual.set());
  EXPECT_EQ(manual.wait(0), WaitResult::Signalled);
  // An endless wait is fine here because the event is still set. Had the wait before it taken the
  // signal, this line would hang.
  EXPECT_EQ(manual.wait(kInfinite), WaitResult::Signalled);
  EXPECT_TRUE(manual.is_set());  // a manual-reset event stays set
  EXPECT_TRUE(manual.reset());
  EXPECT_FALSE(manual.is_set());
  EXPECT_EQ(manual.wait(0), WaitResult::Timeout);
}

TEST(Event, InitialStateCounts) {
  Event set_manual(true, true);
  EXPECT_TRUE(set_manual.is_set());
  EXPECT_EQ(set_manual.wait(0), WaitResult::Signalled);
  Event clear_auto(false, false);
  EXPECT_EQ(clear_auto.wait(0), WaitResult::Timeout);
}

TEST(Event, AutomaticResetIsTakenByTheWait) {
  Event automatic(false, true);
  EXPECT_TRUE(automatic.is_set());  // looking does not take it
  EXPECT_TRUE(automatic.is_set());
  EXPECT_EQ(automatic.wait(0), WaitResult::Signalled);
  EXPECT_FALSE(automatic.is_set());
  // The wait before took the only signal, so a second poll finds nothing.
  EXPECT_EQ(automatic.wait(0), WaitResult::Timeout);
}

TEST(Event, ClearEventTimesOut) {
  Event event(true, false);
  const auto start = Clock::now();
  EXPECT_EQ(event.wait(40), WaitResult::Timeout);
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(ms_since(start), 40);
}

TEST(Event, TimeoutNeverReturnsEarly) {
  Event event(false, false);
  // Short time-outs show up a wait that rounds down. The full clock durations are compared,
  // because whole milliseconds could hide an early return of less than one.
  for (uint32_t timeout : {1u, 2u, 5u, 13u, 30u, 70u}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.wait(timeout), WaitResult::Timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(timeout)) << "timeout " << timeout;
  }
}

TEST(Event, SetFromAnotherThreadEndsTheWaitEarly) {
  Event event(true, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    event.set();
  });
  const auto start = Clock::now();
  EXPECT_EQ(event.wait(10000), WaitResult::Signalled);
  // The bound lies far above the setter's 30 ms and far below the 10 s time-out, so it tells a
  // wake-up from an expiry even on a slow machine.
  EXPECT_LT(ms_since(start), 5000);
  setter.join();
}

TEST(Event, ClosedEventFails) {
  // The event starts out set, which shows that closing outranks a signal that is still there.
  Event event(true, true);
  EXPECT_FALSE(event.closed());
  EXPECT_TRUE(event.close());
  EXPECT_TRUE(event.closed());
  EXPECT_EQ(event.wait(0), WaitResult::Failed);
  EXPECT_EQ(event.wait(kInfinite), WaitResult::Failed);
  EXPECT_FALSE(event.set());
  EXPECT_FALSE(event.reset());
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.close());  // a second close fails like a stale handle
}

// A waiter that reaches the wait only after the close gets Failed instead, so
// the close comes a while after the waiter says it is about to wait; the few
// attempts cover a waiter that was descheduled at just that moment.
WaitResult close_under_waiter(uint32_t timeout_ms, int64_t* waited_ms) {
  // Failed doubles as the sign to try again, so starting with it gets the loop going. If all five
  // attempts come too late, Failed is returned and the caller's check reports it.
  WaitResult result = WaitResult::Failed;
  for (int attempt = 0; attempt < 5 && result == WaitResult::Failed; ++attempt) {
    Event event(true, false);
    std::atomic<bool> about_to_wait{false};
    std::thread waiter([&] {
      about_to_wait = true;
      const auto start = Clock::now();
      result = event.wait(timeout_ms);
      *waited_ms = ms_since(start);
    });
    EXPECT_TRUE(eventually([&] { return about_to_wait.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(event.close());
    // The join comes before the result is read and before the event, local to this attempt, is
    // destroyed. The waiter uses both.
    waiter.join();
  }
  return result;
}

TEST(Event, CloseAbandonsBlockedWaiters) {
  int64_t waited = 0;
  EXPECT_EQ(close_under_waiter(kInfinite, &waited), WaitResult::Abandoned);
  EXPECT_EQ(close_under_waiter(20000, &waited), WaitResult::Abandoned);
  // Holds the time of the second call, which overwrote the first. Below 10 s, it cannot be the 20
  // s time-out that ended the wait.
  EXPECT_LT(waited, 10000);
}

// Starts threads that block on one event and counts how their waits end. The threads use this
// object and the event by reference, so both must outlive them. Call join() before destruction,
// because destroying a std::thread that is still joinable ends the process.
struct Waiters {
  std::atomic<int> about_to_wait{0};
  std::atomic<int> signalled{0};
  std::atomic<int> abandoned{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;

  Waiters(Event& event, int count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, &event] {
        ++about_to_wait;
        switch (event.wait(kInfinite)) {
          case WaitResult::Signalled: ++signalled; break;
          case WaitResult::Abandoned: ++abandoned; break;
          default: ++other; break;
        }
      });
    }
    EXPECT_TRUE(eventually([&] { return about_to_wait.load() == count; }));
    // The counter rises just before the wait, so this pause gives the last thread time to block.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Adds three separate loads, which is no snapshot while waiters are still coming back. The tests
  // let things settle before they read it.
  int returned() const { return signalled + abandoned + other; }
  // The waits have no time-out, so this hangs unless the event has released or abandoned all the
  // waiters first.
  void join() {
    for (auto& t : threads) t.join();
  }
};

TEST(Event, AutomaticResetReleasesOneWaiterPerSet) {
  Event event(false, false);
  Waiters waiters(event, 3);
  event.set();
  ASSERT_TRUE(eventually([&] { return waiters.signalled.load() == 1; }));
  // Gives a second waiter time to slip through on the same signal, which an immediate check would
  // miss.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waiters.signalled.load(), 1);
  EXPECT_EQ(waiters.returned(), 1);
  EXPECT_FALSE(event.is_set());

  event.set();
  ASSERT_TRUE(eventually([&] { return waiters.signalled.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waiters.returned(), 2);

  // Two sets released two of the three waiters. Closing ends the last one's wait, without which
  // the join would hang.
  EXPECT_TRUE(event.close());
  waiters.join();
  EXPECT_EQ(waiters.signalled.load(), 2);
  EXPECT_EQ(waiters.abandoned.load(), 1);
  EXPECT_EQ(waiters.other.load(), 0);
}

TEST(Event, ManualResetReleasesEveryWaiter) {
  Event event(true, false);
  Waiters waiters(event, 3);
  event.set();
  // No close is needed here: one set must let all three go, or the join hangs.
  waiters.join();
  EXPECT_EQ(waiters.signalled.load(), 3);
  EXPECT_TRUE(event.is_set());
}

TEST(Event, WaitSleepsInsteadOfSpinning) {
  Event event(true, false);
  const int64_t cpu_before = coretest::thread_cpu_us();
  EXPECT_EQ(event.wait(300), WaitResult::Timeout);
  // The clock counts this thread's CPU time in microseconds. Spinning for 300 ms would use up to
  // 300000, a sleeping wait far less than 50000.
  EXPECT_LT(coretest::thread_cpu_us() - cpu_before, 50000);
}

// A suspended thread must not take an automatic-reset event: the engine's log
// lock is one, and a thread that sat on it while suspended would stall every
// logger of the process.
TEST(Event, SuspendedWaiterLeavesAutomaticEventToOthers) {
  auto event = platform::make_event(false, false);
  // Stays -1 until the thread's wait has returned.
  std::atomic<int> result{-1};
  int error = 0;
  auto thread = platform::Thread::start(
      [event, &result] {
        result = static_cast<int>(event->wait(kInfinite));
        return 0u;
      },
      0, platform::ThreadPriority::Normal, &error);
  ASSERT_NE(thread, nullptr) << error;
  // Lets the thread get into its wait, so that the suspend meets it there.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(thread->suspend(), 0);
  event->set();
  // Time enough for the suspended thread to take the signal wrongly, which would change the result
  // and clear the event.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(event->is_set());
  EXPECT_EQ(event->wait(0), WaitResult::Signalled);  // still there for a running thread

  // The poll above took the first signal, so the thread needs a new one. It is set before the
  // resume and must still be found afterwards.
  event->set();
  ASSERT_EQ(thread->resume(), 1);
  ASSERT_EQ(thread->join(5000), WaitResult::Signalled);
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Signalled));
  EXPECT_FALSE(event->is_set());
}

}  // namespace
