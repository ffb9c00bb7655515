// SPDX-License-Identifier: MIT
// Platform threads: exit code and bounded join, counted suspension at
// suspension points, stack sizes below the minimum, best-effort priorities
// (with and without the privilege to use them) and objects dropped early.
#include "platform/os/thread.h"

#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/os/event.h"
#include "tests/platform_core/timing.h"

namespace {

using platform::Event;
using platform::kInfinite;
using platform::kStillActive;
using platform::Thread;
using platform::ThreadPriority;
using platform::WaitResult;
using coretest::Clock;
using coretest::eventually;
using coretest::ms_since;

// The default stack of 10240 bytes is far below the platform minimum, so callers that keep it also
// rely on the size being raised. A failed start is reported here but still returns null, so each
// caller has to check before using the thread.
std::shared_ptr<Thread> start(Thread::Body body, ThreadPriority priority = ThreadPriority::Normal,
                              size_t stack = 10240) {
  int error = 0;
  auto thread = Thread::start(std::move(body), stack, priority, &error);
  EXPECT_NE(thread, nullptr) << "errno " << error;
  return thread;
}

// Linux keeps a nice value for each thread, so the kernel thread id is asked about and not the
// process id. The scale runs from -20 to 19, and a larger number means a weaker claim on the
// processor.
int own_nice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST(Thread, JoinTimesOutWhileTheBodyRunsThenGivesItsValue) {
  auto release = platform::make_event(true, false);
  auto thread = start([release] {
    release->wait(kInfinite);
    return 42u;
  });
  ASSERT_NE(thread, nullptr);
  const auto start_time = Clock::now();
  // A join that times out leaves the thread as it was: it keeps running and can be joined again,
  // as happens below.
  EXPECT_EQ(thread->join(60), WaitResult::Timeout);
  EXPECT_GE(ms_since(start_time), 60);
  EXPECT_EQ(thread->exit_code(), kStillActive);
  // The number itself is pinned as well as the constant. A body that returned 259 could not be
  // told from a running one by its exit code, which is why running() is checked separately.
  EXPECT_EQ(thread->exit_code(), 259u);
  EXPECT_TRUE(thread->running());

  release->set();
  EXPECT_EQ(thread->join(10000), WaitResult::Signalled);
  EXPECT_EQ(thread->exit_code(), 42u);
  EXPECT_FALSE(thread->running());
  EXPECT_EQ(thread->join(0), WaitResult::Signalled);
}

TEST(Thread, JoinOnItselfFails) {
  std::atomic<int> result{-1};
  auto thread = start([&result] {
    // An unbounded wait for itself could never end, so the join has to detect this case and
    // refuse. If it did not, the bounded join below would turn the hang into a failed test.
    result = static_cast<int>(Thread::current()->join(kInfinite));
    return 0u;
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->join(10000), WaitResult::Signalled);
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Failed));
}

