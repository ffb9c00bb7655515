// SPDX-License-Identifier: MIT
// TerminateProcess rather than ExitProcess: the latter tells every DLL, and
// quorvan.dll's unload would wait on threads and locks that the fault or the
// exit itself left behind.
#include "platform/os/process.h"

#include <windows.h>


extern "C" BOOLEAN NTAPI RtlDllShutdownInProgress(void);

namespace platform {

void end_process(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached
}

bool process_exiting() { return RtlDllShutdownInProgress() != 0; }

uint32_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace platform
