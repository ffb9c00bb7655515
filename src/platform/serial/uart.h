// SPDX-License-Identifier: MIT
// Register access to a port's UART by I/O base address. Nothing here touches
// real I/O ports: a base address is bound to the open port that uses it, and
// the registers are answered from that port (line status at +5 from its
// transmitter state, modem status at +6 and modem control at +4 from its
// modem lines). An unbound address reads 0xFF and ignores writes.
#pragma once
#include <chrono>
#include <cstdint>

#include "platform/serial/serial_port.h"

namespace platform {

void uart_bind(uint32_t base_address, SerialPortPtr port);
// Unbinds base_address only while it is still bound to port (nullptr: whatever it holds).
void uart_unbind(uint32_t base_address, const SerialPort* port = nullptr);

// The register offsets from a UART's base address.
inline constexpr uint32_t kModemControlOffset = 4, kLineStatusOffset = 5, kModemStatusOffset = 6;

uint8_t DlPortReadPortUchar(uint32_t address);
void DlPortWritePortUchar(uint32_t address, uint8_t value);

// Reads the line status of the UART at base_address until it says the
// transmitter is empty, `recheck` apart, or until give_up; true when it did.
// A driver's queue reported empty still leaves the UART its last character.
bool AwaitTransmitterEmpty(uint32_t base_address, std::chrono::steady_clock::time_point give_up,
                           std::chrono::microseconds recheck);

}  // namespace platform
