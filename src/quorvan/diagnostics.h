// SPDX-License-Identifier: MIT
// The driver's trouble records: exceptions inside its own code and waits that
// went wrong go to "excecoes.txt"; warnings go to boxes that never block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/os/event.h"

namespace quorvan {

// The lock of "excecoes.txt": one per process, created on first use
// (automatic reset, initially set) and kept for the life of the process.
platform::EventPtr LogLock();
// StartCom's share of the lock: until a StartCom of this process has called
// this, the loggers behave as if the lock did not exist (LogEvent's wait fails).
void EnsureLogLock();

// Ends the process with exit code 1 after the box and the record.
[[noreturn]] void LogException(uint32_t code, const char* site_text);
// 0, or a non-zero system code when the log lock was not taken.
int32_t LogEvent(const char* text);
// True on a thread that is inside LogEvent: a record it would make now
// waits for its own lock.
bool InLogEvent();
// Turns the text's final line feed into CR LF, using the spare byte behind it;
// capacity is the size of the buffer holding text. Sets IOThreadStage to "em PutLF".
void PutLF(char* text, size_t capacity);
// Where PutLF writes its stage text. The records stand below the engine
// block, which logs its own repairs through them: the block's unit names its
// IOThreadStage here when it is loaded, and until then the text goes nowhere.
using StageWriter = void (*)(const char* text);
void SetPutLFStage(StageWriter writer);
// Shows text in a warning box on a thread of its own: 0, or the system error
// code. At most 8 such boxes are open at once; while 8 are, the text goes to
// standard error at once instead (dropped when standard error cannot take it
// without waiting), and the result is 0.
int32_t ShowMessage(const char* text);
// Win32 exception code to the number of an exception record.
uint32_t ExceptionNumber(uint32_t code);

// Runs body under the exception guard; a fault inside goes to LogException
// with the site text that site() gives at that moment (it reads stage texts).
void GuardFaults(const std::function<std::string()>& site, const std::function<void()>& body);

}  // namespace quorvan
