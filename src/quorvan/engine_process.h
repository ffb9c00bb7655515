// SPDX-License-Identifier: MIT
// Which process this library's engine state belongs to. fork() copies the
// state of a process that started the engine (the engine object, its port
// handle, the watchdog's timer, the block's mapping) into the child, but
// none of its threads: a child that stopped "its" engine would wait for
// threads it does not have and clear the machine-wide block under the
// parent's running engine. In such a child the exports act on nothing.
#pragma once

namespace quorvan {

// Called by StartCom and AbrePorta: this process is the one the state is of.
void ClaimEngineProcess();
// True in a child forked from the process that claimed the state: async-
// signal-safe and allocation-free, so it may run right after the fork.
bool InForkedChild();

}  // namespace quorvan