TEST(Thread, CurrentNamesThePlatformThreadOnly) {
  // The runner's thread was not started through Thread, so it has no platform object to name.
  EXPECT_EQ(Thread::current(), nullptr);
  std::atomic<Thread*> seen{nullptr};
  std::atomic<bool> is_current{false};
  auto thread = start([&] {
    seen = Thread::current();
    is_current = Thread::current() != nullptr && Thread::current()->is_current();
    return 0u;
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->join(10000), WaitResult::Signalled);
  EXPECT_EQ(seen.load(), thread.get());
  EXPECT_TRUE(is_current.load());
  EXPECT_FALSE(thread->is_current());
}

// The engine's loops: a counter that moves at every suspension point.
struct Worker {
  std::atomic<long> counter{0};
  std::atomic<bool> stop{false};
  std::shared_ptr<Thread> thread;

  // The body uses this object through the captured pointer, so the object must stay in place until
  // the body has ended; the destructor sees to that by joining. Taking a plain function pointer
  // means that pause can be a lambda without captures.
  explicit Worker(void (*pause)()) {
    thread = start([this, pause] {
      while (!stop) {
        ++counter;
        pause();
      }
      return 7u;
    });
  }
  ~Worker() {
    stop = true;
    if (thread) {
      // A failed assertion can leave the thread suspended, and then it would never see stop. Each
      // outstanding suspend is therefore undone before the join: a count of 2 takes two resumes. A
      // negative result from resume means it failed, which ends the loop.
      while (thread->suspend_count() > 0 && thread->resume() >= 0) {
      }
      EXPECT_EQ(thread->join(10000), WaitResult::Signalled);
    }
  }
  // Compares with the value at entry, so it returns as soon as one more pass of the loop is seen.
  // False means that the counter stood still for the whole of within_ms.
  bool moving(int within_ms = 5000) {
    const long before = counter;
    return eventually([&] { return counter.load() != before; }, within_ms);
  }
};

// Expects a worker that is running with no suspends outstanding, and leaves it that way if all
// goes well. Both suspend and resume return the count from before the call: 0 then 1 on the way
// up, 2 then 1 on the way down, and 0 from a resume with nothing to undo.
void check_counted_suspension(Worker& worker) {
  ASSERT_NE(worker.thread, nullptr);
  ASSERT_TRUE(worker.moving());
  EXPECT_EQ(worker.thread->suspend(), 0);
  EXPECT_EQ(worker.thread->suspend(), 1);
  EXPECT_EQ(worker.thread->suspend_count(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // reaches its next point
  const long stopped_at = worker.counter;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(worker.counter.load(), stopped_at);

  EXPECT_EQ(worker.thread->resume(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(worker.counter.load(), stopped_at) << "one resume for two suspends";

  EXPECT_EQ(worker.thread->resume(), 1);
  EXPECT_TRUE(worker.moving());
  EXPECT_EQ(worker.thread->resume(), 0);  // not suspended: nothing to undo
  EXPECT_EQ(worker.thread->suspend_count(), 0);
}

TEST(Thread, SuspensionTakesEffectAtSuspensionPointsAndCounts) {
  Worker worker([] { platform::suspension_point(); platform::sleep_ms(0); });
  check_counted_suspension(worker);
}

TEST(Thread, SleepIsASuspensionPoint) {
  Worker worker([] { platform::sleep_ms(1); });
  check_counted_suspension(worker);
}

TEST(Thread, EventWaitIsASuspensionPoint) {
  Worker worker([] {
    // Nobody sets this event, so each wait ends by its 1 ms timeout and the worker keeps counting
    // until it is suspended inside the wait.
    Event never(true, false);
    never.wait(1);
  });
  check_counted_suspension(worker);
}

TEST(Thread, SuspensionPointIsANoOpOnHostThreads) {
  const auto start_time = Clock::now();
  platform::suspension_point();
  EXPECT_FALSE(platform::suspension_pending());
  EXPECT_LT(ms_since(start_time), 1000);
}

TEST(Thread, SuspendAndResumeFailOnceTheThreadHasEnded) {
  auto thread = start([] { return 3u; });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->join(10000), WaitResult::Signalled);
  int error = 0;
  EXPECT_EQ(thread->suspend(&error), -1);
  EXPECT_EQ(error, ESRCH);
  // Clearing the variable makes the second call report ESRCH by itself instead of passing on the
  // value left by the first.
  error = 0;
  EXPECT_EQ(thread->resume(&error), -1);
  EXPECT_EQ(error, ESRCH);
  EXPECT_EQ(thread->exit_code(), 3u);
}

TEST(Thread, MinimumStackIsSafe) {
  EXPECT_GE(platform::minimum_stack_size(), size_t{256 * 1024});
}

// 64 KiB of locals on a thread that asked for 10240 bytes.
uint32_t deep_body(size_t* stack_size) {
  volatile unsigned char block[64 * 1024];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i * 7);
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof block; i += 97) sum += block[i];
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, stack_size);
    pthread_attr_destroy(&attr);
  }
  return sum;
}

TEST(Thread, StackBelowTheMinimumIsRaised) {
  uint32_t expected = 0;
  // Repeats the sampling of deep_body without the large block. At i = 97, for example, 97 * 7 =
  // 679, which is 167 after the cast to a byte. The 676 samples sum to at most 172380, so the
  // total does not overflow.
  for (size_t i = 0; i < 64 * 1024; i += 97) expected += static_cast<unsigned char>(i * 7);
  size_t stack_size = 0;
  auto thread = start([&stack_size] { return deep_body(&stack_size); }, ThreadPriority::Highest, 10240);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->join(10000), WaitResult::Signalled);
  EXPECT_EQ(thread->exit_code(), expected);
  EXPECT_GE(stack_size, platform::minimum_stack_size());
}

