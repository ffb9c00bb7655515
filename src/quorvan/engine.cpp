// SPDX-License-Identifier: MIT
// The process's engine state and the engine's end: EndCom takes down what
// the start (engine_start.cpp) made, Suspende and Ativa hold and release its
// threads. Talks to the link thread and the main loop only through the
// EngineInstance each of them holds.
#include "quorvan/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "quorvan/diagnostics.h"
#include "quorvan/engine_block.h"
#include "platform/os/errors.h"
#include "platform/os/message_box.h"
#include "platform/os/process.h"
#include "platform/serial/uart.h"

namespace quorvan {

namespace {

// Process state is allocated once and never destroyed: engine threads left
// behind by EndCom may still run while the process runs its static destructors.
struct ProcessState {
  std::mutex engine_mutex;
  std::shared_ptr<EngineInstance> engine;

  // The configuration the last StartCom read, never changed once published:
  // a reader on any thread holds whole, stable bytes while a later StartCom
  // reads the file again, and the snapshot goes when its last reader lets go.
  std::mutex config_mutex;
  std::shared_ptr<const NetworkConfig> config;
  std::atomic<uint32_t> uart_base{0};
  PollSchedule schedule;
  StageText startcom_stage;

  std::atomic<int32_t> watchdog_count{0};
  std::atomic<int32_t> watchdog_last{-1};
  std::mutex timer_mutex;
  std::shared_ptr<platform::MessageQueue> timer_queue;
  uint32_t timer_id = 0;

