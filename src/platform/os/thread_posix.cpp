// SPDX-License-Identifier: MIT
#include "platform/os/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLATFORM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PLATFORM_SANITIZED 1
#endif
#endif

namespace platform {

struct Thread::State {
  mutable std::mutex mutex;
  // Notified when the suspend count drops to zero and when the body has ended.
  std::condition_variable changed;
  // Read without the mutex on every suspension point; written under it.
  std::atomic<int> suspend_count{0};
  bool ended = false;
  uint32_t exit_code = kStillActive;
  pid_t tid = 0;  // 0 until the thread runs; reused by the system once it has ended
  ThreadPriority priority = ThreadPriority::Normal;
};

namespace {

thread_local Thread* t_current = nullptr;
thread_local Thread::State* t_state = nullptr;

std::atomic<bool> g_realtime_class{false};

// Real-time priorities of the two top levels; only their order matters to us.
constexpr int kHighestRealtime = 10;
constexpr int kTimeCriticalRealtime = 20;
// How far the real-time class lifts the nice values of platform threads.
constexpr int kClassBoost = 5;

struct Launch {
  std::shared_ptr<Thread> thread;
  Thread::Body body;
};

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The nice value the host's main thread had when this layer first looked:
// the reference for Normal, whatever the real-time class did later.
int host_default_nice() {
  static const int nice = [] {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? value : 0;
  }();
  return nice;
}

int target_nice(ThreadPriority priority) {
  if (priority == ThreadPriority::Idle) return 19;
  int offset = 0;
  switch (priority) {
    case ThreadPriority::Lowest: offset = 4; break;
    case ThreadPriority::BelowNormal: offset = 2; break;
    case ThreadPriority::AboveNormal: offset = -2; break;
    case ThreadPriority::Highest: offset = -5; break;
    case ThreadPriority::TimeCritical: offset = -10; break;
    default: break;
  }
  if (g_realtime_class.load()) offset -= kClassBoost;
  return std::clamp(host_default_nice() + offset, -20, 19);
}

bool try_realtime(pid_t tid, int wanted, bool may_lower) {
  sched_param current{};
  const int policy = sched_getscheduler(tid);
  if (!may_lower && (policy == SCHED_FIFO || policy == SCHED_RR) && sched_getparam(tid, &current) == 0 &&
      current.sched_priority >= wanted) {
    return true;
  }
  const int top = sched_get_priority_max(SCHED_RR);
  sched_param param{};
  param.sched_priority = std::min(wanted, top > 0 ? top : wanted);
  if (sched_setscheduler(tid, SCHED_RR, &param) == 0) return true;
  // An unprivileged user may still be granted some real-time range.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
      static_cast<rlim_t>(param.sched_priority) > limit.rlim_cur) {
    param.sched_priority = static_cast<int>(limit.rlim_cur);
    if (sched_setscheduler(tid, SCHED_RR, &param) == 0) return true;
  }
  return false;
}

// Best effort throughout: a refusal leaves the thread as it was. may_lower is
// false for host threads, which this layer only ever raises.
void apply_priority(pid_t tid, ThreadPriority priority, bool may_lower) {
  const bool realtime = priority == ThreadPriority::Highest || priority == ThreadPriority::TimeCritical;
  if (realtime &&
      try_realtime(tid, priority == ThreadPriority::TimeCritical ? kTimeCriticalRealtime : kHighestRealtime,
                   may_lower)) {
    return;
  }
  if (!realtime && may_lower) {
    const int policy = sched_getscheduler(tid);
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
      const sched_param param{};
      sched_setscheduler(tid, SCHED_OTHER, &param);  // leaving a real-time policy needs no privilege
    }
  }
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return;
  const int wanted = target_nice(priority);
  if (wanted == current || (!may_lower && wanted > current)) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), wanted);  // refused without privilege when it raises
}

size_t round_to_pages(size_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  return (size + unit - 1) / unit * unit;
}

}  // namespace

size_t minimum_stack_size() {
#ifdef PLATFORM_SANITIZED
  constexpr size_t kSafe = 1024 * 1024;  // redzones and interceptor frames
#else
  constexpr size_t kSafe = 256 * 1024;
#endif
  const long system_minimum = sysconf(_SC_THREAD_STACK_MIN);
  return std::max(kSafe, system_minimum > 0 ? static_cast<size_t>(system_minimum) : size_t{0});
}

Thread::Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}

Thread::~Thread() = default;