TEST(Thread, DroppedObjectLeavesTheBodyRunning) {
  auto release = platform::make_event(true, false);
  auto done = platform::make_event(true, false);
  // Watches the lifetime of the object without extending it.
  std::weak_ptr<Thread> weak;
  {
    auto thread = start([release, done] {
      release->wait(kInfinite);
      const bool still_known = Thread::current() != nullptr && Thread::current()->running();
      done->set();
      return still_known ? 1u : 0u;
    });
    ASSERT_NE(thread, nullptr);
    weak = thread;
    const auto start_time = Clock::now();
    thread.reset();
    EXPECT_LT(ms_since(start_time), 1000);  // dropping it did not wait for the body
  }
  auto held = weak.lock();  // the running body keeps its own object alive
  ASSERT_NE(held, nullptr);
  // The strong reference taken for the check has to go, or the weak pointer could never expire.
  held.reset();
  release->set();
  EXPECT_EQ(done->wait(10000), WaitResult::Signalled);
  // The event is set from inside the body, while the thread may still hold its own object. Expiry
  // follows a little later, so it is polled for.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// Runs check in a child process that has no scheduling privilege at all;
// the child exits with what check returns.
int without_privilege(int (*check)()) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0) {
      // The groups go first, because a process that has given up root with setuid may no longer
      // change them. Exit code 90 means that dropping the privileges failed, so check must not
      // return 90 or 91 itself.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    }
    const rlimit none{0, 0};
    // An ordinary user can still be granted real-time or raised nice values through these limits,
    // so both are set to zero. The attempt at SCHED_RR below then proves that the privilege is
    // gone.
    setrlimit(RLIMIT_RTPRIO, &none);
    setrlimit(RLIMIT_NICE, &none);
    sched_param param{};
    param.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_RR, &param) == 0) _exit(91);  // still privileged
    // _exit ends the child without running the exit handlers and static destructors that it copied
    // from the test program.
    _exit(check());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  // A child killed by a signal gives 128 plus its number, so SIGSEGV, 11 on Linux, gives 139. A
  // failed fork or wait gives -1, which no child can return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Thread, HighPrioritiesWithoutPrivilegeStillStart) {
  // Each step returns its own number from 1 to 6, so a failure names the step that went wrong. The
  // priorities are best effort: threads must start and the setters must return 0 even though
  // real-time scheduling is refused here.
  const int result = without_privilege([] {
    platform::raise_process_priority();
    for (ThreadPriority priority : {ThreadPriority::Highest, ThreadPriority::TimeCritical,
                                    ThreadPriority::AboveNormal}) {
      int error = 0;
      auto thread = Thread::start([] { return 11u; }, 10240, priority, &error);
      if (!thread) return 1;
      if (thread->join(10000) != WaitResult::Signalled || thread->exit_code() != 11u) return 2;
    }
    // The event holds the thread inside its body, so the priority is changed on a thread that is
    // still running.
    auto release = platform::make_event(true, false);
    int error = 0;
    auto thread = Thread::start([release] { return release->wait(10000) == WaitResult::Signalled ? 5u : 6u; },
                                10240, ThreadPriority::Normal, &error);
    if (!thread) return 3;
    if (thread->set_priority(ThreadPriority::TimeCritical) != 0) return 4;
    if (platform::set_current_thread_priority(ThreadPriority::Highest) != 0) return 5;
    release->set();
    if (thread->join(10000) != WaitResult::Signalled || thread->exit_code() != 5u) return 6;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

bool can_use_realtime() {
  bool allowed = false;
  // The policy belongs to the calling thread, so the attempt is made on a thread that ends right
  // after. Made on the test's own thread, a success would leave that thread real-time for the
  // tests that follow.
  std::thread probe([&allowed] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = sched_setscheduler(0, SCHED_RR, &param) == 0;
  });
  probe.join();
  return allowed;
}

struct Scheduling {
  int policy = -1;
  int priority = -1;
};

// An id of 0 stands for the calling thread on Linux, so this has to run on the thread that is
// being examined.
Scheduling own_scheduling() {
  Scheduling seen;
  sched_param param{};
  seen.policy = sched_getscheduler(0);
  if (sched_getparam(0, &param) == 0) seen.priority = param.sched_priority;
  return seen;
}

TEST(Thread, HighPrioritiesAreRealTimeWhenAllowed) {
  if (!can_use_realtime()) GTEST_SKIP() << "no real-time scheduling here";
  // These are plain structs written by other threads. They are compared after the joins, by which
  // time the writers have ended.
  Scheduling highest, critical, normal_from_highest;
  auto thread = start(
      [&] {
        highest = own_scheduling();
        // A thread started by a real-time thread does not inherit its policy.
        auto child = start([&] {
          normal_from_highest = own_scheduling();
          return 0u;
        });
        // A child that does not end is caught by the join of the test's thread.
        if (child) (void)child->join(10000);
        return 0u;
      },
      ThreadPriority::Highest);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->join(10000), WaitResult::Signalled);
  auto top = start([&] {
    critical = own_scheduling();
    return 0u;
  }, ThreadPriority::TimeCritical);
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(top->join(10000), WaitResult::Signalled);

  EXPECT_EQ(highest.policy, SCHED_RR);
  EXPECT_EQ(critical.policy, SCHED_RR);
  EXPECT_GT(critical.priority, highest.priority);
  EXPECT_EQ(normal_from_highest.policy, SCHED_OTHER);
}

