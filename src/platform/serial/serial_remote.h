// SPDX-License-Identifier: MIT
// Serial lines behind a terminal server or ser2net, by URL:
//
//   rfc2217://host:port[?option&...]  Telnet with COM-PORT-OPTION (RFC 2217):
//       settings, purge, DTR and RTS go to the server and are acknowledged;
//       modem and line state come back in its notifications. Options:
//         timeout=<seconds>  connect, negotiation and acknowledgement time-out
//                            (default 1, from 0.01 to 60);
//         ign_set_control    send DTR, RTS and flow control without waiting
//                            for the acknowledgement (servers that never give one).
//   socket://host:port                raw TCP: settings are kept here and
//       reach no device; modem lines read as absent (all low).
//
// What a remote line cannot observe, whatever the server:
//   - the transmitter-empty state: it is estimated from the bytes written and
//     the line time at the set rate, counted from the moment the bytes left
//     this host (the network's own delay comes on top);
//   - the moment of an RTS change relative to the last stop bit: the host
//     cannot time a half-duplex turn-round over a network; the server's own
//     RS-485 settings must do it;
//   - modem-line inputs as they are now: they are the last levels the server
//     reported, and ser2net looks at them about once a second. A loopback
//     self-test therefore reports CTS and DSR as faults on a remote line;
//   - line errors other than those the server reports in NOTIFY-LINESTATE.
//
// A lost connection is a line gone: reads time out, writes fail, and the next
// open by name connects again.
#pragma once
#include <string>

#include "platform/serial/serial_port.h"

namespace platform {

SerialPortPtr open_rfc2217_port(const std::string& url, int* error);
SerialPortPtr open_socket_port(const std::string& url, int* error);

// Socket receive calls made by a remote port since it opened (0 for other
// ports). A seam: only tests and benchmarks call it, to count system calls
// per exchange.
uint64_t remote_receive_calls(const SerialPort& port);

}  // namespace platform