std::shared_ptr<Thread> Thread::start(Body body, size_t stack_size, ThreadPriority priority, int* error) {
  auto state = std::make_shared<State>();
  state->priority = priority;
  std::shared_ptr<Thread> thread(new Thread(state));
  auto* launch = new Launch{thread, std::move(body)};
  host_default_nice();  // fixed before anyone changes a nice value

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
      rc = pthread_attr_setstacksize(&attr, round_to_pages(std::max(stack_size, minimum_stack_size())));
    }
    if (rc == 0) {
      // A thread started from a real-time thread must not inherit its policy:
      // it gets the one its priority asks for once it runs.
      pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
      pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
      const sched_param param{};
      pthread_attr_setschedparam(&attr, &param);
      pthread_t handle;
      rc = pthread_create(&handle, &attr, &Thread::run, launch);
      if (rc == EPERM) {  // some sandboxes refuse any explicit policy
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        rc = pthread_create(&handle, &attr, &Thread::run, launch);
      }
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete launch;
    if (error) *error = rc;
    return nullptr;
  }
  return thread;
}

void* Thread::run(void* argument) {
  std::shared_ptr<Thread> self;
  Body body;
  {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
    self = std::move(launch->thread);
    body = std::move(launch->body);
  }
  State& state = *self->state_;
  {
    std::lock_guard lock(state.mutex);
    state.tid = current_tid();
    apply_priority(state.tid, state.priority, true);
  }
  t_current = self.get();
  t_state = &state;

  const uint32_t code = body ? body() : 0;
  body = nullptr;  // what the body captured goes before anyone sees the end

  t_current = nullptr;
  t_state = nullptr;
  {
    std::lock_guard lock(state.mutex);
    state.exit_code = code;
    state.ended = true;
  }
  state.changed.notify_all();
  return nullptr;  // self goes last: the object lives as long as the body
}

int Thread::set_priority(ThreadPriority priority) {
  std::lock_guard lock(state_->mutex);
  state_->priority = priority;
  // Before the thread runs, run() applies it; after the end the id may
  // already name someone else.
  if (state_->tid != 0 && !state_->ended) apply_priority(state_->tid, priority, true);
  return 0;
}

int Thread::suspend(int* error) {
  std::lock_guard lock(state_->mutex);
  if (state_->ended) {
    if (error) *error = ESRCH;
    return -1;
  }
  return state_->suspend_count.fetch_add(1);
}

int Thread::resume(int* error) {
  int previous;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) {
      if (error) *error = ESRCH;
      return -1;
    }
    previous = state_->suspend_count.load();
    if (previous > 0) state_->suspend_count.store(previous - 1);
  }
  if (previous == 1) state_->changed.notify_all();
  return previous;
}

int Thread::suspend_count() const { return state_->suspend_count.load(); }

WaitResult Thread::join(uint32_t timeout_ms) {
  if (is_current()) return WaitResult::Failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  suspension_point();
  bool ended;
  {
    std::unique_lock lock(state_->mutex);
    const auto done = [this] { return state_->ended; };
    if (timeout_ms == kInfinite) {
      state_->changed.wait(lock, done);
      ended = true;
    } else {
      ended = state_->changed.wait_until(lock, deadline, done);
    }
  }
  suspension_point();
  return ended ? WaitResult::Signalled : WaitResult::Timeout;
}

uint32_t Thread::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_code;
}

bool Thread::running() const {
  std::lock_guard lock(state_->mutex);
  return !state_->ended;
}

bool Thread::is_current() const { return t_state == state_.get(); }

Thread* Thread::current() { return t_current; }

void suspension_point() {
  Thread::State* state = t_state;
  if (state == nullptr || state->suspend_count.load() == 0) return;
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [state] { return state->suspend_count.load() == 0; });
}

bool suspension_pending() {
  const Thread::State* state = t_state;
  return state != nullptr && state->suspend_count.load() > 0;
}

bool running_under_wine() { return false; }

void sleep_ms(uint32_t ms) {
  suspension_point();
  if (ms == 0) {
    sched_yield();
  } else {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_nsec -= 1000000000L;
      ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
  suspension_point();
}

void sleep_for(std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); }

int set_current_thread_priority(ThreadPriority priority) {
  if (Thread* thread = Thread::current()) return thread->set_priority(priority);
  if (priority > ThreadPriority::Normal) {
    host_default_nice();
    apply_priority(current_tid(), priority, false);
  }
  return 0;
}

void raise_process_priority() {
  host_default_nice();  // Normal keeps meaning the host's own default
  g_realtime_class.store(true);
}

}  // namespace platform
