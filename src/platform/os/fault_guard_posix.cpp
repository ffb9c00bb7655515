// SPDX-License-Identifier: MIT
#include "platform/os/fault_guard.h"

#include <cxxabi.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
// How far below the lowest byte of a thread's stack a SIGSEGV still counts as
// running off its end: the guard page, and the pages a large frame can skip.
constexpr uintptr_t kMinStackGuardWindow = 64 * 1024;
constexpr size_t kAltStackSize = 64 * 1024;

struct Frame {
  sigjmp_buf env;
  Frame* outer;
};

// Read by the signal handler, so initial-exec: no lazy TLS allocation can
// happen inside the handler, even when this code sits in a dlopen()ed library.
#define GUARD_TLS thread_local __attribute__((tls_model("initial-exec")))
GUARD_TLS Frame* t_top = nullptr;
GUARD_TLS uint32_t t_code = 0;
GUARD_TLS uintptr_t t_stack_low = 0;
GUARD_TLS uintptr_t t_stack_window = 0;

// Written before our handlers go live and never again.
struct sigaction g_previous[NSIG];
std::once_flag g_install_once;
uintptr_t g_page_size = 4096;  // sysconf() is no call for a signal handler

void pass_on(int signo, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous[signo];
  bool sent = info != nullptr && info->si_code <= 0;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(signo, info, context);
    return;
  }
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN && sent) return;
  if ((prev.sa_flags & SA_SIGINFO) || prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) {
    // A fault that is ignored would come back at once, forever; the kernel
    // itself kills for an ignored fault, so an ignored one dies here too.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    // Still blocked while we run: it is delivered, by default, as we return.
    raise(signo);
    return;
  }
  prev.sa_handler(signo);
}

// The mappings a SIGBUS may be mended in; read by the handler, so plain
// atomics in a fixed table, changed under a mutex by their owners.
struct WatchedMapping {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> size{0};
  std::atomic<int> fd{-1};
};
constexpr size_t kWatchedMappings = 4;
WatchedMapping g_watched[kWatchedMappings];
std::mutex g_watched_mutex;

// True when address lies in a watched mapping that is whole again.
bool mend_mapping(const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  for (WatchedMapping& w : g_watched) {
    const uintptr_t base = w.base.load(std::memory_order_acquire);
    const size_t size = w.size.load(std::memory_order_acquire);
    if (base == 0 || a < base || a - base >= size) continue;
    const int fd = w.fd.load(std::memory_order_acquire);
    struct stat st {};
    // Only a shrunk object is grown: one already as long again faults for
    // another reason, and a retry would fault forever.
    if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < size &&
        ftruncate(fd, static_cast<off_t>(size)) == 0)
      return true;
    void* again = mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return again != MAP_FAILED;
  }
  return false;
}

bool off_stack_end(const void* address) {
  auto a = reinterpret_cast<uintptr_t>(address);
  uintptr_t low = t_stack_low;
  if (low == 0) return false;
  return a < low + g_page_size && a + t_stack_window >= low;
}

extern "C" void on_fault(int signo, siginfo_t* info, void* context) {
  Frame* top = t_top;
  // Whatever stood in a truncated block is gone: a guarded body that was
  // using it ends as the fault it is (its report reads the block again, and
  // finds it whole); anywhere else the access is simply retried.
  if (signo == SIGBUS && info != nullptr && info->si_code == BUS_ADRERR && mend_mapping(info->si_addr) &&
      top == nullptr)
    return;
  if (top == nullptr || info == nullptr || info->si_code <= 0) {
    pass_on(signo, info, context);
    return;
  }
  t_code = (signo == SIGSEGV && off_stack_end(info->si_addr))
               ? EXCEPTION_STACK_OVERFLOW
               : exception_code_for_signal(signo, info->si_code);
  siglongjmp(top->env, 1);
}

void install_handlers() {
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_page_size = static_cast<uintptr_t>(page);
  for (int signo : kFaultSignals) {
    sigaction(signo, nullptr, &g_previous[signo]);
    struct sigaction ours {};
    ours.sa_sigaction = on_fault;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    sigaction(signo, &ours, nullptr);
  }
}

// A stack overflow can only be handled on a stack of its own; each thread
// gets one when it first enters a guard, and gives it back when it ends.
class ThreadSetup {
 public:
  ThreadSetup() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0, guard = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        pthread_attr_getguardsize(&attr, &guard);
        t_stack_low = reinterpret_cast<uintptr_t>(addr);
        t_stack_window = std::max<uintptr_t>(guard, kMinStackGuardWindow);
      }
      pthread_attr_destroy(&attr);
    }
    stack_t current{};
    // A sanitizer or the host may already have given this thread one.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    size_ = std::max<size_t>(kAltStackSize, static_cast<size_t>(sysconf(_SC_MINSIGSTKSZ)) * 4);
    void* mem = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size_;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(mem, size_);
      return;
    }
    stack_ = mem;
  }
  ~ThreadSetup() {
    if (stack_ == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(stack_, size_);
  }
  ThreadSetup(const ThreadSetup&) = delete;
  ThreadSetup& operator=(const ThreadSetup&) = delete;

 private:
  void* stack_ = nullptr;
  size_t size_ = 0;
};

[[gnu::noinline]] std::optional<uint32_t> call_body(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind all the way
  } catch (...) {
    return EXCEPTION_CPP;
  }
}

}  // namespace

void keep_mapping_whole(void* base, size_t size, int fd) {
  std::call_once(g_install_once, install_handlers);
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard lock(g_watched_mutex);
  for (WatchedMapping& w : g_watched) {
    if (w.base.load() != 0) continue;
    w.fd.store(own, std::memory_order_release);
    w.size.store(size, std::memory_order_release);
    w.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return;
  }
  if (own >= 0) close(own);
}

void forget_mapping(void* base) {
  std::lock_guard lock(g_watched_mutex);
  for (WatchedMapping& w : g_watched) {
    if (w.base.load() != reinterpret_cast<uintptr_t>(base)) continue;
    w.base.store(0, std::memory_order_release);
    const int fd = w.fd.exchange(-1);
    w.size.store(0, std::memory_order_release);
    if (fd >= 0) close(fd);
  }
}

uint32_t exception_code_for_signal(int signo, int si_code) {
  switch (signo) {
    case SIGSEGV:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return EXCEPTION_DATATYPE_MISALIGNMENT;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTSUB: return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
      }
    case SIGILL:
      return (si_code == ILL_PRVOPC || si_code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                              : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGTRAP:
      return si_code == TRAP_TRACE ? EXCEPTION_SINGLE_STEP : EXCEPTION_BREAKPOINT;
    default:
      return 0;
  }
}

std::optional<uint32_t> run_guarded(const std::function<void()>& body) {
  std::call_once(g_install_once, install_handlers);
  static thread_local ThreadSetup setup;
  (void)setup;

  Frame frame;
  frame.outer = t_top;
  t_top = &frame;
  std::optional<uint32_t> result;
  if (sigsetjmp(frame.env, 1) == 0) {
    try {
      result = call_body(body);
    } catch (...) {
      t_top = frame.outer;
      throw;
    }
  } else {
    result = t_code;
  }
  t_top = frame.outer;
  return result;
}

}  // namespace platform