  std::atomic<uint32_t> handle_generation{0};
};

ProcessState& State() {
  static ProcessState* state = [] {
    auto* s = new ProcessState;
    s->config = std::make_shared<const NetworkConfig>();
    return s;
  }();
  return *state;
}

}  // namespace

std::shared_ptr<EngineInstance> TakeEngine() {
  ProcessState& s = State();
  std::lock_guard lock(s.engine_mutex);
  return std::exchange(s.engine, nullptr);
}

void PublishEngine(std::shared_ptr<EngineInstance> engine) {
  ProcessState& s = State();
  std::lock_guard lock(s.engine_mutex);
  s.engine = std::move(engine);
}

void StopWatchdogTimer() {
  ProcessState& s = State();
  std::lock_guard lock(s.timer_mutex);
  // false: the timer's thread queue already ended, and its timers with it.
  if (s.timer_id != 0 && s.timer_queue) (void)s.timer_queue->kill_timer(s.timer_id);
  s.timer_id = 0;
  s.timer_queue.reset();
}

int64_t NewPortHandle() {
  const uint32_t generation = ++State().handle_generation & kPortHandleGenerationMask;
  return PortHandleOf(platform::current_process_id(), generation);
}

void KeepWatchdogTimer(std::shared_ptr<platform::MessageQueue> queue, uint32_t id) {
  ProcessState& s = State();
  std::lock_guard lock(s.timer_mutex);
  s.timer_queue = std::move(queue);
  s.timer_id = id;
}

namespace {

struct EngineThreads {
  std::shared_ptr<platform::Thread> link, service;
};

// The engine's threads as they stand, taken under their lock.
EngineThreads ThreadsOf(EngineInstance& e) {
  std::lock_guard lock(e.threads_mutex);
  return {e.io_thread, e.service_thread};
}

void LogStopWait(platform::WaitResult result, const char* timeout_fmt, const char* failed_text,
                 const char* abandoned_text, const std::string& stage) {
  char text[250];
  switch (result) {
    case platform::WaitResult::Signalled:
      return;
    case platform::WaitResult::Timeout:
      std::snprintf(text, sizeof text, timeout_fmt, stage.c_str());
      break;
    case platform::WaitResult::Failed:
      std::snprintf(text, sizeof text, failed_text, stage.c_str());
      break;
    case platform::WaitResult::Abandoned:
      std::snprintf(text, sizeof text, abandoned_text, stage.c_str());
      break;
  }
  LogEvent(text);
}

void ResumeToEnd(const std::shared_ptr<platform::Thread>& thread) {
  if (!thread || thread->is_current()) return;
  while (thread->suspend_count() > 0) {
    if (thread->resume() < 0) return;
  }
}

// How long a stop waits for each thread, and what it says when one does not end.
struct StopWaits {
  uint32_t wait_ms;
  bool log;
};

// What a stop records when a thread does not end: its wait timed out,
// failed, or was abandoned (each with the thread's stage text).
struct StopTexts {
  const char* timed_out;
  const char* failed;
  const char* abandoned;
};
constexpr StopTexts kLinkStopTexts{"IOThread nao respondeu apos 15s ao evento de finalizacao %s",
                                   "WAIT_FAILED esperando finalizacao da IOThread",
                                   "WAIT_ABANDONED esperando finalizacao da IOThread"};
constexpr StopTexts kServiceStopTexts{"LacoThread nao respondeu apos 15s ao evento de finalizacao %s",
                                      "WAIT_FAILED esperando finalizacao da LacoThread %s",
                                      "WAIT_ABANDONED esperando finalizacao da LacoThread %s"};

// Waits for a thread told to stop; true when it ended.
bool JoinStopped(platform::Thread& thread, const StopWaits& waits, const StopTexts& texts, const StageText& stage) {
  const platform::WaitResult r = thread.join(waits.wait_ms);
  if (waits.log) LogStopWait(r, texts.timed_out, texts.failed, texts.abandoned, stage.get());
  return r == platform::WaitResult::Signalled;
}

// Stops both threads of an engine taken out of the process state: the link
// thread first (it may still owe a reply from the service thread), then the
// service thread. True when both ended. The calling thread, when it is one
// of them, is not waited for (it ends right after this call).
bool StopThreads(EngineInstance& e, const StopWaits& waits) {
  EngineBlock& b = Block();
  const EngineThreads threads = ThreadsOf(e);
  bool ended = true;
  // A link thread waiting for a reply or a download's next block sees the
  // stop at once instead of after its 5-second wait.
  e.exchange.stop_link();
  // A suspended thread could not see its stop at all: both are let go to
  // end (the service thread may still owe the link thread a reply).
  ResumeToEnd(threads.link);
  ResumeToEnd(threads.service);
  if (threads.link && !threads.link->is_current()) {
    if (!JoinStopped(*threads.link, waits, kLinkStopTexts, b.IOThreadStage)) ended = false;
  } else if (threads.link) {
    ended = false;
  }
  // Only the service thread itself cannot wait for its own end (it stops
  // itself on a quit message).
  const bool on_service_thread = threads.service && threads.service->is_current();
  // Wakes a frame wait in progress too: with the link thread gone no frame
  // can come, and the service thread would otherwise see its stop only when
  // its 767 ms wait runs out, which every clock exchange pays through EndCom.
  e.exchange.stop_readers();
  ResumeToEnd(threads.service);
  if (threads.service && !on_service_thread && !JoinStopped(*threads.service, waits, kServiceStopTexts, b.LacoThreadStage))
    ended = false;
  if (on_service_thread) ended = false;
  return ended;
}

int32_t EndComBody() {
  std::shared_ptr<EngineInstance> e = TakeEngine();
  if (!e) {
    StopWatchdogTimer();
    return 1;
  }
  Block().EngineRunning = 0;
  const bool ended = StopThreads(*e, {kThreadStopWaitMs, true});
  StopWatchdogTimer();
  const int32_t rc = Release(*e, ended);
  platform::sleep_ms(100);
  return rc;
}

}  // namespace

// Gives back what a start created. Threads that are still running keep their
// own references; their events are then left open (IoStopEvent and
// LoopStopEvent stay set) so that they end at their next stop test.
int32_t Release(EngineInstance& e, bool threads_ended) {
  {
    std::lock_guard lock(e.threads_mutex);
    e.io_thread.reset();
    e.service_thread.reset();
  }
  int32_t rc = 0;
  if (e.port) {
    platform::uart_unbind(e.UartBase, e.port.get());
    rc = e.port->close();
  }
  int64_t mine = e.handle;
  Block().PortHandle.compare_exchange_strong(mine, kInvalidPortHandle);
  if (threads_ended) e.exchange.close_events();
  ReleaseEngineOwner();
  return rc;
}

std::shared_ptr<EngineInstance> CurrentEngine() {
  ProcessState& s = State();
  std::lock_guard lock(s.engine_mutex);
  return s.engine;
}

std::shared_ptr<const NetworkConfig> CurrentConfig() {
  ProcessState& s = State();
  std::lock_guard lock(s.config_mutex);
  return s.config;
}

void PublishConfig(const NetworkConfig& config) {
  ProcessState& s = State();
  std::lock_guard lock(s.config_mutex);
  if (s.config->bytes == config.bytes) return;
  s.config = std::make_shared<const NetworkConfig>(config);
}

PollSchedule& Schedule() { return State().schedule; }
std::string StartComStage() { return State().startcom_stage.get(); }
void SetStartComStage(const char* text) { State().startcom_stage.set(text); }
uint32_t ConfiguredUartBase() { return State().uart_base; }
void SetConfiguredUartBase(uint32_t base) { State().uart_base = base; }
std::atomic<int32_t>& WatchdogCount() { return State().watchdog_count; }
std::atomic<int32_t>& WatchdogLast() { return State().watchdog_last; }

size_t WatchdogTimersRunning() {
  ProcessState& s = State();
  std::lock_guard lock(s.timer_mutex);
  return s.timer_id != 0 ? 1 : 0;
}

int32_t EndCom() {
  int32_t rc = 1;
  GuardFaults([] { return std::string("EndComm"); }, [&] { rc = EndComBody(); });
  return rc;
}

// Suspends or resumes both engine threads, stopping at the first that fails:
// suspension takes the service thread first, resumption the link thread first.
int32_t ControlThreads(const char* site, bool suspend) {
  int32_t rc = 1;
  GuardFaults([site] { return std::string(site); },
          [&] {
            auto e = CurrentEngine();
            if (!e) return;
            const EngineThreads threads = ThreadsOf(*e);
            for (const auto& t : {suspend ? threads.service : threads.link, suspend ? threads.link : threads.service}) {
              int error = 0;
              if (t && (suspend ? t->suspend(&error) : t->resume(&error)) < 0) {
                rc = error != 0 ? error : platform::kErrNoThread;
                return;
              }
            }
            rc = 0;
          });
  return rc;
}

int32_t Suspende() { return ControlThreads("Suspende", true); }

int32_t Ativa() { return ControlThreads("Ativa", false); }

int32_t NTerm() {
  int32_t count = 0;
  GuardFaults([] { return std::string("NTerm"); }, [&] { count = Block().TerminalCount; });
  return count;
}

int32_t CommError() {
  int32_t result = 0;
  GuardFaults([] { return std::string("CommError"); },
          [&] {
            EngineBlock& b = Block();
            const uint8_t recorded = b.LastCommError.exchange(0);
            result = (recorded != 0 && b.PortHandle != kInvalidPortHandle) ? 1 : 0;
          });
  return result;
}

int32_t PrioridadeBaixa(int32_t position) {
  EngineBlock& b = Block();
  if (position < 1 || position >= static_cast<int32_t>(b.TerminalCount.load()) ||
      position >= kPositions) {
    return 1;
  }
  Schedule().demote(position, b.LowPollSkip);
  return 0;
}

void ReleaseAtUnload() {
  StopWatchdogTimer();
  std::shared_ptr<EngineInstance> e = TakeEngine();
  if (!e) return;
  Block().EngineRunning = 0;
  // The loader's lock is held: a thread that does not end at once is left
  // to its stop events rather than waited for.
  Release(*e, StopThreads(*e, {kUnloadStopWaitMs, false}));
}

}  // namespace quorvan
