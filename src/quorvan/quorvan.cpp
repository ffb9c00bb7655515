// The library object: what happens when libquorvan is loaded and unloaded.
// Loading opens the engine shared block, so that a block left by a process
// that died is reset before this process reads it. Unloading gives a running
// engine's port and the shared block back, so that the other processes on the
// machine do not see an engine that nobody runs.
#include "engine.h"
#include "engine_block.h"

namespace {

__attribute__((constructor)) void OnLoad() { quorvan::Block(); }

__attribute__((destructor)) void OnUnload() { quorvan::ReleaseAtUnload(); }

}  // namespace
