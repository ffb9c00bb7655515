// SPDX-License-Identifier: MIT
// The service thread's loop: stop test, messages, one frame, serve or refuse.
#include "quorvan/main_loop.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "quorvan/command_service.h"
#include "quorvan/diagnostics.h"
#include "quorvan/engine.h"
#include "quorvan/engine_block.h"
#include "quorvan/host_interface.h"
#include "platform/os/message_box.h"
#include "platform/os/process.h"
#include "platform/os/message_queue.h"
#include "wire/commands.h"

namespace quorvan {

namespace {

// Keeps the step the loop is in, so that the label given to Guarded below names the place reached,
// not just the thread.
void Stage(const char* text) { Block().LacoThreadStage.set(text); }

}  // namespace

uint32_t LacoThread(std::shared_ptr<EngineInstance> engine) {
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kWorkBufferSize]);
  if (!work) {
    platform::message_box("Memoria Insuficiente para Instalacao", nullptr, platform::MB_ICONWARNING);
    std::fflush(nullptr);
    platform::end_process(1);
  }
  // The loop's own calls of LePorta and EscrevePorta, and those of the command
  // service, go to this thread's engine even after a newer one has started.
  Reader reader{engine, {}, Taker::Driver};
  GuardFaults([] { return "Laco Thread em " + Block().LacoThreadStage.get(); },
          [&] {
            auto queue = platform::MessageQueue::current();
            {
              std::lock_guard lock(engine->service_queue_mutex);
              engine->service_queue = queue;
            }
            Stage("na leitura das configuracoes dos terminais.");
            AddressMap map;
            map.build(*CurrentConfig());

            bool run = true;
            while (run) {
              Stage("dentro do laco principal.");
              if (engine->exchange.readers_stopping()) break;

              Stage("analisando mensagens.");
              platform::Message message;
              if (queue->peek(message, true)) {
                if (message.message == platform::WM_QUIT) {
                  work.reset();
                  run = false;
                  if (Block().EngineRunning != 0) {
                    Block().LoopSelfStop = 1;
                    EndCom();
                  }
                } else {
                  queue->dispatch(message);
                }
                continue;
              }

              Stage("lendo buffer.");
              uint16_t address = 0, length = 0;
              uint8_t command = 0;
              if (LePorta(reader, &address, work.get(), &command, &length, kLoopReadWaitMs) != 0) continue;

              Stage("determinando terminal.");
              const std::optional<int> slot = map.slot_of(address);

              bool served = false;
              if (slot) {
                char text[40];
                std::snprintf(text, sizeof text, "atendendo comando %02X.", command);
                Stage(text);
                served = AtendeComando(reader, address, work.get(), static_cast<int8_t>(command), length, *slot);
              }
              if (!served) {
                Stage("enviando NACK ao buffer.");
                EscrevePorta(reader, address, nullptr, wire::command::kNack, 0);
              }
            }
          });
  return 0;
}

bool PostQuitToLacoThread() {
  auto engine = CurrentEngine();
  if (!engine) return false;
  std::shared_ptr<platform::MessageQueue> queue;
  {
    std::lock_guard lock(engine->service_queue_mutex);
    queue = engine->service_queue;
  }
  if (!queue) return false;
  queue->post_quit(0);
  return true;
}

}  // namespace quorvan
