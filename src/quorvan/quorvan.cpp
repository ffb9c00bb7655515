// SPDX-License-Identifier: MIT
// The library object: what happens when libquorvan is loaded and unloaded.
// Nothing is opened at load: the engine shared block is opened on first use,
// after the host has had its chance to name it (QUORVAN_SHM), and a block
// left by a process that died is reset then. Unloading gives a running
// engine's port and the shared block back, so that the other processes on the
// machine do not see an engine that nobody runs. When the whole process
// exits, Windows has already ended the engine's threads, wherever they were:
// nothing is released then that they might have held.
#include "quorvan/engine.h"
#include "quorvan/engine_process.h"
#include "platform/os/process.h"

namespace {

__attribute__((destructor)) void OnUnload() {
  // A forked child's copy of the engine is the parent's: giving it back
  // would clear the block under the parent's running engine.
  if (!platform::process_exiting() && !quorvan::InForkedChild()) quorvan::ReleaseAtUnload();
}

}  // namespace
