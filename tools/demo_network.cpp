// SPDX-License-Identifier: MIT
#include "tools/demo_network.h"

#include <cstdint>
#include <fstream>
#include <random>

#include "tools/config_edit.h"

namespace tools {

bool write_demo_network(int terminals, const std::string& text_tail, std::vector<sim::TerminalSpec>& specs,
                        std::string& err) {
  // The same bytes on every run, so that a rebuilt program can be told intact.
  std::mt19937 rng(7);
  std::vector<uint8_t> program(6000);
  for (auto& b : program) b = static_cast<uint8_t>(rng());
  {
    std::ofstream f("PROG.QEO", std::ios::binary);
    f.write("QELDROX", 7);
    f.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
    // Flushing brings out a failed open or write, since the stream keeps its error state and
    // buffered bytes may not have reached the file before.
    if (!f.flush()) {
      err = "cannot write PROG.QEO";
      return false;
    }
  }
  ConfigImage cfg;
  specs.clear();
  for (int slot = 0; slot < terminals; ++slot) {
    // Slot 0 gets address 11 and slot 3 gets 14, clear of 0 (empty) and 1 (the host's).
    const uint16_t address = static_cast<uint16_t>(11 + slot);
    cfg.set_address(slot, address);
    // ".QEO" has only 4 characters, so the first slot's name alone meets the minimum that
    // config_problems asks for.
    if (!cfg.set_app(slot, slot == 0 ? "PROG.QEO" : ".QEO", err)) return false;
    sim::TerminalSpec t;
    t.address = address;
    t.script = {27, 28, 34, 31};
    if (slot == 0) {
      t.script.insert(t.script.begin(), 2);
      // The terminal's copy lacks the 7 leading bytes: the file holds 6007 bytes, this 6000.
      t.program = program;
      t.program_load_address = 38400;
    }
    t.texts_out = {"terminal " + std::to_string(address) + " " + text_tail};
    t.random_request_rate = 0.01;
    specs.push_back(t);
  }
  // Equals the number of slots given an address above, as config_problems requires.
  cfg.set_count(terminals);
  cfg.set_port_flag(1, true);
  cfg.set_uart(1, 0x3F8);
  return save_config("stalvo.cfg", cfg, err);
}

}  // namespace tools
