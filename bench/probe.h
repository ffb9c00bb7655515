// SPDX-License-Identifier: MIT
// What the benchmarks read from the kernel about single threads of this
// process: system calls counted at the kernel's syscall-entry tracepoint
// (no tracer attached, so the counted thread runs at its own pace), CPU
// time from the per-thread CPU clock, and the tick-based user/system split.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

pid_t this_tid();
std::vector<pid_t> task_ids();
std::string task_name(pid_t tid);

// Counts one kind of event of one thread while enabled. Kinds are tracepoint
// names such as "raw_syscalls/sys_enter" or "syscalls/sys_enter_write".
class TracepointCounter {
 public:
  static std::optional<TracepointCounter> open(pid_t tid, const std::string& tracepoint,
                                               std::string* why = nullptr);
  TracepointCounter(TracepointCounter&& other) noexcept;
  TracepointCounter& operator=(TracepointCounter&& other) noexcept;
  ~TracepointCounter();
  void start();  // resets and enables
  void stop();
  uint64_t count() const;

 private:
  explicit TracepointCounter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Where tracefs shows its events; mounts it when it is not mounted and we may.
std::optional<std::string> tracefs_root();

struct ThreadCpu {
  uint64_t cpu_ns = 0;        // user + system, from the thread's CPU clock
  uint64_t user_ticks = 0;    // /proc .../stat, clock ticks
  uint64_t system_ticks = 0;
  uint64_t voluntary_switches = 0;
};
std::optional<ThreadCpu> thread_cpu(pid_t tid);

ThreadCpu operator-(const ThreadCpu& a, const ThreadCpu& b);
ThreadCpu& operator+=(ThreadCpu& a, const ThreadCpu& b);

long clock_ticks_per_second();

}  // namespace bench
