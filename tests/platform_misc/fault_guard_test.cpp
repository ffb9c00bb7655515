// SPDX-License-Identifier: MIT
#include "platform/os/fault_guard.h"

#include <fenv.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/blackbox.h"

namespace {

using namespace platform;

// Faults are provoked only in children: a guard that fails to catch one
// must not take the whole test program down.

// Result slots that a child fills and the parent reads after it has ended.
template <class T>
class SharedResult {
 public:
  // The anonymous shared mapping stays common to both processes after a fork, whereas an ordinary
  // variable would be copied and the child's writes lost. The object must therefore be created
  // before the child is started.
  SharedResult() {
    void* mem = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    value_ = new (mem) T();
  }
  // The memory is released without running the destructor of T, so T should be a plain struct that
  // owns nothing.
  ~SharedResult() { munmap(value_, sizeof(T)); }
  T* operator->() { return value_; }

 private:
  T* value_;
};

// The defaults are what the parent sees if the child dies before it fills them in. They read as
// failure for the fields that must be set, while ran_past_fault starts at its passing value and
// means something only together with caught.
struct Outcome {
  bool caught = false;
  uint32_t code = 0;
  uint32_t second_code = 0;
  bool ran_past_fault = false;
  bool went_on = false;
};

// The faults are the point here: the undefined-behaviour sanitizer must let
// them reach the processor.
#define FAULTS_ON_PURPOSE __attribute__((noinline, no_sanitize("undefined")))

FAULTS_ON_PURPOSE void write_null() {
  // The pointer itself is volatile too, so the compiler cannot know that it is null and has to
  // emit a real store.
  volatile int* volatile p = nullptr;
  *p = 1;
}

FAULTS_ON_PURPOSE void divide_by_zero() {
  // Both volatile: 1 / x alone may be compiled into a compare, no division.
  volatile int dividend = 7, zero = 0;
  volatile int r = dividend / zero;
  (void)r;
}

FAULTS_ON_PURPOSE void float_divide_by_zero() {
  // By default a floating-point division by zero quietly gives infinity. Unmasking the exception
  // makes the processor raise it, which arrives as SIGFPE.
  feenableexcept(FE_DIVBYZERO);
  volatile double zero = 0.0;
  volatile double r = 1.0 / zero;
  (void)r;
}

FAULTS_ON_PURPOSE void read_past_end_of_file() {
  // The new memory file has length zero. Mapping it succeeds, and it is the first access that
  // raises SIGBUS.
  int fd = memfd_create("qvmisc-bus", 0);
  long page = sysconf(_SC_PAGESIZE);
  auto* p = static_cast<volatile char*>(
      mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0));
  volatile char c = p[0];  // the file is empty: no page behind the mapping
  (void)c;
}

FAULTS_ON_PURPOSE void illegal_instruction() { __builtin_trap(); }

#if defined(__x86_64__) || defined(__i386__)
FAULTS_ON_PURPOSE void breakpoint() { asm volatile("int3"); }
#endif

// Scenarios that need a process in which no guard has run yet, so that our
// handlers go in on top of the ones the scenario sets up: the test program is
// started again with QVMISC_FAULT_SCENARIO and plays it before main().
int play_scenario(const std::string& name) {
  if (name == "host-handler") {
    struct sigaction host {};
    host.sa_sigaction = +[](int, siginfo_t* info, void*) {
      // The fault address must reach this handler unchanged. A write through null gives 42, and
      // any other address gives 43.
      _exit(info->si_addr == nullptr ? 42 : 43);
    };
    host.sa_flags = SA_SIGINFO;
    sigemptyset(&host.sa_mask);
    sigaction(SIGSEGV, &host, nullptr);
    // This guarded run puts the guard's handlers on top of the host's. The write after it is
    // outside every guard, so it has to be passed on to the handler set up above.
    if (run_guarded(write_null) != 0xC0000005u) return 1;
    write_null();
    return 0;
  }
  // A sanitizer may have put its own handler first; these start from the
  // default action, as a plain host does.
  if (name == "default-segv" || name == "default-fpe") {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGFPE, SIG_DFL);
    if (run_guarded(write_null) != 0xC0000005u) return 1;
    if (name == "default-segv") write_null();
    else divide_by_zero();
    return 0;
  }
  if (name == "sent") {
    signal(SIGSEGV, SIG_DFL);
    // The guard does not see a signal sent from outside a fault: the default
    // action ends this child before any outcome could be looked at.
    (void)run_guarded([] { raise(SIGSEGV); });
    return 0;
  }
  if (name == "ignored") {
    signal(SIGSEGV, SIG_IGN);
    if (run_guarded(write_null) != 0xC0000005u) return 1;
    // A handler that just returned, taking the ignore setting at its word, would go back to the
    // same instruction and fault again without end. The process has to die here instead.
    write_null();
    return 0;
  }
  return 2;
}

