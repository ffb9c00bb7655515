// SPDX-License-Identifier: MIT
#include "quorvan/engine_process.h"

#include <atomic>
#include <cstdint>

#include "platform/os/process.h"

namespace quorvan {
namespace {

// 0 until the first StartCom or AbrePorta; never given back, since what
// the engine leaves behind (a thread that did not stop, the texts, the
// counters) outlives EndCom.
std::atomic<uint32_t> g_engine_process{0};

}  // namespace

void ClaimEngineProcess() {
  uint32_t expected = 0;
  g_engine_process.compare_exchange_strong(expected, platform::current_process_id());
}

bool InForkedChild() {
  const uint32_t owner = g_engine_process.load();
  return owner != 0 && owner != platform::current_process_id();
}

}  // namespace quorvan
