// SPDX-License-Identifier: MIT
// The per-process engine: the state each process that starts the engine keeps,
// and the control functions around it (start, stop, suspend, the watchdog).
//
// One started engine is one EngineInstance: the port, the exchange (the six
// events and the two buffers) and the two threads. Each engine thread holds
// its own reference to its instance, so a thread that did not stop in time and is left behind by
// EndCom only ever touches its own (closed) port, its own events and buffers,
// never those of the next engine.
//
// Choices where the system's own rules leave things open:
// - A process that does not run the machine's engine itself (another live
//   process owns the shared block) never uses or closes the other's port:
//   there AbrePorta and StartCom return 0 and change nothing machine-wide,
//   EndCom stops only this process's watchdog timer and returns 1, and
//   Suspende and Ativa return 1. Its watchdog leaves the other's engine alone
//   while that owner lives, and takes the engine over (restart) once the
//   owner is gone.
// - The configuration's count byte is cut to the number of declared slots and
//   to 32; a negative byte widens to a count above them, so it is cut the
//   same way. AbrePorta cuts a count above 32 to 32.
// - No port flag set: AbrePorta fails with ENOENT (2), the retrying state.
// - AbrePorta with a null port name, or a null poll list for a count above 0,
//   returns 1 and does nothing.
// - AbrePorta called directly while this process's engine runs returns 0 and
//   changes nothing.
// - A start that fails half-way releases the port and whatever it created.
// - StartCom publishes the configuration as a snapshot that is never changed
//   afterwards: a second StartCom on a running engine reads the file again
//   without rewriting bytes that the engine's threads are reading.
// - Only the process that runs the engine sets EngineRunning.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quorvan/config.h"
#include "quorvan/exchange.h"
#include "wire/frame.h"
#include "platform/os/event.h"
#include "platform/os/message_queue.h"
#include "platform/serial/serial_port.h"
#include "platform/os/thread.h"
#include "quorvan/poll_schedule.h"

namespace quorvan {

// The system's poll table holds 64 entries; AbrePorta cuts the count to
// kPositions, so only that many are ever used.
inline constexpr int kPollListSize = 64;
static_assert(kPollListSize >= kPositions);
inline constexpr size_t kEngineStackSize = 10240;
inline constexpr uint32_t kWatchdogPeriodMs = 2000;
inline constexpr uint32_t kThreadStopWaitMs = 15000;
// At unload, under the loader's lock, a thread gets this long to end.
inline constexpr uint32_t kUnloadStopWaitMs = 500;

// One started engine: the port, the hand-off between its threads, the threads
// and the poll list.
struct EngineInstance {
  platform::SerialPortPtr port;
  int64_t handle = -1;  // the value published as PortHandle
  uint32_t UartBase = 0;
  platform::CommSettings SavedDcb;
  std::array<uint16_t, kPollListSize> PollList{};
  int poll_count = 0;  // positions in use, at most kPositions
  std::atomic<int32_t> PollPosition{0};

  Exchange exchange;

  std::mutex threads_mutex;
  std::shared_ptr<platform::Thread> io_thread, service_thread;
  std::mutex service_queue_mutex;
  std::shared_ptr<platform::MessageQueue> service_queue;  // set by LacoThread when it starts
};

// The engine this process runs, or nullptr.
std::shared_ptr<EngineInstance> CurrentEngine();

// The configuration read by the last StartCom of this process; it stays whole
// for as long as the caller holds it, also when a StartCom replaces it.
std::shared_ptr<const NetworkConfig> CurrentConfig();
// The per-position poll tables of this process.
PollSchedule& Schedule();
// StartCom's own stage text.
std::string StartComStage();

int32_t StartCom();
int32_t AbrePorta(const char* port_name, uint16_t count, const uint16_t* poll_list);
int32_t EndCom();
int32_t Suspende();
int32_t Ativa();
int32_t NTerm();
int32_t CommError();
int32_t PrioridadeBaixa(int32_t position);

// The watchdog's state: the progress counter the link thread advances and
// the value the last tick saw.
std::atomic<int32_t>& WatchdogCount();
std::atomic<int32_t>& WatchdogLast();
// One tick of the watchdog (its timer procedure).
void WatchdogTick();
// Timers the watchdog holds: 0 or 1. Only tests ask.
size_t WatchdogTimersRunning();

// At unload: a running engine gives its port and the shared block back
// without the long waits of EndCom.
void ReleaseAtUnload();

// --- the start's way into the process state (engine_start.cpp) ------------

void PublishEngine(std::shared_ptr<EngineInstance> engine);
// Takes the published engine out of the process state; nullptr when none.
std::shared_ptr<EngineInstance> TakeEngine();
// Publishes the configuration read by StartCom, unless it is the same.
void PublishConfig(const NetworkConfig& config);
void SetStartComStage(const char* text);
// The UART base of the configuration's port, for the next AbrePorta.
uint32_t ConfiguredUartBase();
void SetConfiguredUartBase(uint32_t base);

// PortHandle: the process id above a start's generation, so that the
// handles of two starts, or of two processes, never compare equal.
inline constexpr int kPortHandleGenerationBits = 20;
inline constexpr uint32_t kPortHandleGenerationMask = (1u << kPortHandleGenerationBits) - 1;
constexpr int64_t PortHandleOf(uint32_t process_id, uint32_t generation) {
  return (static_cast<int64_t>(process_id) << kPortHandleGenerationBits) | (generation & kPortHandleGenerationMask);
}
int64_t NewPortHandle();

// Gives back what a start created: the port, the published PortHandle, the
// engine's ownership, and its events when its threads ended.
int32_t Release(EngineInstance& e, bool threads_ended);

// Keeps the watchdog's timer (its queue and id) in place of any earlier one.
void KeepWatchdogTimer(std::shared_ptr<platform::MessageQueue> queue, uint32_t id);
void StopWatchdogTimer();

}  // namespace quorvan
