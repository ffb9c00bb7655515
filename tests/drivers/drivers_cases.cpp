// SPDX-License-Identifier: MIT
// drivers-cases: the cases that need the library and a simulated far end in
// one process, run inside the emulated PC on its real serial drivers.
//
//   drivers-cases network LIB FAR SECONDS [TERMINALS [faults]]
//       the network driver on LIB, the simulated terminals on FAR: time, date,
//       a text each way, a program download intact, no NACK, no line error;
//       prints the exchanges it served
//   drivers-cases probe DEV FAR
//       which of the tty ioctls the driver behind DEV implements, and how long
//       the library's transmitter-empty report takes after 64 bytes
//   drivers-cases round-trip LIB FAR
//       one byte at a time LIB -> FAR -> LIB, 256 times: median, p99, longest
//   drivers-cases round LIB SECONDS
//       the network driver alone in a command-9 round: exchanges/s, wake-ups
//   drivers-cases low-latency DEV on|off
//       the driver's ASYNC_LOW_LATENCY flag, as setserial sets it
//   drivers-cases loop|echo DEV SECONDS
//       a loopback plug: the UART's own loop mode, or every byte sent back
// Exit 0 when the case held; the last line says what was seen.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"
#include "quorvan.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tools/config_edit.h"
#include "tools/demo_network.h"

