// SPDX-License-Identifier: MIT
// The guard on a vectored exception handler (mingw's gcc has no __try). A
// fault inside a guarded body is not continued where it happened: the
// handler points the thread at a resume routine, on the guarded frame's part
// of the stack, which jumps back into run_guarded. Windows reports the codes
// itself, so the guard passes on exactly the code it saw.
#include "platform/os/fault_guard.h"

#include <malloc.h>
#include <windows.h>

#include <cstdint>
#include <mutex>

namespace platform {
namespace {

struct Frame {
  void* jump[5];  // __builtin_setjmp's buffer
  Frame* outer;
  uintptr_t resume_stack;  // where the resume routine runs: in the body's abandoned frames
  uint32_t code;
#if defined(__i386__)
  // The structured-exception chain of 32-bit Windows lives on the stack: frames
  // the fault abandons must not stay linked in it.
  void* exception_list;
#endif
};

// Native TLS: the handler must not allocate, and a slot read cannot.
DWORD g_slot = TLS_OUT_OF_INDEXES;
std::once_flag g_install_once;

Frame* top() { return static_cast<Frame*>(TlsGetValue(g_slot)); }

bool is_processor_fault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_SINGLE_STEP:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
      return true;
    default:
      // C++ throws, debugger notifications and the like are not faults.
      return false;
  }
}

#if defined(__i386__)
// The head of the chain is the first word of the thread's information block.
void* exception_list() {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}
void set_exception_list(void* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }
#endif

[[noreturn, gnu::noinline]] void resume_guarded() {
  Frame* frame = top();
#if defined(__i386__)
  set_exception_list(frame->exception_list);
#endif
  __builtin_longjmp(frame->jump, 1);
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  Frame* frame = top();
  if (frame == nullptr || info == nullptr || !is_processor_fault(info->ExceptionRecord->ExceptionCode)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  frame->code = info->ExceptionRecord->ExceptionCode;
  CONTEXT* context = info->ContextRecord;
  // As if resume_guarded had been called: the return address slot below an
  // aligned stack pointer.
#if defined(_WIN64)
  context->Rsp = static_cast<DWORD64>(frame->resume_stack - 8);
  context->Rip = reinterpret_cast<DWORD64>(&resume_guarded);
#else
  context->Esp = static_cast<DWORD>(frame->resume_stack - 4);
  context->Eip = reinterpret_cast<DWORD>(&resume_guarded);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

void install_handler() {
  g_slot = TlsAlloc();
  if (g_slot != TLS_OUT_OF_INDEXES) AddVectoredExceptionHandler(1, &on_exception);
}

[[gnu::noinline]] std::optional<uint32_t> call_body(Frame* frame, const std::function<void()>& body) {
  // Below every frame that the jump back returns through, and on pages the
  // body has already touched, so committed.
  volatile char marker = 0;
  if (frame != nullptr) frame->resume_stack = (reinterpret_cast<uintptr_t>(&marker) - 128) & ~uintptr_t{15};
  try {
    body();
    return std::nullopt;
  } catch (...) {
    return EXCEPTION_CPP;
  }
}

// true when body ran to its end (result set), false when a fault came back here.
[[gnu::noinline]] bool enter(Frame* frame, const std::function<void()>& body, std::optional<uint32_t>& result) {
  if (__builtin_setjmp(frame->jump) != 0) return false;
  result = call_body(frame, body);
  return true;
}

}  // namespace

std::optional<uint32_t> run_guarded(const std::function<void()>& body) {
  std::call_once(g_install_once, install_handler);
  if (g_slot == TLS_OUT_OF_INDEXES) return call_body(nullptr, body);

  Frame frame{};
  frame.outer = top();
#if defined(__i386__)
  frame.exception_list = exception_list();
#endif
  TlsSetValue(g_slot, &frame);
  std::optional<uint32_t> result;
  bool finished;
  try {
    finished = enter(&frame, body, result);
  } catch (...) {
    TlsSetValue(g_slot, frame.outer);
    throw;
  }
  TlsSetValue(g_slot, frame.outer);
  if (!finished) {
    if (frame.code == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();  // the guard page, for the next overflow
    return frame.code;
  }
  return result;
}

}  // namespace platform
