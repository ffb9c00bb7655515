// SPDX-License-Identifier: MIT
#include "tools/config_edit.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tools/arguments.h"

namespace tools {
namespace {

// The field's own range goes first in a refusal; a text that is no number at all says so too.
bool parse_number(const std::string& text, long min, long max, long& out, std::string* not_a_number = nullptr) {
  // A caller's not_a_number text is filled only when the text is no number at all. A number out of
  // range leaves it empty, which tells the caller to give its own range message.
  std::string why;
  if (tools::parse_number(text, min, max, out, why)) return true;
  // The two cases are told apart by the wording of the other parser's message, so a change to that
  // phrase would turn every such refusal into a range message.
  if (not_a_number != nullptr && why.find("not a number") != std::string::npos) *not_a_number = why;
  return false;
}

// Takes COM1..COM4 in all capitals or all small letters. "Com1" fails the prefix test and "COM10"
// the length test; com is then left as it was.
bool parse_com(const std::string& text, int& com) {
  if (text.size() == 4 && (text.compare(0, 3, "COM") == 0 || text.compare(0, 3, "com") == 0) &&
      text[3] >= '1' && text[3] <= '4') {
    com = text[3] - '0';
    return true;
  }
  return false;
}

}  // namespace

bool ConfigImage::set_app(int slot, const std::string& name, std::string& error) {
  // One byte of the field is kept for the ending zero, so a 64-byte field takes at most 63
  // characters.
  if (name.size() > quorvan::kAppNameSize - 1) {
    error = "an application file name holds at most " + std::to_string(quorvan::kAppNameSize - 1) + " characters";
    return false;
  }
  if (!quorvan::ProgramNameStaysInFolder(name)) {
    error = "an application file must lie in the driver's working folder: no absolute name, drive or '..'";
    return false;
  }
  // Stored only after both checks, so a refused name leaves the slot unchanged.
  set_app_name(slot, name);
  return true;
}
int ConfigImage::selected_port() const {
  int sel = 0;
  // The loop runs on after a hit so that the highest flagged port wins: with COM1 and COM3 flagged
  // the result is 3.
  for (int com = 1; com <= 4; ++com)
    if (port_flag(com)) sel = com;
  return sel;
}

std::string describe_config(const ConfigImage& c) {
  std::ostringstream s;
  char line[160];
  s << "number of terminals: " << c.count() << "\n";
  for (int com = 1; com <= 4; ++com) {
    std::snprintf(line, sizeof line, "COM%d: %s, UART base 0x%03X\n", com,
                  c.port_flag(com) ? "flagged" : "not used", c.uart(com));
    s << line;
  }
  const int sel = c.selected_port();
  s << "port in use: " << (sel ? "COM" + std::to_string(sel) : std::string("none")) << "\n";
  s << "slots:\n";
  for (int slot = 0; slot < quorvan::kSlots; ++slot) {
    // A slot is skipped only when both parts are empty, so a name left behind without an address
    // still shows.
    if (c.address(slot) == 0 && c.app(slot).empty()) continue;
    std::snprintf(line, sizeof line, "  slot %2d: address %5u, application \"%s\"\n", slot,
                  c.address(slot), c.app(slot).c_str());
    s << line;
  }
  for (const auto& p : config_problems(c)) s << "problem: " << p << "\n";
  return s.str();
}

std::vector<std::string> config_problems(const ConfigImage& c) {
  std::vector<std::string> out;
  int declared = 0;
  bool app_declared = false;
  for (int slot = 0; slot < quorvan::kSlots; ++slot) {
    if (c.address(slot) == 0) continue;
    ++declared;
    if (c.address(slot) == 1) out.push_back("slot " + std::to_string(slot) + " uses address 1, the host's");
    // A name counts only in a slot with an address; a long name in an empty slot does not satisfy
    // the check below.
    if (c.app(slot).size() >= quorvan::kMinAppNameLength) app_declared = true;
  }
  // set_app stores no such name, but load_config takes the file's bytes without judging them.
  for (int slot = 0; slot < quorvan::kSlots; ++slot)
    if (c.app(slot).size() == quorvan::kAppNameSize)
      out.push_back("slot " + std::to_string(slot) + ": the application name fills its 64 bytes without an ending zero byte");
  for (int slot = 0; slot < quorvan::kSlots; ++slot)
    if (!quorvan::ProgramNameStaysInFolder(c.app(slot)))
      out.push_back("slot " + std::to_string(slot) + ": the application name leaves the working folder; the driver reports it missing");
  if (c.count() == 0) out.push_back("no terminal declared: the number of terminals is 0");
  // Zero has its own message above. A negative count is reported here alone, while 40 is also
  // compared with the declared slots below.
  if (c.count() < 0 || c.count() > 32) out.push_back("the number of terminals must lie in 1..32");
  // With a count of 3 and addresses in two slots this reports 3 against 2.
  if (c.count() > 0 && c.count() != declared)
    out.push_back("the number of terminals (" + std::to_string(c.count()) +
                  ") differs from the slots with an address (" + std::to_string(declared) + ")");
  if (!app_declared) out.push_back("no slot with an address has an application name of 5 or more characters");
  if (c.selected_port() == 0) out.push_back("no port flagged: the driver opens nothing");
  for (int slot = 0; slot < quorvan::kSlots; ++slot) {
    if (c.address(slot) == 0) continue;
    // Each slot is compared only with earlier ones and stops at the first match, so a pair is
    // never named twice. If slots 4, 5 and 6 share an address, the output names 4 and 5, then 4
    // and 6.
    for (int other = 0; other < slot; ++other)
      if (c.address(other) == c.address(slot)) {
        out.push_back("slots " + std::to_string(other) + " and " + std::to_string(slot) + " both use address " +
                      std::to_string(c.address(slot)) + ": the terminal would be polled twice");
        break;
      }
  }
  std::string flagged;
  int flags = 0;
  // The first flagged port adds "COM1", a later one " and COM3"; flags counts them as the text
  // grows.
  for (int com = 1; com <= quorvan::kPorts; ++com)
    if (c.port_flag(com)) flagged += (flags++ ? " and COM" : "COM") + std::to_string(com);
  if (flags > 1)
    out.push_back(flagged + " are flagged: the driver opens only the last, flag one (config set port COMn)");
  return out;
}

// Repeats three tests of config_problems with the same texts, so a change to a rule belongs in
// both. The port's entry must stay last, because driver_refusal removes it by position.
std::vector<std::string> config_refusals(const ConfigImage& c) {
  std::vector<std::string> out;
  bool app_declared = false;
  for (int slot = 0; slot < quorvan::kSlots; ++slot)
    if (c.address(slot) != 0 && c.app(slot).size() >= quorvan::kMinAppNameLength) app_declared = true;
  if (c.count() == 0) out.push_back("no terminal declared: the number of terminals is 0");
  if (!app_declared) out.push_back("no slot with an address has an application name of 5 or more characters");
  if (c.selected_port() == 0) out.push_back("no port flagged: the driver opens nothing");
  return out;
}

std::string driver_refusal(const std::string& path) {
  ConfigImage c;
  std::string error;
  if (!load_config(path, c, error)) {
    // A file that is there but cannot be loaded keeps load_config's own reason; only a name with
    // nothing under it gets the folder, which shows where a relative path was looked for.
    if (!path_exists(path))
      return "no " + path + " in the current folder (" + std::filesystem::current_path().string() + ")";
    return error;
  }
  // Without a flagged port the driver starts nothing but runs on; only these end the process.
  auto refusals = config_refusals(c);
  // With no port selected the last entry is the port's, so the list cannot be empty here.
  if (c.selected_port() == 0) refusals.pop_back();
  if (refusals.empty()) return "";
  std::string text = path + " is refused by the driver: ";
  for (size_t i = 0; i < refusals.size(); ++i) text += (i ? "; " : "") + refusals[i];
  return text;
}

bool set_config_field(ConfigImage& c, const std::string& field, const std::string& value,
                      std::string& error) {
  long v = 0;
  // True means that the prefix matched, not that the slot is good. For "address.40" it returns
  // true with slot -1 and error set, so the caller stops there instead of trying further fields.
  auto slot_of = [&](const std::string& prefix, int& slot) {
    if (field.rfind(prefix, 0) != 0) return false;
    long s = 0;
    if (!parse_number(field.substr(prefix.size()), 0, 31, s)) {
      error = "slot must be 0..31";
      slot = -1;
      return true;
    }
    slot = static_cast<int>(s);
    return true;
  };
  int slot = -1;
  if (field == "count") {
    std::string nan;
    if (!parse_number(value, 1, 32, v, &nan)) {
      error = nan.empty() ? "count must be 1..32" : nan;
      return false;
    }
    c.set_count(static_cast<int>(v));
    return true;
  }
  if (field == "port") {
    int com = 0;
    if (!parse_com(value, com)) {
      error = "port must be COM1..COM4";
      return false;
    }
    // Clears the other three flags as well, so that choosing a port never leaves two flagged.
    for (int i = 1; i <= 4; ++i) c.set_port_flag(i, i == com);
    return true;
  }
  if (slot_of("address.", slot)) {
    if (slot < 0) return false;
    std::string nan;
    // The value 1 parses, so it is refused separately; nan is still empty then, and the message
    // names the host's address.
    if (!parse_number(value, 0, 65535, v, &nan) || v == 1) {
      error = nan.empty() ? "address must be 0 (empty) or 2..65535 (1 is the host's)" : nan;
      return false;
    }
    // Neither the count nor the other slots are looked at: a new address can leave a wrong count
    // or a duplicate, which config_problems reports. This lets fields be set in any order.
    c.set_address(slot, static_cast<uint16_t>(v));
    return true;
  }
  if (slot_of("app.", slot)) {
    // slot_of has already put the reason in error.
    if (slot < 0) return false;
    return c.set_app(slot, value, error);
  }
  if (field.rfind("uart.", 0) == 0) {
    int com = 0;
    if (!parse_com(field.substr(5), com)) {
      error = "uart field is uart.COM1..uart.COM4";
      return false;
    }
    std::string nan;
    if (!parse_number(value, 0, 0xFFFF, v, &nan)) {
      error = nan.empty() ? "a UART base address is 0..0xFFFF" : nan;
      return false;
    }
    c.set_uart(com, static_cast<uint16_t>(v));
    return true;
  }
  // Reached only when no name or prefix matched; the comparison minds case, so "Count" ends here.
  error = "unknown field '" + field + "' (count, port, address.N, app.N, uart.COMn)";
  return false;
}

}  // namespace tools
