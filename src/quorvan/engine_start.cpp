// SPDX-License-Identifier: MIT
// The engine's start: StartCom reads the configuration and opens the port
// through AbrePorta, which starts the link thread and the service thread; the
// watchdog restarts an engine whose link thread stopped making progress. The
// one unit that knows the thread bodies: everything below it reaches the
// threads only through their EngineInstance.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "quorvan/diagnostics.h"
#include "quorvan/engine.h"
#include "quorvan/engine_block.h"
#include "quorvan/link_thread.h"
#include "quorvan/main_loop.h"
#include "platform/os/errors.h"
#include "platform/os/message_box.h"
#include "platform/os/message_queue.h"
#include "platform/os/process.h"
#include "platform/serial/uart.h"
#include "wire/line_settings.h"

namespace quorvan {

namespace {

// The timer lives on the message queue of the thread that called StartCom. An earlier timer is
// stopped first, so a restart leaves one timer ticking, not two.
void StartWatchdogTimer() {
  StopWatchdogTimer();
  auto queue = platform::MessageQueue::current();
  const uint32_t id = queue->set_timer(kWatchdogPeriodMs, [] { WatchdogTick(); });
  KeepWatchdogTimer(std::move(queue), id);
}

[[noreturn]] void EndProcessForConfig(const char* message) {
  platform::message_box(message, "Quorvan.dll", platform::MB_OK | platform::MB_ICONWARNING);
  std::fflush(nullptr);
  platform::end_process(1);
}

}  // namespace

// Returns AbrePorta's result: 0 also when the engine already runs here or in another process. Each
// step first records its stage, so that the fault guard's site text names the step that was under
// way.
int32_t StartCom() {
  static const char* const kPortNames[4] = {"COM1", "COM2", "COM3", "COM4"};
  RepairEngineBlock();
  EngineBlock& b = Block();
  Schedule().reset(b.LowPollSkip);

  int32_t rc = 0;
  GuardFaults([] { return "StartComm" + StartComStage(); },
          [&] {
            SetStartComStage(" p1");
            EnsureLogLock();

            SetStartComStage(" em config()");
            char message[128];
            NetworkConfig config;
            // EndProcessForConfig does not return, so only a configuration that ReadConfig
            // accepted is published.
            if (!ReadConfig(config, message, sizeof message)) EndProcessForConfig(message);
            PublishConfig(config);

            SetStartComStage(" p5");
            const char* port_name = "";
            // No break: with several ports flagged the highest wins, so flags for COM1 and COM3
            // open COM3 with its UART base. With none flagged the name stays empty and AbrePorta
            // answers kErrNotFound.
            for (int port = 0; port < 4; ++port) {
              if (config.port_flag(port)) {
                port_name = kPortNames[port];
                SetConfiguredUartBase(config.uart_base(port));
              }
            }

            SetStartComStage(" p6");
            uint16_t poll_list[kSlots] = {};
            int declared = 0;
            // Packs the declared addresses without gaps: slots holding 0, 7, 0, 9 give the list 7,
            // 9 and declared = 2.
            for (int slot = 0; slot < kSlots; ++slot) {
              const uint16_t address = config.address(slot);
              if (address != 0) poll_list[declared++] = address;
            }
            // The signed byte widens to 16 bits as AbrePorta's unsigned count
            // takes it: a negative byte is a count far above the declared
            // slots, and is cut to them like any other.
            const uint16_t widened = static_cast<uint16_t>(static_cast<int16_t>(config.terminal_count()));
            // A count byte of -1 widens to 65535, and with 5 declared addresses gives 5.
            const int count = std::min<int>(widened, declared);

            SetStartComStage(" em Abre Porta");
            rc = AbrePorta(port_name, static_cast<uint16_t>(count), poll_list);
            if (rc != 0) {
              char text[64];
              std::snprintf(text, sizeof text, "AbrePorta = %lu",
                            static_cast<unsigned long>(static_cast<uint32_t>(rc)));
              SetStartComStage(text);
            } else if (CurrentEngine()) {
              // A result of 0 alone does not prove that an engine runs here, since AbrePorta also
              // returns 0 when another process owns it.
              b.EngineRunning = 1;
            }

            // Unequal start values make the first tick only record the count; a restart needs a
            // later tick that finds it unchanged. The timer starts even when AbrePorta failed, so
            // a port that did not open is tried again.
            WatchdogCount() = 0;
            WatchdogLast() = -1;
            StartWatchdogTimer();
          });
  return rc;
}

// Opens the port and starts both threads. With an engine already running here it returns 0 and
// ignores the arguments. Once ownership is claimed, each failure path has to give it back.
int32_t AbrePorta(const char* port_name, uint16_t count, const uint16_t* poll_list) {
  if (port_name == nullptr || (count > 0 && poll_list == nullptr)) return 1;
  if (CurrentEngine()) return 0;
  ResetIfAbandoned();
  if (!ClaimEngineOwner()) return 0;  // the machine's engine runs in another process

  EngineBlock& b = Block();
  // The clamp also bounds the copy into PollList below.
  const int n = std::min<int>(count, kPositions);
  b.TerminalCount = static_cast<uint16_t>(n);

  auto e = std::make_shared<EngineInstance>();
  e->UartBase = ConfiguredUartBase();
  int error = 0;
  if (port_name[0] != '\0') e->port = platform::SerialPort::open(port_name, &error);
  if (!e->port) {
    b.PortHandle = kInvalidPortHandle;
    ReleaseEngineOwner();
    // An empty name never reaches open(), so error is still 0 and becomes kErrNotFound.
    return error != 0 ? error : platform::kErrNotFound;
  }
  e->handle = NewPortHandle();
  b.PortHandle = e->handle;

  // For failures while no thread of this engine runs, hence the fixed true. A code of 0 is
  // replaced, as the caller would read it as success.
  auto fail = [&](int32_t code) {
    Release(*e, true);
    return code != 0 ? code : platform::kErrIo;
  };
  if (int rc = e->port->setup_queues(4096, 4096); rc != 0) return fail(rc);
  platform::CommSettings settings;
  if (int rc = e->port->get_settings(settings); rc != 0) return fail(rc);
  wire::apply_line_settings(settings);
  if (int rc = e->port->set_settings(settings); rc != 0) return fail(rc);
  // Read back after the change, so SavedDcb holds the settings now in force, not those found at
  // opening.
  if (int rc = e->port->get_settings(e->SavedDcb); rc != 0) return fail(rc);

  b.LoopSelfStop = 0;

  for (int i = 0; i < n; ++i) e->PollList[i] = poll_list[i];
  e->poll_count = n;
  e->PollPosition = n;

  platform::raise_process_priority();
  platform::uart_bind(e->UartBase, e->port);
  // Published before the threads start, so both thread failures below must take the engine back
  // before releasing it.
  PublishEngine(e);

  int thread_error = 0;
  // The lambda holds its own shared_ptr, which keeps the instance alive while the thread body
  // runs.
  auto io = platform::Thread::start([e] { return IOThread(e); }, kEngineStackSize,
                                    platform::ThreadPriority::Highest, &thread_error);
  if (!io) {
    TakeEngine();
    return fail(thread_error);
  }
  {
    std::lock_guard lock(e->threads_mutex);
    e->io_thread = io;
  }
  auto laco = platform::Thread::start([e] { return LacoThread(e); }, kEngineStackSize,
                                      platform::ThreadPriority::Normal, &thread_error);
  if (!laco) {
    // The link thread already runs here, so fail() does not fit: the thread is told to stop and
    // awaited for a bounded time, and Release learns whether it really ended.
    TakeEngine();
    e->exchange.stop_link();
    const bool ended = io->join(kThreadStopWaitMs) == platform::WaitResult::Signalled;
    const int32_t code = thread_error != 0 ? thread_error : platform::kErrAgain;
    Release(*e, ended);
    return code;
  }
  {
    std::lock_guard lock(e->threads_mutex);
    e->service_thread = laco;
  }
  return 0;
}

// A count that moved since the last tick means progress: 40 then 41 just stores 41, while 41 again
// at the next tick leads to a restart.
void WatchdogTick() {
  const int32_t count = WatchdogCount();
  const int32_t last = WatchdogLast();
  if (count != last) {
    WatchdogLast() = count;
    return;
  }
  // Another live process runs the machine's engine: its own watchdog watches it.
  if (!CurrentEngine() && EngineOwnedElsewhere()) return;
  char text[64];
  std::snprintf(text, sizeof text, "atual: %d\nantigo: %d\n", count, last);
  LogEvent(text);
  // EndCom must come first: while an engine is current, AbrePorta returns 0 at once and the
  // stalled one would stay.
  EndCom();
  StartCom();
}

}  // namespace quorvan
