// SPDX-License-Identifier: MIT
// The command codes of the line protocol, for both libraries and the tools. A code means one thing from the host and
// another from a terminal in two cases: 2 (a program block / a program
// request) and 3 (the end of a download, sent by the host only).
#pragma once
#include <cstdint>

namespace wire::command {

inline constexpr uint8_t kPoll = 1;
inline constexpr uint8_t kBlock = 2;
inline constexpr uint8_t kEnd = 3;
inline constexpr uint8_t kSecondProgram = 5;
inline constexpr uint8_t kNack = 7;
inline constexpr uint8_t kAck = 8;
inline constexpr uint8_t kNothing = 9;
inline constexpr uint8_t kAcknowledge = 14;
inline constexpr uint8_t kTime = 27;
inline constexpr uint8_t kDate = 28;
inline constexpr uint8_t kMessageRequest = 31;
inline constexpr uint8_t kMessageReport = 34;
// The codes a terminal's answer may carry; any other makes it a bad frame.
inline constexpr uint8_t kFirstAnswer = 1, kLastAnswer = 50;

// A clock's codes, on the same line: the clock answers its number to
// kClockNumber, takes a table with kClockTable and answers none of the codes
// above kClockLastAnswered (nor kClockTable).
inline constexpr uint8_t kClockNumber = 10;
inline constexpr uint8_t kClockTable = 31;
inline constexpr uint8_t kClockLastAnswered = 144;

}  // namespace wire::command
