// SPDX-License-Identifier: MIT
#include "horvex/port.h"

#include <cstring>
#include <vector>

#include "horvex.h"
#include "horvex/network.h"
#include "wire/line_settings.h"
#include "platform/os/errors.h"
#include "platform/serial/uart.h"

namespace horvex {
namespace {

struct KnownPort {
  const char* name;
  uint16_t uart_base;
};
constexpr KnownPort kKnownPorts[] = {
    {"COM1", 0x3F8}, {"COM2", 0x2F8}, {"COM3", 0x3E8}, {"COM4", 0x2E8}};

// Register addresses bound to the open handle, so that closing unbinds
// exactly those and never another port's.
std::vector<uint32_t>& BoundBases() {
  static std::vector<uint32_t> bases;
  return bases;
}

void BindUart(uint32_t base, const platform::SerialPortPtr& port) {
  platform::uart_bind(base, port);
  auto& bases = BoundBases();
  for (uint32_t b : bases)
    if (b == base) return;
  bases.push_back(base);
}

void UnbindUart(const platform::SerialPort* port) {
  for (uint32_t b : BoundBases()) platform::uart_unbind(b, port);
  BoundBases().clear();
}

// Cuts after the fourth character and upper-cases in place. A name shorter
// than four characters already ends inside the caller's buffer, so nothing is
// written past its terminator.
void Canonicalise(char* name) {
  size_t length = strnlen(name, 4);
  if (length == 4) name[4] = '\0';
  for (size_t i = 0; i < length; ++i)
    if (name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<char>(name[i] - 0x20);
}

uint32_t RestartNetwork(uint32_t code) {
  StartCom();
  return code;
}

void ApplyClockLineSettings(platform::CommSettings& s) {
  wire::apply_line_settings(s);
  s.DCBlength = 28;
  s.wReserved = 0;
}

}  // namespace

ClockPort& ProcessClockPort() {
  static ClockPort port;
  return port;
}

uint16_t UartBaseOf(const char* name) {
  for (const auto& known : kKnownPorts)
    if (std::strcmp(name, known.name) == 0) return known.uart_base;
  return 0;
}

uint32_t AbrePorta(char* name) {
  if (name == nullptr) return HORVEX_BAD_ARGUMENT;
  EndCom();
  Canonicalise(name);

  ClockPort& port = ProcessClockPort();
  if (uint16_t base = UartBaseOf(name); base != 0) {
    port.uart_base = base;
    std::memcpy(port.name, name, 5);
  }

  if (port.handle) {
    // Already open (perhaps under another name): the register reads of the
    // recorded base must still answer for the line actually in use.
    BindUart(port.uart_base, port.handle);
    return RestartNetwork(0);
  }

  int error = 0;
  port.handle = platform::SerialPort::open(name, &error);
  if (!port.handle) return RestartNetwork(error != 0 ? static_cast<uint32_t>(error) : platform::kErrNotFound);
  BindUart(port.uart_base, port.handle);

  if (int rc = port.handle->setup_queues(kQueueBytes, kQueueBytes); rc != 0)
    return RestartNetwork(static_cast<uint32_t>(rc));
  platform::CommSettings settings;
  if (int rc = port.handle->get_settings(settings); rc != 0)
    return RestartNetwork(static_cast<uint32_t>(rc));
  ApplyClockLineSettings(settings);
  if (int rc = port.handle->set_settings(settings); rc != 0)
    return RestartNetwork(static_cast<uint32_t>(rc));
  return RestartNetwork(0);
}

uint32_t FechaPorta() {
  ClockPort& port = ProcessClockPort();
  if (!port.handle) return RestartNetwork(0);
  if (int rc = port.handle->close(); rc != 0) return RestartNetwork(static_cast<uint32_t>(rc));
  UnbindUart(port.handle.get());
  port.handle.reset();
  return RestartNetwork(0);
}

}  // namespace horvex
