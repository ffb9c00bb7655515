// Message boxes: the host's handler, else MessageBoxA; MessageBeep.
#include "message_box.h"

#include <windows.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<MessageBoxHandler> g_handler{nullptr};

}  // namespace

void set_message_box_handler(MessageBoxHandler handler) {
  g_handler.store(handler, std::memory_order_release);
}

int32_t message_box(const char* text, const char* caption, uint32_t style) {
  if (text == nullptr) text = "";
  if (MessageBoxHandler handler = g_handler.load(std::memory_order_acquire)) {
    return handler(text, caption != nullptr ? caption : "Error", style);
  }
  // A null caption is the system's own default ("Error").
  return MessageBoxA(nullptr, text, caption, style);
}

void message_beep(uint32_t type) { MessageBeep(type); }

}  // namespace platform