namespace {

// The modem-control loop bit of <asm-generic/termios.h>, which glibc's
// <termios.h> leaves out.
constexpr int kTiocmLoop = 0x8000;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int probe_port(const std::string& dev);

// faults: the relay damages, holds and drops bytes meanwhile; NACKs and line
// errors are then expected, reported and not held against the case.
int network(const std::string& lib, const std::string& far, double seconds, int terminals, bool faults) {
  char tmpl[] = "/tmp/drivers-net-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::filesystem::current_path(tmpl);
  std::string err;
  std::vector<sim::TerminalSpec> specs;
  if (!tools::write_demo_network(terminals, "on " + lib, specs, err)) {
    std::printf("cannot write the network's files: %s\n", err.c_str());
    return 2;
  }
  int e = 0;
  const int fd = sim::open_line_device(far, &e);
  if (fd < 0) {
    std::printf("cannot open the far end %s: %s\n", far.c_str(), std::strerror(e));
    return 1;
  }
  setenv("COM1_DEVICE", lib.c_str(), 1);
  setenv("QUORVAN_SHM", ("/drivers-" + std::to_string(getpid())).c_str(), 1);
  sim::TerminalNetwork net(fd, specs, 11);
  net.start();
  const int32_t rc = StartCom();
  if (rc != 0) {
    std::printf("the driver did not start on %s: %d\n", lib.c_str(), rc);
    net.stop();
    return 1;
  }
  std::vector<std::string> posted(static_cast<size_t>(terminals)), read_back(static_cast<size_t>(terminals));
  for (int slot = 0; slot < terminals; ++slot) {
    posted[slot] = "hello terminal " + std::to_string(11 + slot);
    SendToTerm(static_cast<uint16_t>(slot), posted[slot].c_str());
  }
  int comm_errors = 0;
  const auto t0 = Clock::now();
  // With faults: the NACKs once the last fault is 3 s behind, to see that
  // the line recovers rather than stays out of step.
  uint64_t nacks_at_tail = 0;
  bool tail_marked = !faults;
  auto all_nacks = [&] {
    uint64_t n = 0;
    for (const auto& t : specs) n += net.stats(t.address).nacks;
    return n;
  };
  while (since(t0) < seconds) {
    if (!tail_marked && since(t0) >= seconds - 3) {
      nacks_at_tail = all_nacks();
      tail_marked = true;
    }
    PumpMessages(50);
    comm_errors += CommError();
    for (int slot = 0; slot < terminals; ++slot) {
      char text[251] = {0};
      if (ReadFromTerm(static_cast<uint16_t>(slot), text) > 0) read_back[slot] = text;
    }
  }
  const double took = since(t0);
  EndCom();
  net.stop();
  ::close(fd);
  bool ok = faults || comm_errors == 0;
  uint64_t nacks = 0, asked_again = 0;
  std::string why, served;
  uint64_t polls = 0;
  for (int slot = 0; slot < terminals; ++slot) {
    const auto s = net.stats(specs[slot].address);
    polls += s.polls;
    served += (slot ? "+" : "") + std::to_string(s.polls);
    auto miss = [&](bool good, const std::string& what) {
      if (!good) why += " " + std::to_string(specs[slot].address) + ":" + what;
      ok = ok && good;
    };
    miss(s.served_by_code.count(27) > 0 && s.time_text.size() > 0, "no-time");
    miss(s.served_by_code.count(28) > 0 && s.date_text.size() > 0, "no-date");
    miss(!s.texts_in.empty() && s.texts_in.front() == posted[slot], "text-in");
    miss(read_back[slot] == specs[slot].texts_out.front(), "text-out");
    nacks += s.nacks;
    asked_again += s.asked_again;
    if (!faults) miss(s.nacks == 0, "nacks=" + std::to_string(s.nacks));
    if (slot == 0) miss(s.download.intact, s.download.finished ? "download-damaged" : "download-unfinished");
  }
  std::error_code ec;
  const bool logged = std::filesystem::exists("CommErrors.txt", ec) && std::filesystem::file_size("CommErrors.txt", ec) > 0;
  if (faults) {
    const uint64_t late = nacks - nacks_at_tail;
    why += ", " + std::to_string(nacks) + " NACKs (" + std::to_string(late) + " in the last 3 s), " +
           std::to_string(comm_errors) + " line errors, requests asked again: " + std::to_string(asked_again);
    if (late > 0) {
      ok = false;
      why += ": still out of step after the faults";
    }
  } else if (logged || comm_errors) {
    ok = false;
    why += " line-errors=" + std::to_string(comm_errors) + (logged ? " CommErrors.txt" : "");
  }
  std::printf("%s polls %s in %.1f s, %.1f exchanges/s%s\n", ok ? "served" : "NOT served", served.c_str(), took,
              static_cast<double>(polls) / took, why.c_str());
  std::filesystem::current_path("/");
  std::filesystem::remove_all(tmpl, ec);
  return ok ? 0 : 1;
}

int probe(const std::string& dev, const std::string& far) {
  // The far end open and read, so that a USB line's bytes are taken off it.
  int e = 0;
  const int far_fd = sim::open_line_device(far, &e);
  if (far_fd < 0) {
    std::printf("cannot open the far end %s: %s\n", far.c_str(), std::strerror(e));
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint8_t buf[256];
    while (!stop) {
      if (::read(far_fd, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int rc = probe_port(dev);
  stop = true;
  reader.join();
  ::close(far_fd);
  return rc;
}

int probe_port(const std::string& dev) {
  const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::printf("cannot open %s: %s\n", dev.c_str(), std::strerror(errno));
    return 1;
  }
  unsigned int lsr = 0;
  int outq = 0, bits = 0;
  serial_icounter_struct ic{};
  serial_struct ss{};
  const bool has_lsr = ::ioctl(fd, TIOCSERGETLSR, &lsr) == 0;
  const bool has_outq = ::ioctl(fd, TIOCOUTQ, &outq) == 0;
  const bool has_modem = ::ioctl(fd, TIOCMGET, &bits) == 0;
  const bool has_icount = ::ioctl(fd, TIOCGICOUNT, &ic) == 0;
  const bool has_serial = ::ioctl(fd, TIOCGSERIAL, &ss) == 0;
  ::close(fd);
  // The library's own answer: from a write of 64 bytes to its report that the
  // transmitter is empty, against the bytes' line time at 57600 baud.
  int error = 0;
  auto port = platform::SerialPort::open(dev, &error);
  if (!port) {
    std::printf("the library cannot open %s: %d\n", dev.c_str(), error);
    return 1;
  }
  platform::CommSettings cs;
  (void)port->get_settings(cs);
  cs.BaudRate = 57600;
  cs.ByteSize = 8;
  cs.Parity = 0;
  cs.StopBits = 0;
  port->set_settings(cs);
  std::vector<uint8_t> bytes(64, 0x55);
  const auto t0 = Clock::now();
  const int w = port->write(bytes);
  double empty_ms = -1;
  while (since(t0) < 2.0) {
    if (port->transmitter_empty()) {
      empty_ms = since(t0) * 1000;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double line_ms = 64 * 10 * 1000.0 / 57600;
  char summary[300];
  std::snprintf(summary, sizeof summary, "TIOCSERGETLSR %s, TIOCOUTQ %s, TIOCMGET %s, TIOCGICOUNT %s, TIOCGSERIAL %s; "
              "64 bytes (%.1f ms on the line) reported sent after %.1f ms",
              has_lsr ? "yes" : "no", has_outq ? "yes" : "no", has_modem ? "yes" : "no", has_icount ? "yes" : "no",
              has_serial ? "yes" : "no", line_ms, empty_ms);
  (void)port->close();
  // The register itself once the line has been idle a while: a transmitter
  // that has sent everything shows TEMT.
  std::string idle = "no line status register";
  if (has_lsr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int again = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    lsr = 0;
    if (again >= 0 && ::ioctl(again, TIOCSERGETLSR, &lsr) == 0)
      idle = (lsr & TIOCSER_TEMT) ? "line status after 100 ms idle: TEMT" : "line status after 100 ms idle: no TEMT";
    if (again >= 0) ::close(again);
  }
  std::printf("%s; %s\n", summary, idle.c_str());
  return w == 0 && empty_ms >= 0 ? 0 : 1;
}

// A loopback plug for SECONDS: "loop" puts the UART in its own loop mode
// (TIOCM_LOOP: the 8250 ties TXD to RXD and RTS, DTR to CTS, DSR inside the
// chip) and keeps the device open so that the mode stays; "echo" sends back
// every byte that comes.
int plug(const std::string& how, const std::string& dev, double seconds) {
  int e = 0;
  const int fd = sim::open_line_device(dev, &e);
  if (fd < 0) {
    std::printf("cannot open %s: %s\n", dev.c_str(), std::strerror(e));
    return 1;
  }
  if (how == "loop") {
    int bit = kTiocmLoop;
    if (::ioctl(fd, TIOCMBIS, &bit) != 0) {
      std::printf("%s takes no loop mode: %s\n", dev.c_str(), std::strerror(errno));
      ::close(fd);
      return 1;
    }
    std::printf("%s in loop mode\n", dev.c_str());
    std::fflush(stdout);
  }
  if (how == "echo") {
    std::printf("%s echoing\n", dev.c_str());
    std::fflush(stdout);
  }
  // In loop mode the bytes are the port's holder's to read, not this one's.
  const auto t0 = Clock::now();
  while (since(t0) < seconds) {
    uint8_t buf[256];
    if (how != "echo") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) sim::write_all(fd, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (how == "loop") {
    int bit = kTiocmLoop;
    ::ioctl(fd, TIOCMBIC, &bit);
  }
  ::close(fd);
  return 0;
}

// Context switches of every thread of this process so far: each is a wake-up
// of a thread that slept or was put off the CPU.
uint64_t wakeups() {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
  }
  return n;
}

// A command-9 round for the figures: the network driver on LIB polling two
// terminals that have nothing to say (the far end another process, e.g.
// `quorvan sim --device FAR --request-rate 0`), measured after a second.
int round(const std::string& lib, double seconds) {
  char tmpl[] = "/tmp/drivers-round-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::filesystem::current_path(tmpl);
  tools::ConfigImage cfg;
  std::string err;
  cfg.set_address(0, 11);
  cfg.set_app(0, "PROG.QEO", err);
  cfg.set_address(1, 12);
  cfg.set_app(1, ".QEO", err);
  cfg.set_count(2);
  cfg.set_port_flag(1, true);
  cfg.set_uart(1, 0x3F8);
  if (!tools::save_config("stalvo.cfg", cfg, err)) return 2;
  setenv("COM1_DEVICE", lib.c_str(), 1);
  setenv("QUORVAN_SHM", ("/drivers-" + std::to_string(getpid())).c_str(), 1);
  if (StartCom() != 0) {
    std::printf("the driver did not start on %s\n", lib.c_str());
    return 1;
  }
  auto answers = [] {
    uint64_t n = 0;
    for (uint16_t slot = 0; slot < 2; ++slot) {
      QuorvanTerminalStatus st{};
      if (quorvan_GetTerminalStatus(slot, &st) == 0) n += st.answers;
    }
    return n;
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t a0 = answers(), w0 = wakeups();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t a1 = answers(), w1 = wakeups();
  const double took = since(t0);
  EndCom();
  std::error_code ec;
  std::filesystem::current_path("/");
  std::filesystem::remove_all(tmpl, ec);
  const uint64_t ex = a1 - a0;
  std::printf("round: %llu exchanges in %.2f s, %.1f exchanges/s, %.2f wake-ups/exchange\n",
              static_cast<unsigned long long>(ex), took, static_cast<double>(ex) / took,
              ex ? static_cast<double>(w1 - w0) / static_cast<double>(ex) : 0.0);
  return ex > 0 ? 0 : 1;
}

// The data loop's round trip, one byte at a time as the self-test sends it:
// LIB to FAR, which sends it straight back, 256 times. Prints the median,
// the 99th percentile and the longest, in ms.
int round_trip(const std::string& lib, const std::string& far) {
  int e = 0;
  const int a = sim::open_line_device(lib, &e);
  const int b = a >= 0 ? sim::open_line_device(far, &e) : -1;
  if (a < 0 || b < 0) {
    std::printf("cannot open %s or %s: %s\n", lib.c_str(), far.c_str(), std::strerror(e));
    if (a >= 0) ::close(a);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      pollfd p{b, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[64];
      const ssize_t n = ::read(b, buf, sizeof buf);
      if (n > 0) sim::write_all(b, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    }
  });
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < 256; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    const auto t0 = Clock::now();
    if (::write(a, &byte, 1) != 1) break;
    pollfd p{a, POLLIN, 0};
    uint8_t back = 0;
    if (::poll(&p, 1, 1000) <= 0 || ::read(a, &back, 1) != 1) {
      ++lost;
      continue;
    }
    ms.push_back(since(t0) * 1000);
  }
  stop = true;
  echo.join();
  ::close(a);
  ::close(b);
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("round trip: nothing came back\n");
    return 1;
  }
  std::printf("round trip of one byte, %zu bytes: median %.2f ms, p99 %.2f ms, longest %.2f ms, %d lost\n",
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), lost);
  return lost == 0 ? 0 : 1;
}

// The same through the library's port, the far end's echo another process:
// write, wait for the transmitter, read_byte within 20 ms, as the self-test.
int lib_round_trip(const std::string& lib, bool wait_sent) {
  int error = 0;
  auto port = platform::SerialPort::open(lib, &error);
  if (!port) {
    std::printf("the library cannot open %s: %d\n", lib.c_str(), error);
    return 1;
  }
  platform::CommSettings cs;
  (void)port->get_settings(cs);
  cs.BaudRate = 57600;
  port->set_settings(cs);
  int lost = 0, first_lost = -1;
  std::vector<double> ms;
  for (int i = 0; i < 256; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    const auto t0 = Clock::now();
    if (port->write({&byte, 1}) != 0) break;
    if (wait_sent) (void)port->wait_tx_empty(300);
    uint8_t back = 0;
    if (!port->read_byte(back, 20) || back != byte) {
      if (first_lost < 0) first_lost = i;
      ++lost;
      (void)port->read_byte(back, 200);  // a late one, out of the way
      continue;
    }
    ms.push_back(since(t0) * 1000);
  }
  (void)port->close();
  std::sort(ms.begin(), ms.end());
  std::printf("library round trip%s: %zu back, median %.2f ms, longest %.2f ms, %d lost (first %d)\n",
              wait_sent ? " after the drain" : "", ms.size(), ms.empty() ? 0 : ms[ms.size() / 2],
              ms.empty() ? 0 : ms.back(), lost, first_lost);
  return lost == 0 ? 0 : 1;
}

// Sets or clears the driver's low-latency flag, as setserial does.
int low_latency(const std::string& dev, bool on) {
  const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  serial_struct ss{};
  if (fd < 0 || ::ioctl(fd, TIOCGSERIAL, &ss) != 0) {
    std::printf("cannot read the settings of %s: %s\n", dev.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ss.flags = on ? (ss.flags | ASYNC_LOW_LATENCY) : (ss.flags & ~ASYNC_LOW_LATENCY);
  const int rc = ::ioctl(fd, TIOCSSERIAL, &ss);
  ::close(fd);
  std::printf("%s: low latency %s%s\n", dev.c_str(), on ? "on" : "off", rc == 0 ? "" : " refused");
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "network" && argc >= 5)
    return network(argv[2], argv[3], std::atof(argv[4]), argc > 5 ? std::atoi(argv[5]) : 2,
                   argc > 6 && std::strcmp(argv[6], "faults") == 0);
  if (cmd == "probe" && argc == 4) return probe(argv[2], argv[3]);
  if (cmd == "lib-round-trip" && argc == 4) return lib_round_trip(argv[2], std::strcmp(argv[3], "drain") == 0);
  if (cmd == "round-trip" && argc == 4) return round_trip(argv[2], argv[3]);
  if (cmd == "round" && argc == 4) return round(argv[2], std::atof(argv[3]));
  if (cmd == "low-latency" && argc == 4) return low_latency(argv[2], std::strcmp(argv[3], "on") == 0);
  if ((cmd == "loop" || cmd == "echo") && argc == 4) return plug(cmd, argv[2], std::atof(argv[3]));
  std::fprintf(stderr, "usage: drivers-cases network LIB FAR SECONDS [TERMINALS] | probe DEV FAR | round-trip LIB FAR | round LIB SECONDS | low-latency DEV on|off | loop|echo DEV SECONDS\n");
  return 2;
}