TEST(Thread, SetPriorityChangesARunningThread) {
  if (!can_use_realtime()) GTEST_SKIP() << "no real-time scheduling here";
  // The handshake needs events whose signal is used up by one wait. If go stayed set, the second
  // round would run before the priority had been changed back.
  auto go = platform::make_event(false, false);
  auto looked = platform::make_event(false, false);
  Scheduling seen;
  auto thread = start([&, go, looked] {
    for (int i = 0; i < 2; ++i) {
      go->wait(10000);
      seen = own_scheduling();
      looked->set();
    }
    return 0u;
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->set_priority(ThreadPriority::Highest), 0);
  go->set();
  ASSERT_EQ(looked->wait(10000), WaitResult::Signalled);
  EXPECT_EQ(seen.policy, SCHED_RR);
  EXPECT_EQ(thread->set_priority(ThreadPriority::Normal), 0);
  go->set();
  ASSERT_EQ(looked->wait(10000), WaitResult::Signalled);
  EXPECT_EQ(seen.policy, SCHED_OTHER);
  EXPECT_EQ(thread->join(10000), WaitResult::Signalled);
}

TEST(Thread, IdleOnAHostThreadChangesNothing) {
  const int nice_before = own_nice();
  const Scheduling before = own_scheduling();
  // The call returns 0 although it does nothing on a thread the platform did not start. A real
  // lowering would stick, since raising the priority again takes privilege.
  EXPECT_EQ(platform::set_current_thread_priority(ThreadPriority::Idle), 0);
  EXPECT_EQ(platform::set_current_thread_priority(ThreadPriority::Lowest), 0);
  EXPECT_EQ(own_nice(), nice_before);
  EXPECT_EQ(own_scheduling().policy, before.policy);
}

TEST(Thread, IdleLowersAPlatformThread) {
  // The start value lies outside the nice range, so a body that never stored its reading cannot
  // pass. The expected 19 is the weakest value there is.
  std::atomic<int> nice{-100};
  auto thread = start([&nice] {
    // Idle is only ever a lowering, which needs no privilege: the nice value
    // read next is the check.
    (void)platform::set_current_thread_priority(ThreadPriority::Idle);
    nice = own_nice();
    return 0u;
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->join(10000), WaitResult::Signalled);
  EXPECT_EQ(nice.load(), 19);
}

TEST(Thread, RaisingTheProcessPriorityLowersNothing) {
  const int nice_before = own_nice();
  platform::raise_process_priority();
  // A smaller nice value is a stronger one. Equal is accepted as well, because without privilege
  // the raise may have no effect.
  EXPECT_LE(own_nice(), nice_before);
  std::atomic<int> nice{100};
  auto thread = start([&nice] {
    nice = own_nice();
    return 0u;
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->join(10000), WaitResult::Signalled);
  EXPECT_LE(nice.load(), nice_before);  // a Normal thread never sits below the host
}

TEST(Thread, SleepNeverReturnsEarly) {
  for (uint32_t ms : {1u, 3u, 20u, 50u}) {
    const auto start_time = std::chrono::steady_clock::now();
    platform::sleep_ms(ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, std::chrono::milliseconds(ms));
  }
}

}  // namespace
