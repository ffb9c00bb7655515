// SPDX-License-Identifier: MIT
// The register table: a few base addresses, each pointing at the port that
// answers for it. Callers poll the line status without a pause, so a read
// takes the lock only long enough to copy the port pointer.
#include "platform/serial/uart.h"

#include <map>
#include <mutex>

#include "platform/os/thread.h"

namespace platform {

namespace {

constexpr uint32_t kRegisterSpan = 8;

struct Bindings {
  std::mutex mutex;
  std::map<uint32_t, SerialPortPtr> ports;  // by base address
};

Bindings& bindings() {
  // Never destroyed: a library's unload may still release ports after the
  // static destructors of its process have run.
  static Bindings* instance = new Bindings;
  return *instance;
}

// The port whose eight registers hold address, and the offset within them.
SerialPortPtr find(uint32_t address, uint32_t& offset) {
  Bindings& b = bindings();
  std::lock_guard lock(b.mutex);
  auto it = b.ports.upper_bound(address);
  if (it == b.ports.begin()) return nullptr;
  --it;
  if (address - it->first >= kRegisterSpan) return nullptr;
  offset = address - it->first;
  return it->second;
}

}  // namespace

void uart_bind(uint32_t base_address, SerialPortPtr port) {
  Bindings& b = bindings();
  std::lock_guard lock(b.mutex);
  if (port) {
    b.ports[base_address] = std::move(port);
  } else {
    b.ports.erase(base_address);
  }
}

void uart_unbind(uint32_t base_address, const SerialPort* port) {
  Bindings& b = bindings();
  std::lock_guard lock(b.mutex);
  auto it = b.ports.find(base_address);
  if (it != b.ports.end() && (port == nullptr || it->second.get() == port)) b.ports.erase(it);
}

uint8_t DlPortReadPortUchar(uint32_t address) {
  uint32_t offset = 0;
  SerialPortPtr port = find(address, offset);
  // A closed port behaves as no UART at all: the bus floats high.
  if (!port || !port->is_open()) return 0xFF;
  switch (offset) {
    case kLineStatusOffset:
      return port->transmitter_empty() ? static_cast<uint8_t>(LSR_TEMT | LSR_THRE) : 0;
    case kModemStatusOffset:
      return port->modem_status();
    case kModemControlOffset:
      return port->modem_control();
    default:
      return 0;
  }
}

void DlPortWritePortUchar(uint32_t address, uint8_t value) {
  uint32_t offset = 0;
  SerialPortPtr port = find(address, offset);
  if (!port || !port->is_open() || offset != kModemControlOffset) return;
  port->set_dtr((value & MCR_DTR) != 0);
  port->set_rts((value & MCR_RTS) != 0);
}

bool AwaitTransmitterEmpty(uint32_t base_address, std::chrono::steady_clock::time_point give_up,
                           std::chrono::microseconds recheck) {
  for (;;) {
    if ((DlPortReadPortUchar(base_address + kLineStatusOffset) & LSR_TEMT) != 0) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    sleep_for(recheck);
  }
}

}  // namespace platform
