// SPDX-License-Identifier: MIT
// Message boxes. The host may install a handler. Without one, on Linux, which
// has no desktop box to lean on, the box goes to standard error as UTF-8 and
// answers OK at once; on Windows it is MessageBoxA.
#pragma once
#include <cstdint>

namespace platform {

// Win32 MB_* style bits and button ids, as the host's handler receives them.
// <windows.h> defines these as macros of the same values.
#ifndef MB_OK
inline constexpr uint32_t MB_OK = 0x0, MB_ICONHAND = 0x10, MB_ICONSTOP = 0x10,
                          MB_ICONEXCLAMATION = 0x30, MB_ICONWARNING = 0x30,
                          MB_SYSTEMMODAL = 0x1000, MB_TASKMODAL = 0x2000;
inline constexpr int32_t IDOK = 1;
#endif

// The host's handler has the exports' calling convention.
#if defined(_WIN32) && defined(__i386__)
using MessageBoxHandler = int32_t(__stdcall*)(const char* text, const char* caption, uint32_t style);
#else
using MessageBoxHandler = int32_t (*)(const char* text, const char* caption, uint32_t style);
#endif

void set_message_box_handler(MessageBoxHandler handler);  // nullptr: back to the system's box
// text and caption are CP1252; caption nullptr is the system's default ("Error").
// The result is the button pressed: the library's boxes have OK only, so their
// callers drop it, and it carries no error.
int32_t message_box(const char* text, const char* caption, uint32_t style);
void message_beep(uint32_t type);  // MessageBeep on Windows; no sound on a Linux server: a no-op

// The standard-error form of a box (as without a handler), for a box that
// cannot have a thread of its own: never calls the handler and never waits
// for a reader of standard error. false when standard error could not take
// the text at once; the text is then lost.
[[nodiscard]] bool message_box_to_console_now(const char* text, const char* caption);

}  // namespace platform
