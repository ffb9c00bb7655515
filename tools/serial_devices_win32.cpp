// SPDX-License-Identifier: MIT
// The COM ports Windows knows: HKLM\HARDWARE\DEVICEMAP\SERIALCOMM names every
// port that has a driver now, SetupAPI adds the adapter's friendly name and,
// for USB adapters, the vendor and product from the hardware id.
#include "tools/serial_devices.h"

#include <windows.h>
#include <setupapi.h>
#include <devguid.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace tools {
namespace {

// Builds the list of serial ports from two sources and prints it. The SERIALCOMM registry key
// decides which ports appear; the ports device class only adds names and USB ids to them, joined
// by exact port name. show_serial_devices checks the root, then passes the list from
// list_serial_devices to describe_serial_devices, which turns it into text. A failed lookup gives
// an empty string, map or list instead of an error, so a port can still be listed without its
// details. Nothing is kept between calls.
int com_number(const std::string& name) {
  if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0) return 0;
  return std::atoi(name.c_str() + 3);
}

std::string property(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD which) {
  char text[1024] = {0};
  DWORD type = 0;
  // The size passed is one less than the zero-filled buffer, so the text stays terminated even if
  // the stored value is not. A property that is absent or too long for the buffer comes back
  // empty.
  if (!SetupDiGetDeviceRegistryPropertyA(set, info, which, &type, reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                         nullptr))
    return "";
  return text;  // REG_MULTI_SZ: the first of the list, which carries VID and PID
}

// "USB\VID_0403&PID_6001&REV_0600" -> "0403:6001".
std::string usb_id_of(const std::string& hardware_id) {
  const auto vid = hardware_id.find("VID_"), pid = hardware_id.find("PID_");
  if (vid == std::string::npos || pid == std::string::npos) return "";
  std::string id = hardware_id.substr(vid + 4, 4) + ":" + hardware_id.substr(pid + 4, 4);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

// SetupAPI's view of the ports class, by port name.
std::map<std::string, SerialDevice> ports_class() {
  std::map<std::string, SerialDevice> out;
  const HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA info{};
  // SetupAPI checks cbSize and refuses the structure if it is not set before the first call.
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    const HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char port[64] = {0};
    DWORD size = sizeof port - 1, type = 0;
    const bool named = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size) ==
                           ERROR_SUCCESS && type == REG_SZ;
    // Closed before the check on the name, so that skipping a device does not leak its key.
    RegCloseKey(key);
    if (!named) continue;
    SerialDevice d;
    d.name = port;
    d.product = property(set, &info, SPDRP_FRIENDLYNAME);
    d.manufacturer = property(set, &info, SPDRP_MFG);
    d.usb_id = usb_id_of(property(set, &info, SPDRP_HARDWAREID));
    // If two devices carry the same port name, the one enumerated later replaces the earlier.
    out[d.name] = d;
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace

std::vector<SerialDevice> list_serial_devices(const std::string&) {
  std::vector<SerialDevice> out;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return out;
  const auto known = ports_class();
  for (DWORD i = 0;; ++i) {
    char device[256] = {0};
    char port[64] = {0};
    // RegEnumValueA overwrites both sizes with the lengths it found, so they must be set afresh on
    // each pass.
    DWORD device_size = sizeof device - 1, port_size = sizeof port - 1, type = 0;
    const LONG rc = RegEnumValueA(key, i, device, &device_size, nullptr, &type, reinterpret_cast<BYTE*>(port),
                                  &port_size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    SerialDevice d;
    // A port the ports class does not know keeps a default entry; its empty usb_id then makes it a
    // "serial port" below.
    if (const auto it = known.find(port); it != known.end()) d = it->second;
    d.name = port;
    d.driver = device;  // the kernel device behind the name, \Device\Serial0
    d.kind = d.usb_id.empty() ? "serial port" : "USB serial";
    out.push_back(d);
  }
  RegCloseKey(key);
  // Ordered by number, so COM2 comes before COM10, which plain text order would reverse. Names
  // without a COM number count as 0 and come first, sorted by name.
  std::sort(out.begin(), out.end(), [](const SerialDevice& a, const SerialDevice& b) {
    return com_number(a.name) != com_number(b.name) ? com_number(a.name) < com_number(b.name) : a.name < b.name;
  });
  return out;
}

std::string describe_serial_devices(const std::vector<SerialDevice>& devices, const std::string&) {
  std::string s;
  if (devices.empty()) s += "no COM ports found (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM lists none)\n";
  for (const auto& d : devices) {
    s += d.name + "  " + d.kind + " (" + d.driver + ")" + (d.usb_id.empty() ? "" : ", USB " + d.usb_id) + "\n";
    if (!d.product.empty()) s += "    " + d.product + "\n";
    if (!d.manufacturer.empty()) s += "    made by " + d.manufacturer + "\n";
    // The libraries open COMn_DEVICE instead of the port when it is set.
    const int n = com_number(d.name);
    const std::string var = "COM" + std::to_string(n) + "_DEVICE";
    // Only COM1 to COM9 are looked up: COM10 gives 10 and a name without a number gives 0, and
    // neither reads the environment. A variable set to nothing counts as unset.
    if (const char* v = n >= 1 && n <= 9 ? std::getenv(var.c_str()) : nullptr; v != nullptr && *v != '\0')
      s += "    " + var + "=" + v + ": the libraries open that instead\n";
  }
  return s;
}

const char* ports_help() {
  return "usage: quorvan ports\n"
         "The COM ports Windows knows (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM), with the\n"
         "adapter's name and USB vendor:product where the system gives them, and the\n"
         "COMn_DEVICE that replaces a port for the libraries.\n";
}

int show_serial_devices(const std::string& root) {
  // Any root but "/" is refused with exit code 2 before the registry is read, as
  // list_serial_devices ignores its argument here.
  if (root != "/") {
    std::fprintf(stderr, "quorvan: --root reads a Linux machine's sysfs; Windows lists its ports itself\n");
    return 2;
  }
  std::fputs(describe_serial_devices(list_serial_devices(root)).c_str(), stdout);
  return 0;
}

}  // namespace tools
