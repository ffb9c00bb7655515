// SPDX-License-Identifier: MIT
// stalvo.cfg as a technician edits it: read, describe, change one field,
// check against what the driver refuses, write. Bytes this editor does not
// know (the reserved ranges) are kept as they are.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvan/config.h"
#include "tools/files.h"

namespace tools {

// The driver's layout, with ports numbered as technicians name them (COM1..COM4).
struct ConfigImage : quorvan::NetworkConfig {
  std::string app(int slot) const { return std::string(app_field(slot)); }
  // Refuses a name the field cannot hold with its ending zero byte.
  bool set_app(int slot, const std::string& name, std::string& error);
  int count() const { return terminal_count(); }
  void set_count(int n) { set_terminal_count(static_cast<int8_t>(n)); }
  bool port_flag(int com) const { return NetworkConfig::port_flag(com - 1); }
  void set_port_flag(int com, bool on) { NetworkConfig::set_port_flag(com - 1, on); }
  uint16_t uart(int com) const { return uart_base(com - 1); }
  void set_uart(int com, uint16_t base) { set_uart_base(com - 1, base); }
  int selected_port() const;  // the last flagged, 0 when none
};

// Reads only a regular file, never with a read that can block.
bool load_config(const std::string& path, ConfigImage& out, std::string& error);
// Writes a new file beside path, created for this write alone, and renames it
// over path: a reader never sees half a file, and nothing planted under a
// temporary name is written through. A folder or device at path is refused.
bool save_config(const std::string& path, const ConfigImage& image, std::string& error);
std::string describe_config(const ConfigImage& image);
// What the driver would refuse or mishandle, in words; empty when usable.
std::vector<std::string> config_problems(const ConfigImage& image);
// The part of those problems with which the driver cannot run at all: it ends
// the host's process at its start, or it has no port to open.
std::vector<std::string> config_refusals(const ConfigImage& image);
// Why the driver's start would end the process over the file at path, with
// what to do, as one text; empty when the driver reads it.
std::string driver_refusal(const std::string& path);
// field: count | port | address.N | app.N | uart.COMn (N = slot 0..31).
bool set_config_field(ConfigImage& image, const std::string& field, const std::string& value,
                      std::string& error);

}  // namespace tools
