// SPDX-License-Identifier: MIT
// Events on the system's event objects (CreateEventA, SetEvent, ResetEvent,
// WaitForMultipleObjects). Suspension needs nothing here: SuspendThread stops
// a waiter wherever it is.
#include "platform/os/event.h"

#include <windows.h>

namespace platform {

Event::Event(bool manual_reset, bool initially_set)
    : handle_(CreateEventA(nullptr, manual_reset, initially_set, nullptr)),
      closed_handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      manual_reset_(manual_reset),
      signalled_(initially_set) {}

Event::~Event() {
  if (handle_ != nullptr) CloseHandle(handle_);
  if (closed_handle_ != nullptr) CloseHandle(closed_handle_);
}

bool Event::set() {
  if (closed()) return false;
  if (!manual_reset_) return SetEvent(handle_) != 0;
  std::lock_guard lock(mirror_mutex_);
  // The mirror is exact under the lock: a set event needs no second call.
  if (signalled_.load()) return true;
  if (!SetEvent(handle_)) return false;
  signalled_.store(true);
  return true;
}

bool Event::reset() {
  if (closed()) return false;
  if (!manual_reset_) return ResetEvent(handle_) != 0;
  std::lock_guard lock(mirror_mutex_);
  if (!signalled_.load()) return true;
  if (!ResetEvent(handle_)) return false;
  signalled_.store(false);
  return true;
}

WaitResult Event::wait(uint32_t timeout_ms) {
  if (handle_ == nullptr || closed_handle_ == nullptr || closed()) return WaitResult::Failed;
  // The closed event first: of two signalled handles the lower index wins, so
  // a closed event is never taken.
  HANDLE handles[2] = {closed_handle_, handle_};
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeout_ms);
  switch (r) {
    case WAIT_OBJECT_0: return WaitResult::Abandoned;
    case WAIT_OBJECT_0 + 1: return WaitResult::Signalled;
    case WAIT_TIMEOUT: return WaitResult::Timeout;
    case WAIT_ABANDONED_0:
    case WAIT_ABANDONED_0 + 1: return WaitResult::Abandoned;
    default: return WaitResult::Failed;
  }
}

bool Event::is_set() const {
  if (handle_ == nullptr || closed()) return false;
  if (manual_reset_) return signalled_.load();
  if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return false;
  // Windows cannot look at an automatic-reset event without taking it.
  if (!manual_reset_) SetEvent(handle_);
  return true;
}

bool Event::close() {
  if (closed_handle_ == nullptr || closed_.exchange(true)) return false;
  return SetEvent(closed_handle_) != 0;
}

bool Event::closed() const { return closed_handle_ == nullptr || closed_.load(); }

}  // namespace platform
