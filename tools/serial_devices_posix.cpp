// SPDX-License-Identifier: MIT
#include "platform/serial/line_options.h"
#include "tools/serial_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tools/files.h"

#include "platform/serial/rs485_query.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Above this the adapter holds a reply back long enough to eat into the
// 20 ms first-byte window of the line protocol.
constexpr int kLatencyWarnMs = 4;
constexpr size_t kAttributeLimit = 4096;

// A FIFO, a device or a huge file planted in a folder read as sysfs must not
// hold or swamp the listing: only a regular file's first line, and only when
// it is short, as every attribute is.
std::string read_attr(const fs::path& p) {
  std::string line = read_short_file(p.string(), kAttributeLimit);
  // Cutting at the newline comes before trimming spaces, so "abc  " followed by a second line
  // becomes "abc".
  if (const size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Numbers not listed, 0 among them, give an empty string, which the caller replaces with the bare
// number.
const char* uart_type(int type) {
  // The kernel's PORT_* numbers of the common UARTs; 0 means no UART answers there.
  switch (type) {
    case 1: return "8250";
    case 2: return "16450";
    case 3: return "16550";
    case 4: return "16550A";
    case 5: return "Cirrus";
    case 6: return "16650";
    case 7: return "16650V2";
    case 8: return "16750";
    case 9: return "Startech";
    case 10: return "16C950";
    case 11: return "16654";
    case 12: return "16850";
    default: return "";
  }
}

// The USB device (the directory with idVendor) above an interface or a port.
fs::path usb_device_of(const fs::path& device, const fs::path& root) {
  std::error_code ec;
  // Entries under sys/class are symbolic links, and parent_path only shortens the text, so the
  // links must be resolved before climbing.
  fs::path p = fs::canonical(device, ec);
  if (ec) return {};
  const std::string top = fs::canonical(root, ec).string();
  // Looks at no more than five directories and stops on reaching the root. For a path ending in
  // 1-1/1-1:1.0/ttyUSB0 the third look, at 1-1, finds idVendor.
  for (int up = 0; up < 5 && p.string().size() > top.size(); ++up, p = p.parent_path())
    if (fs::exists(p / "idVendor", ec)) return p;
  return {};
}

// The driver entry is a link whose last component is the driver's name. Without a link the result
// is empty, and the listing leaves the driver out.
std::string driver_of(const fs::path& device) {
  std::error_code ec;
  const fs::path d = fs::read_symlink(device / "driver", ec);
  return ec ? "" : d.filename().string();
}

}  // namespace

std::vector<SerialDevice> list_serial_devices(const std::string& root_text) {
  // An empty root is read as "/".
  const fs::path root = root_text.empty() ? fs::path("/") : fs::path(root_text);
  std::vector<SerialDevice> out;
  std::error_code ec;
  // With the error_code a folder that cannot be opened gives an empty loop, so the result is an
  // empty list and not an exception.
  for (const auto& entry : fs::directory_iterator(root / "sys/class/tty", ec)) {
    const std::string name = entry.path().filename().string();
    const bool uart = name.rfind("ttyS", 0) == 0;
    const bool usb = name.rfind("ttyUSB", 0) == 0;
    const bool acm = name.rfind("ttyACM", 0) == 0;
    if (!uart && !usb && !acm) continue;
    SerialDevice d;
    d.name = name;
    const fs::path tty = entry.path();
    const fs::path device = tty / "device";
    d.driver = driver_of(device);
    if (uart) {
      // Most ttyS nodes are placeholders the kernel makes whether or not a UART is there.
      const int type = std::atoi(read_attr(tty / "type").c_str());
      // atoi also gives 0 for an empty or non-numeric attribute, so such a node is skipped like a
      // placeholder.
      if (type == 0) continue;
      d.kind = std::string("UART ") + uart_type(type);
      // A type without a name is shown by number: 16 becomes "UART type 16".
      if (d.kind == "UART ") d.kind = "UART type " + std::to_string(type);
      const std::string port = read_attr(tty / "port"), irq = read_attr(tty / "irq");
      // Port 0x3F8 with interrupt 4 reads "I/O 0x3F8 irq 4". The interrupt is not shown without a
      // port.
      if (!port.empty()) d.io = "I/O " + port + (irq.empty() ? "" : " irq " + irq);
    } else {
      d.kind = usb ? "USB serial" : "USB modem (ACM)";
      // When no USB device is found above the port, the USB fields stay empty and the listing
      // omits them.
      if (const fs::path u = usb_device_of(device, root); !u.empty()) {
        d.usb_id = read_attr(u / "idVendor") + ":" + read_attr(u / "idProduct");
        d.manufacturer = read_attr(u / "manufacturer");
        d.product = read_attr(u / "product");
        d.serial = read_attr(u / "serial");
      }
      // An empty attribute must not reach atoi: it would turn into 0 ms, while -1 has to remain
      // for an adapter without the timer.
      if (const std::string l = read_attr(device / "latency_timer"); !l.empty()) d.latency_ms = std::atoi(l.c_str());
    }
    for (const auto& link : fs::directory_iterator(root / "dev/serial/by-id", ec)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(link.path(), lec);
      // Only the last component of the target is compared, so a relative link such as
      // ../../ttyUSB0 matches ttyUSB0. The stored path leaves out root, because it is compared
      // with COMn_DEVICE values later.
      if (!lec && target.filename() == name) d.by_id.push_back("/dev/serial/by-id/" + link.path().filename().string());
    }
    // Directory order is unspecified; sorting keeps the output the same from run to run.
    std::sort(d.by_id.begin(), d.by_id.end());
    d.rs485 = platform::rs485_mode_report((root / "dev" / name).string());
    out.push_back(d);
  }
  // ttyS10 after ttyS9: by kind, then by number.
  std::sort(out.begin(), out.end(), [](const SerialDevice& a, const SerialDevice& b) {
    // Each name is split at its first digit. The prefixes compare as text, giving ttyACM, ttyS,
    // ttyUSB, and the rest compares as a number.
    const size_t pa = a.name.find_first_of("0123456789"), pb = b.name.find_first_of("0123456789");
    const std::string ka = a.name.substr(0, pa), kb = b.name.substr(0, pb);
    if (ka != kb) return ka < kb;
    return std::atoi(a.name.c_str() + pa) < std::atoi(b.name.c_str() + pb);
  });
  return out;
}

// Works in two passes over the port names: the device loop marks the mappings it matches, and the
// last loop reports what is left, so their order matters.
std::string describe_serial_devices(const std::vector<SerialDevice>& devices, const std::string& root) {
  // What each COMn stands for, as the libraries resolve it.
  struct Mapping {
    int n;
    std::string device;
    // Tells a name set by the user from a default; only the former is reported when it matches no
    // device.
    bool from_env;
    bool matched = false;
  };
  std::vector<Mapping> map;
  for (int n = 1; n <= 9; ++n) {
    const std::string var = "COM" + std::to_string(n) + "_DEVICE";
    const char* v = std::getenv(var.c_str());
    // A variable that is set but empty counts as unset. Without COM3_DEVICE, COM3 stands for
    // /dev/ttyS2.
    if (v != nullptr && *v != '\0') map.push_back({n, v, true});
    else map.push_back({n, "/dev/ttyS" + std::to_string(n - 1), false});
  }
  std::string s;
  char line[512];
  if (devices.empty()) s += "no serial devices found\n";
  for (const auto& d : devices) {
    // The temporary strings behind the c_str() calls live until the end of this statement, which
    // is long enough for snprintf but not for keeping the pointers.
    std::snprintf(line, sizeof line, "/dev/%s  %s%s%s%s%s\n", d.name.c_str(), d.kind.c_str(),
                  d.driver.empty() ? "" : (" (" + d.driver + ")").c_str(), d.io.empty() ? "" : ", ",
                  d.io.c_str(), d.usb_id.empty() ? "" : (", USB " + d.usb_id).c_str());
    s += line;
    if (!d.manufacturer.empty() || !d.product.empty())
      s += "    " + d.manufacturer + (d.manufacturer.empty() || d.product.empty() ? "" : " ") + d.product + "\n";
    if (!d.serial.empty()) s += "    serial number " + d.serial + "\n";
    for (const auto& id : d.by_id) s += "    " + id + "\n";
    // A timer of 0 to 4 ms is shown without a warning, 16 ms is shown with one, and -1 prints
    // nothing.
    if (d.latency_ms >= 0) {
      std::snprintf(line, sizeof line, "    latency timer %d ms\n", d.latency_ms);
      s += line;
      if (d.latency_ms > kLatencyWarnMs) {
        std::snprintf(line, sizeof line,
                      "    warning: a latency timer above %d ms delays every reply; set it to 1 with\n"
                      "      echo 1 | sudo tee /sys/bus/usb-serial/devices/%s/latency_timer\n",
                      kLatencyWarnMs, d.name.c_str());
        s += line;
      }
    }
    if (!d.rs485.empty()) s += "    " + d.rs485 + "\n";
    std::string names;
    for (auto& m : map) {
      // A port name may give the device by its /dev name or by one of its by-id links. Several
      // names can match one device and are joined with commas, as in "COM1, COM4 (COM4_DEVICE)".
      bool same = m.device == "/dev/" + d.name;
      for (const auto& id : d.by_id) same = same || m.device == id;
      if (!same) continue;
      m.matched = true;
      names += (names.empty() ? "" : ", ") + ("COM" + std::to_string(m.n)) +
               (m.from_env ? " (COM" + std::to_string(m.n) + "_DEVICE)" : "");
    }
    s += "    port name: " + (names.empty() ? std::string("none (name it with COMn_DEVICE=/dev/") + d.name + ")" : names) + "\n";
  }
  for (const auto& m : map) {
    // A default without a device is passed over in silence, since nobody asked for it.
    if (!m.from_env || m.matched) continue;
    // A path that names nothing is a typing error, not a device of another kind.
    const std::string path = platform::split_line_options(m.device).name;
    std::error_code ec;
    // Only absolute paths are looked up. The leading slash is dropped because joining an absolute
    // path would discard root: /dev/ttyS0 under /tmp/m becomes /tmp/m/dev/ttyS0. symlink_status
    // does not follow links, so a dangling link still counts as present.
    const bool missing = !path.empty() && path[0] == '/' &&
                         fs::symlink_status(fs::path(root) / path.substr(1), ec).type() == fs::file_type::not_found;
    s += "COM" + std::to_string(m.n) + "_DEVICE=" + m.device +
         (missing ? ": no such device (nothing is there under that name)\n" : ": not one of the devices above\n");
  }
  return s;
}

const char* ports_help() {
  return "usage: quorvan ports [--root DIR]\n"
         "The serial devices of this machine (from /sys/class/tty and /dev/serial/by-id),\n"
         "and the port names COMn that stand for them (COMn_DEVICE, else /dev/ttyS<n-1>).\n"
         "\n"
         "  --root DIR  read a machine laid out under DIR instead of /\n";
}

int show_serial_devices(const std::string& root) {
  std::error_code ec;
  // Checked here because list_serial_devices returns an empty list both for a missing folder and
  // for one without ports. The first is an error with exit code 1, the second a normal listing
  // with 0.
  if (!std::filesystem::is_directory(std::filesystem::path(root) / "sys/class/tty", ec)) {
    // A root of "/" is printed as nothing, so that the path does not begin with two slashes.
    std::fprintf(stderr, "quorvan: %s/sys/class/tty cannot be read: no sysfs there\n",
                 root == "/" ? "" : root.c_str());
    return 1;
  }
  std::fputs(describe_serial_devices(list_serial_devices(root), root).c_str(), stdout);
  return 0;
}

}  // namespace tools