// This runs during static initialisation, so a process started with the variable set plays its
// scenario and exits before main(). In an ordinary run the variable is unset and the initialiser
// merely gives false.
const bool g_played = [] {
  const char* name = std::getenv("QVMISC_FAULT_SCENARIO");
  if (name != nullptr) _exit(play_scenario(name));
  return false;
}();

// A forked child inherits the handlers already installed by its parent. Executing the program
// again resets caught signals to the default action, which gives the scenario its fresh start.
// Exit code 97 means that the exec failed.
testsupport::ChildResult run_fresh(const char* scenario) {
  return testsupport::run_in_child(
      [scenario] {
        setenv("QVMISC_FAULT_SCENARIO", scenario, 1);
        execl("/proc/self/exe", "platform_misc_tests", static_cast<char*>(nullptr));
        return 97;
      },
      10);
}

struct FaultCase {
  const char* name;
  void (*fault)();
  uint32_t code;
};

TEST(FaultGuard, FaultInsideGuardGivesItsCodeAndTheProcessGoesOn) {
  const FaultCase cases[] = {
      {"null write", write_null, 0xC0000005u},
      {"integer divide by zero", divide_by_zero, 0xC0000094u},
      {"float divide by zero", float_divide_by_zero, 0xC000008Eu},
      {"read past the end of a mapped file", read_past_end_of_file, 0x80000002u},
      {"illegal instruction", illegal_instruction, 0xC000001Du},
#if defined(__x86_64__) || defined(__i386__)
      {"breakpoint", breakpoint, 0x80000003u},
#endif
  };
  for (const FaultCase& c : cases) {
    SharedResult<Outcome> out;
    auto r = testsupport::run_in_child(
        [&] {
          bool past = false;
          std::optional<uint32_t> code = run_guarded([&] {
            c.fault();
            // This is reached only if the fault did not stop the body, which would mean that the
            // guard had resumed after it instead of leaving the body.
            past = true;
          });
          out->caught = code.has_value();
          out->code = code.value_or(0);
          out->ran_past_fault = past;
          // Still sound after the jump: the same fault is caught again (its
          // signal is not left blocked) and a clean body runs normally.
          out->second_code = run_guarded(c.fault).value_or(0);
          int sum = 0;
          out->went_on = !run_guarded([&] { sum = 2 + 2; }).has_value() && sum == 4;
          return 0;
        },
        10);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << c.name << ": signal " << r.signal;
    EXPECT_TRUE(out->caught) << c.name;
    EXPECT_EQ(out->code, c.code) << c.name << std::hex << " got " << out->code;
    EXPECT_EQ(out->second_code, c.code) << c.name;
    EXPECT_FALSE(out->ran_past_fault) << c.name;
    EXPECT_TRUE(out->went_on) << c.name;
  }
}

