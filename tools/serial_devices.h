// SPDX-License-Identifier: MIT
// The serial devices of this machine as sysfs shows them, and which port
// name (COMn) each one stands behind, for a technician choosing a device.
#pragma once
#include <string>
#include <vector>

namespace tools {

struct SerialDevice {
  std::string name;                  // ttyUSB0
  std::string kind;                  // "UART 16550A", "USB serial", "USB modem"
  std::string driver;                // ftdi_sio, cdc_acm, serial8250
  std::string io;                    // a UART's I/O port and interrupt
  std::string usb_id;                // vendor:product, hexadecimal
  std::string manufacturer, product, serial;
  int latency_ms = -1;               // the FTDI latency timer; -1 when the adapter has none
  std::vector<std::string> by_id;    // /dev/serial/by-id/... links to it
  std::string rs485;                 // whether the driver takes the RS-485 mode, and its settings
};

// root is where sys/ and dev/ are read from: "/" on a running machine.
std::vector<SerialDevice> list_serial_devices(const std::string& root);
// The listing with each device's port names (COMn_DEVICE, or COMn's default);
// a COMn_DEVICE path is looked for under root.
std::string describe_serial_devices(const std::vector<SerialDevice>& devices, const std::string& root = "/");
// quorvan ports: the listing on standard output, or why there is none on
// standard error; the exit code. On Windows the system's COM ports.
int show_serial_devices(const std::string& root);
// What 'quorvan ports --help' says: where this system's listing comes from.
const char* ports_help();

}  // namespace tools
