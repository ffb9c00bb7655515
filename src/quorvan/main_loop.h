// SPDX-License-Identifier: MIT
// LacoThread: takes each frame the link thread hands on, finds the terminal's
// configuration slot and has the command service serve it, or refuses it with
// command 7. It also drains its own message queue: a quit message ends it
// (and stops the engine when one runs).
//
// Choice of this driver: a frame from an address that the configuration does
// not hold is refused with command 7; it is never served with the slot of an
// earlier frame.
#pragma once
#include <cstdint>
#include <memory>

namespace quorvan {

struct EngineInstance;

inline constexpr uint32_t kLoopReadWaitMs = 767;

// Thread body.
uint32_t LacoThread(std::shared_ptr<EngineInstance> engine);

// Posts the quit message to the running engine's LacoThread; false when there
// is none (or it has not started its queue yet). A seam: only tests call it,
// as a host's PostThreadMessage would.
bool PostQuitToLacoThread();

}  // namespace quorvan