TEST(FaultGuard, SignalMapping) {
  struct Row {
    int signo, si_code;
    uint32_t code;
  };
  // No signal is raised here; the mapping is called directly. One signal can give several codes,
  // depending on si_code: SIGILL, for instance, separates an illegal instruction from a privileged
  // one. SIGUSR1 is no fault and maps to 0.
  const Row rows[] = {
      {SIGSEGV, SEGV_MAPERR, 0xC0000005u}, {SIGSEGV, SEGV_ACCERR, 0xC0000005u},
      {SIGBUS, BUS_ADRALN, 0x80000002u},   {SIGBUS, BUS_ADRERR, 0x80000002u},
      {SIGFPE, FPE_INTDIV, 0xC0000094u},   {SIGFPE, FPE_INTOVF, 0xC0000095u},
      {SIGFPE, FPE_FLTDIV, 0xC000008Eu},   {SIGFPE, FPE_FLTOVF, 0xC0000091u},
      {SIGFPE, FPE_FLTUND, 0xC0000093u},   {SIGFPE, FPE_FLTRES, 0xC000008Fu},
      {SIGFPE, FPE_FLTINV, 0xC0000090u},   {SIGFPE, FPE_FLTSUB, 0xC000008Cu},
      {SIGILL, ILL_ILLOPC, 0xC000001Du},   {SIGILL, ILL_ILLOPN, 0xC000001Du},
      {SIGILL, ILL_PRVOPC, 0xC0000096u},   {SIGILL, ILL_PRVREG, 0xC0000096u},
      {SIGTRAP, TRAP_BRKPT, 0x80000003u},  {SIGTRAP, SI_KERNEL, 0x80000003u},
      {SIGTRAP, TRAP_TRACE, 0x80000004u},  {SIGUSR1, 0, 0u},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(exception_code_for_signal(r.signo, r.si_code), r.code)
        << "signal " << r.signo << " code " << r.si_code;
  }
}

TEST(FaultGuard, EscapingCppExceptionGivesE06D7363) {
  EXPECT_EQ(run_guarded([] { throw std::runtime_error("lost"); }), 0xE06D7363u);
  // A thrown int has no common base with std::exception, so the guard must catch every type.
  EXPECT_EQ(run_guarded([] { throw 42; }), 0xE06D7363u);
  // Calling an empty std::function throws std::bad_function_call, so it ends like any other
  // escaping exception.
  EXPECT_EQ(run_guarded(std::function<void()>()), 0xE06D7363u);
  // Handled inside the body, it is no exception of the guard's.
  bool handled = false;
  EXPECT_EQ(run_guarded([&] {
              try {
                throw std::logic_error("kept");
              } catch (const std::logic_error&) {
                handled = true;
              }
            }),
            std::nullopt);
  EXPECT_TRUE(handled);
}

struct NestedOutcome {
  uint32_t inner_fault = 0, inner_throw = 0, outer = 0;
  bool inner_clean = false, outer_went_on = false, ran_past_outer = false;
};

TEST(FaultGuard, InnermostGuardTakesTheFault) {
  SharedResult<NestedOutcome> out;
  auto r = testsupport::run_in_child(
      [&] {
        bool past = false;
        auto outer = run_guarded([&] {
          // Each inner guard has to hand control back to the outer body and make the outer guard
          // the active one again, whether it ended by a fault, by an exception or cleanly.
          out->inner_fault = run_guarded(write_null).value_or(0);
          out->inner_throw = run_guarded([] { throw 1; }).value_or(0);
          out->inner_clean = !run_guarded([] {}).has_value();
          out->outer_went_on = true;
          // A different fault from the inner one, so that a code left over from the inner guard
          // could not pass for the outer result.
          divide_by_zero();
          past = true;
        });
        out->outer = outer.value_or(0);
        out->ran_past_outer = past;
        return 0;
      },
      10);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "signal " << r.signal;
  EXPECT_EQ(out->inner_fault, 0xC0000005u);
  EXPECT_EQ(out->inner_throw, 0xE06D7363u);
  EXPECT_TRUE(out->inner_clean);
  EXPECT_TRUE(out->outer_went_on);
  EXPECT_EQ(out->outer, 0xC0000094u);
  EXPECT_FALSE(out->ran_past_outer);
}

struct ThreadOutcome {
  uint32_t worker_first = 0, worker_second = 0, main_code = 0;
};

