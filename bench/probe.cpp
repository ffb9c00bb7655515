// SPDX-License-Identifier: MIT
#include "bench/probe.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

// Reads per-thread figures of the current process from the kernel. A caller lists thread ids from
// procfs, then takes thread_cpu snapshots before and after a stretch of work and subtracts them,
// or opens a counter on one thread and brackets the work with start and stop. A counter first
// needs tracefs to turn a tracepoint name into the numeric id that perf takes. Failures come back
// as empty optionals, empty containers or zeros.
pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::vector<pid_t> task_ids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* d = ::readdir(dir)) {
    // Thread directories have numeric names; this drops "." and "..".
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atoi(d->d_name)));
  }
  ::closedir(dir);
  return out;
}

std::string task_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::optional<std::string> tracefs_root() {
  for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    struct stat st {};
    // Tests for events, since the bare mount point can exist with nothing mounted on it.
    if (::stat((std::string(root) + "/events").c_str(), &st) == 0) return std::string(root);
  }
  // Mounting needs privilege, and the mount outlives this process.
  if (::mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0) {
    return std::string("/sys/kernel/tracing");
  }
  return std::nullopt;
}

std::optional<TracepointCounter> TracepointCounter::open(pid_t tid, const std::string& tracepoint,
                                                         std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return std::optional<TracepointCounter>();
  };
  const auto root = tracefs_root();
  if (!root) return fail("tracefs is not mounted and cannot be mounted");
  std::ifstream id_file(*root + "/events/" + tracepoint + "/id");
  uint64_t id = 0;
  // An unreadable id file ends here as well as an unknown name.
  if (!(id_file >> id)) return fail("no tracepoint " + tracepoint);
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = id;
  // Nothing is counted until start() enables the event.
  attr.disabled = 1;
  attr.sample_period = 0;
  // The two -1 arguments mean any CPU, so the count follows the thread when it migrates, and no
  // event group.
  const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd < 0) return fail(std::string("perf_event_open: ") + std::strerror(errno));
  return TracepointCounter(fd);
}

// The source gives up its descriptor, so only one object closes it.
TracepointCounter::TracepointCounter(TracepointCounter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TracepointCounter& TracepointCounter::operator=(TracepointCounter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TracepointCounter::~TracepointCounter() {
  if (fd_ >= 0) ::close(fd_);
}

void TracepointCounter::start() {
  ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
  ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
}

void TracepointCounter::stop() { ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0); }

uint64_t TracepointCounter::count() const {
  uint64_t value = 0;
  // A failed read gives 0, which a caller cannot tell from no events.
  if (::read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

long clock_ticks_per_second() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

// Empty only when the CPU clock cannot be read; if the procfs files cannot be opened, their fields
// stay 0.
std::optional<ThreadCpu> thread_cpu(pid_t tid) {
  ThreadCpu out;
  // The per-thread CPU clock of another thread of this process, as glibc's
  // pthread_getcpuclockid builds it from a kernel thread id.
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  out.cpu_ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);

  const std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // Fields after the command name, which may hold blanks: state is field 3,
    // utime 14, stime 15.
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
      // Searching for the last ')' copes with names that contain one: in "7 (a) b) S 1" the rest
      // starts at "S", which is field 3.
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      for (int n = 3; rest >> field; ++n) {
        if (n == 14) out.user_ticks = std::stoull(field);
        if (n == 15) {
          out.system_ticks = std::stoull(field);
          break;
        }
      }
    }
  }
  std::ifstream status(base + "/status");
  while (std::getline(status, line)) {
    // Matching at position 0 keeps out the "nonvoluntary_ctxt_switches:" line.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      out.voluntary_switches = std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return out;
}

// a must be the later snapshot of the same threads: the fields are unsigned, so 5 - 7 would wrap
// to a huge value.
ThreadCpu operator-(const ThreadCpu& a, const ThreadCpu& b) {
  return ThreadCpu{a.cpu_ns - b.cpu_ns, a.user_ticks - b.user_ticks, a.system_ticks - b.system_ticks,
                   a.voluntary_switches - b.voluntary_switches};
}

ThreadCpu& operator+=(ThreadCpu& a, const ThreadCpu& b) {
  a.cpu_ns += b.cpu_ns;
  a.user_ticks += b.user_ticks;
  a.system_ticks += b.system_ticks;
  a.voluntary_switches += b.voluntary_switches;
  return a;
}

}  // namespace bench
