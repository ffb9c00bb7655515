// SPDX-License-Identifier: MIT
// Runs a body so that a processor fault inside it (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP on Linux; the processor's exceptions, seen by a vectored
// exception handler, on Windows) or a C++ exception escaping it is turned into
// a Win32 exception code instead of killing the process.
// Nothing after the faulting point of the body runs. Faults outside any guard
// go on to the handler installed before ours (the default one kills the
// process).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

// <windows.h> defines these as macros of the same values.
#ifndef EXCEPTION_ACCESS_VIOLATION
inline constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
inline constexpr uint32_t EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002u;
inline constexpr uint32_t EXCEPTION_BREAKPOINT = 0x80000003u;
inline constexpr uint32_t EXCEPTION_SINGLE_STEP = 0x80000004u;
inline constexpr uint32_t EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu;
inline constexpr uint32_t EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
inline constexpr uint32_t EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu;
inline constexpr uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
inline constexpr uint32_t EXCEPTION_FLT_OVERFLOW = 0xC0000091u;
inline constexpr uint32_t EXCEPTION_FLT_UNDERFLOW = 0xC0000093u;
inline constexpr uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
inline constexpr uint32_t EXCEPTION_INT_OVERFLOW = 0xC0000095u;
inline constexpr uint32_t EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u;
inline constexpr uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
inline constexpr uint32_t EXCEPTION_STACK_OVERFLOW = 0xC00000FDu;
#endif
inline constexpr uint32_t EXCEPTION_CPP = 0xE06D7363u;  // a C++ exception

// Runs body under a guard on the calling thread (guards nest; the innermost
// one takes the fault). Returns nullopt when body returned normally, else the
// exception code. A fault skips the destructors of the body's frames, as Win32's
// structured exceptions do: a body that faults while it
// holds a lock leaves it held. Only faults are caught: the same signal sent
// by kill() goes on to the previous handler.
[[nodiscard]] std::optional<uint32_t> run_guarded(const std::function<void()>& body);

#ifndef _WIN32
// A shared mapping of base..base+size backed by the object fd (duplicated
// here), which any process of the user can shrink under us. An access past
// its new end is a SIGBUS: the object is grown back to the mapped size (the
// lost bytes read as zeros) or, where that fails, the range is mapped anew on
// private memory. Inside a guard the fault is then reported as any other,
// and the report can read the mapping; outside any guard the access is
// retried and goes on. At most four mappings.
void keep_mapping_whole(void* base, size_t size, int fd);
void forget_mapping(void* base);

// The code a signal maps to, 0 for a signal that is not one of the five
// (exposed for tests of the mapping). A stack overflow needs the faulting
// address as well, so it is told apart by the handler, not here.
[[nodiscard]] uint32_t exception_code_for_signal(int signo, int si_code);
#endif

}  // namespace platform