TEST(FaultGuard, GuardsOnTwoThreadsAtOnce) {
  SharedResult<ThreadOutcome> out;
  auto r = testsupport::run_in_child(
      [&] {
        std::atomic<int> both_in{0};
        // Brings both threads inside their guards before either one faults; otherwise the first
        // could be done before the second begins. The wait is capped at 2000 rounds of 1 ms, so a
        // missing partner delays the child by about two seconds but does not hang it.
        auto meet = [&] {
          both_in.fetch_add(1);
          for (int i = 0; i < 2000 && both_in.load() < 2; ++i) usleep(1000);
        };
        std::thread worker([&] {
          // The two threads provoke different faults at about the same time. If the guards shared
          // their state between threads, the codes could end up swapped.
          out->worker_first = run_guarded([&] {
                                meet();
                                write_null();
                              }).value_or(0);
          out->worker_second = run_guarded(divide_by_zero).value_or(0);
        });
        out->main_code = run_guarded([&] {
                           meet();
                           divide_by_zero();
                         }).value_or(0);
        worker.join();
        return 0;
      },
      10);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "signal " << r.signal;
  EXPECT_EQ(out->worker_first, 0xC0000005u);
  EXPECT_EQ(out->worker_second, 0xC0000094u);
  EXPECT_EQ(out->main_code, 0xC0000094u);
}

// Each level keeps at least 256 bytes on the stack, and using frame[0] after the call prevents a
// tail call that would reuse the frame. A 256 KiB stack is therefore gone within about 1024
// levels, long before limit. That limit is volatile so that the compiler cannot reason about where
// the recursion ends.
int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  static volatile int limit = 1 << 30;
  if (depth >= limit) return 0;
  return recurse(depth + 1) + frame[0];
}

TEST(FaultGuard, RunningOffTheStackGivesStackOverflow) {
  SharedResult<Outcome> out;
  auto r = testsupport::run_in_child(
      [&] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t t;
        auto body = +[](void* arg) -> void* {
          auto* o = static_cast<Outcome*>(arg);
          // The overflow arrives as SIGSEGV, like a null write, yet must be reported as
          // 0xC00000FD. With this thread's stack used up, the signal handler needs another stack
          // to run on.
          auto code = run_guarded([] { recurse(0); });
          o->caught = code.has_value();
          o->code = code.value_or(0);
          // The thread still has its stack after the jump.
          o->went_on = !run_guarded([] {}).has_value();
          return nullptr;
        };
        if (pthread_create(&t, &attr, body, out.operator->()) != 0) return 3;
        pthread_join(t, nullptr);
        return 0;
      },
      10);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << "signal " << r.signal;
  EXPECT_TRUE(out->caught);
  EXPECT_EQ(out->code, 0xC00000FDu) << std::hex << out->code;
  EXPECT_TRUE(out->went_on);
}

TEST(FaultGuard, FaultOutsideEveryGuardStillKillsBySignal) {
  struct Case {
    const char* scenario;
    int signal;
  };
  for (Case c : {Case{"default-segv", SIGSEGV}, Case{"default-fpe", SIGFPE}}) {
    auto r = run_fresh(c.scenario);
    // An exit code, even a nonzero one, would hide the crash from whoever started the process, so
    // both the death by signal and the original signal number are checked.
    EXPECT_FALSE(r.exited) << c.scenario << ": exit code " << r.exit_code;
    EXPECT_EQ(r.signal, c.signal) << c.scenario;
  }
}

TEST(FaultGuard, FaultOutsideGoesToTheHandlerInstalledBefore) {
  auto r = run_fresh("host-handler");
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 42);
}

TEST(FaultGuard, IgnoredFaultOutsideDiesInsteadOfLooping) {
  auto r = run_fresh("ignored");
  EXPECT_FALSE(r.exited) << "exit code " << r.exit_code;
  // The signal ends the process although it was set to be ignored.
  EXPECT_EQ(r.signal, SIGSEGV);
}

TEST(FaultGuard, SentSignalIsNoFaultOfTheBody) {
  auto r = run_fresh("sent");
  EXPECT_FALSE(r.exited) << "exit code " << r.exit_code;
  // raise() sends the signal without any faulting instruction, so the guard must leave it to the
  // default action even though the body was running inside it.
  EXPECT_EQ(r.signal, SIGSEGV);
}

}  // namespace
