// SPDX-License-Identifier: MIT
// Message boxes: the host's handler, else MessageBoxA; MessageBeep.
#include "platform/os/message_box.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/os/text.h"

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

// A host that shows the boxes itself presents them whole, the sound too.
// The system's beep would also be the process's first call that needs a
// desktop: under Wine without a display that starts an explorer.exe
// /desktop, which a host ending meanwhile (the box's thread still waiting
// for it) can hang on at exit, and which stays behind.
void message_beep(uint32_t type) {
  if (g_handler.load(std::memory_order_acquire) != nullptr) return;
  MessageBeep(type);
}

// A host without a console (a GUI program) has no standard error: the text
// is then lost, as the caller allows.
bool message_box_to_console_now(const char* text, const char* caption) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return false;
  std::string line = cp1252_to_utf8(caption != nullptr ? caption : "Error");
  line += ": ";
  line += cp1252_to_utf8(text != nullptr ? text : "");
  line += "\r\n";
  DWORD wrote = 0;
  return WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) != 0 &&
         wrote == line.size();
}

}  // namespace platform
