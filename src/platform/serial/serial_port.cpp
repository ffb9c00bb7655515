// SPDX-License-Identifier: MIT
// Port names and the backend registry: which device a name stands for, and
// which backend opens it. The backends themselves live in serial_loop.cpp,
// serial_remote.cpp and the system's own unit (serial_tty.cpp, serial_win32.cpp).
#include "platform/serial/serial_port.h"

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/os/errors.h"
#include "platform/serial/line_options.h"
#include "platform/serial/serial_echo.h"
#include "platform/serial/serial_loop.h"
#include "platform/serial/serial_remote.h"
#include "platform/serial/serial_system.h"

namespace platform {

namespace {

// Turns a port name into an open port: the name is resolved to a device, its options are split
// off, and the device goes to its URL scheme's factory or to the system's opener, with echo
// suppression wrapped round the result if asked for. The factories sit in one process-wide map
// guarded by its mutex; the built-in schemes are there from first use, and registering can replace
// or remove them. Frame timing, the line format check and the draining of stale input are here
// too.
struct Registry {
  std::mutex mutex;
  std::map<std::string, SerialBackendFactory, std::less<>> factories;
  Registry() {
    factories.emplace("loop", &open_loop_port);
    factories.emplace("rfc2217", &open_rfc2217_port);
    factories.emplace("socket", &open_socket_port);
  }
};

Registry& registry() {
  // Never destroyed: a library's unload may still release ports after the
  // static destructors of its process have run.
  static Registry* instance = new Registry;
  return *instance;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

}  // namespace

// Line time of one byte, rounded to the nearest nanosecond. 8N1 at 9600 baud has 2 * 9 + 2 = 20
// half bits, so (20 * 10^9 + 9600) / 19200 = 1041667 ns. A zero rate returns 0 before it can
// become a divisor.
uint64_t frame_time_ns(const CommSettings& settings) {
  if (settings.BaudRate == 0) return 0;
  // In half bits, so that 1.5 stop bits stay exact.
  uint64_t half_bits = 2u * (1u + settings.ByteSize + (settings.Parity != NOPARITY ? 1u : 0u));
  half_bits += settings.StopBits == ONESTOPBIT ? 2u : settings.StopBits == ONE5STOPBITS ? 3u : 4u;
  return (half_bits * 1'000'000'000ull + settings.BaudRate) / (2ull * settings.BaudRate);
}

int check_line_format(const CommSettings& s) {
  if (s.BaudRate == 0) return kErrInvalid;
  if (s.ByteSize < 5 || s.ByteSize > 8) return kErrInvalid;
  if (s.Parity > SPACEPARITY) return kErrInvalid;
  if (s.StopBits > TWOSTOPBITS) return kErrInvalid;
  // One and a half stop bits go only with 5 data bits, and two stop bits only with 6 to 8.
  if (s.StopBits == ONE5STOPBITS && s.ByteSize != 5) return kErrInvalid;
  if (s.StopBits == TWOSTOPBITS && s.ByteSize == 5) return kErrInvalid;
  if ((s.fOutX || s.fInX) && s.XonChar == s.XoffChar) return kErrInvalid;
  if (s.fDtrControl > DTR_CONTROL_HANDSHAKE || s.fRtsControl > RTS_CONTROL_TOGGLE) return kErrInvalid;
  return 0;
}

std::string resolve_port_device(std::string_view port_name) {
  // COM1 to COM9 only, in any letter case, as Windows takes them;
  // COM10 and the like are ordinary names.
  if (port_name.size() == 4 && ascii_upper(port_name[0]) == 'C' && ascii_upper(port_name[1]) == 'O' &&
      ascii_upper(port_name[2]) == 'M' && is_ascii_digit(port_name[3]) && port_name[3] != '0') {
    const int n = port_name[3] - '0';
    const std::string variable = "COM" + std::to_string(n) + "_DEVICE";
    // A variable set to nothing counts as unset and falls through to the default device.
    if (const char* device = std::getenv(variable.c_str()); device != nullptr && *device != '\0') {
      return device;
    }
    return default_com_device(n);
  }
  return std::string(port_name);
}

SerialPortPtr SerialPort::open(std::string_view port_name, int* error) {
  int local_error = 0;
  int& err = error != nullptr ? *error : local_error;
  err = 0;
  const NamedLine line = split_line_options(resolve_port_device(port_name));
  if (line.error != 0) {
    std::fprintf(stderr, "%s\n", line.message.c_str());
    err = line.error;
    return nullptr;
  }
  const std::string& device = line.name;
  if (device.empty()) {
    err = kErrNotFound;
    return nullptr;
  }
  SerialPortPtr port;
  if (!line.scheme.empty()) {
    // Copied under the lock but called after its release, so that a slow factory holds up no other
    // open and one that registers a backend does not deadlock.
    SerialBackendFactory factory;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      if (auto it = r.factories.find(line.scheme); it != r.factories.end()) {
        factory = it->second;
      }
    }
    if (!factory) {
      err = kErrNotFound;
      return nullptr;
    }
    port = factory(device, &err);
    // A null port never leaves with error 0, and an opened one clears whatever the factory left in
    // err.
    if (!port && err == 0) err = kErrIo;
    if (port) err = 0;
  } else {
    port = open_system_port(device, line.options.rs485, &err);
    if (!port && err == 0) err = kErrIo;
  }
  if (port && line.options.echo) port = with_echo_suppression(std::move(port));
  return port;
}

size_t drop_stale_input_until_quiet(SerialPort& port, uint32_t quiet_ms, uint32_t bound_ms, uint32_t listen_ms) {
  size_t dropped = port.drop_stale_input();
  if (dropped == 0 && listen_ms == 0) return 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  // With quiet 5 and listen 30, the first byte is given 30 ms to come and each later one 5 ms.
  uint32_t wait_ms = dropped == 0 ? listen_ms : std::max(quiet_ms, listen_ms);
  uint8_t byte = 0;
  // The bound is checked only before a read, so one begun just inside it may overrun by up to
  // wait_ms.
  while (std::chrono::steady_clock::now() < until && port.read_byte(byte, wait_ms)) {
    ++dropped;
    dropped += port.drop_stale_input();
    wait_ms = quiet_ms;
  }
  return dropped;
}

// Registering a scheme again replaces its factory; an empty factory removes the scheme.
void register_serial_backend(const std::string& scheme, SerialBackendFactory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (factory) {
    r.factories[scheme] = std::move(factory);
  } else {
    r.factories.erase(scheme);
  }
}

void unregister_serial_backend(const std::string& scheme) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.factories.erase(scheme);
}

}  // namespace platform
