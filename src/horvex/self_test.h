// SPDX-License-Identifier: MIT
// Loopback-plug test of the open clock port: every byte value out and back,
// then RTS against CTS and DTR against DSR, driven through the UART registers.
#pragma once
#include <cstdint>

namespace horvex {

inline constexpr int32_t kSelfTestPortClosed = 16;
inline constexpr int32_t kSelfTestByteLost = 1;     // also: the byte never left the port in time
inline constexpr int32_t kSelfTestByteChanged = 2;
inline constexpr int32_t kSelfTestCtsFault = 4;
inline constexpr int32_t kSelfTestDsrFault = 8;
inline constexpr uint32_t kSelfTestReadTimeoutMs = 20;
inline constexpr uint32_t kModemSettleMs = 5;

int32_t TestaSerial();

}  // namespace horvex
