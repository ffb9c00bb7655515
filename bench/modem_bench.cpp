// SPDX-License-Identifier: MIT
// The link thread's system calls with its modem lines driven. A pseudo-terminal
// refuses the modem ioctls, and the tty port stops asking after the first
// refusal, so on a pty RTS costs nothing. Here the engine's units run in this
// process on "modem://<pty>": the tty port for the data, and for each modem-line
// change, line-status read and line-error count the one ioctl a UART's driver
// would take (issued on a second descriptor of the pty; the pty refuses it, but
// it is a system call of the link thread all the same). Prints "key value" lines.
//
// With --line rs485 the port is "<pty>?rs485": run under LD_PRELOAD of the
// RS-485 shim (tests/support/rs485_shim.c), the pty stands in for a device
// whose driver turns the bus round, so the engine drives no RTS at all.
//
//   modem_bench --line modem|pty|rs485 [--answer nothing|big] [--pace 1] [--seconds S]
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "bench/far_end.h"
#include "platform/serial/serial_port.h"
#include "platform/serial/serial_tty.h"
#include "bench/probe.h"
#include "quorvan/engine.h"
#include "sim/pty.h"
#include "tests/support/blackbox.h"

namespace bench {
namespace {

class ModemPort final : public platform::SerialPort {
 public:
  ModemPort(std::shared_ptr<platform::TtySerialPort> inner, int modem_fd, std::string url)
      : inner_(std::move(inner)), modem_fd_(modem_fd), url_(std::move(url)) {}
  ~ModemPort() override { close(); }

  int setup_queues(uint32_t in, uint32_t out) override { return inner_->setup_queues(in, out); }
  int get_settings(platform::CommSettings& out) override { return inner_->get_settings(out); }
  int set_settings(const platform::CommSettings& s) override { return inner_->set_settings(s); }
  bool read_byte(uint8_t& out, uint32_t timeout_ms) override {
    const uint64_t before = inner_->read_calls();
    const bool came = inner_->read_byte(out, timeout_ms);
    // A UART's error counters are read once per bulk read and once per time-out.
    if (inner_->read_calls() != before || !came) counters();
    return came;
  }
  void expect_bytes(size_t count) override { inner_->expect_bytes(count); }
  int write(std::span<const uint8_t> bytes) override { return inner_->write(bytes); }
  int wait_tx_empty(uint32_t timeout_ms) override { return inner_->wait_tx_empty(timeout_ms); }
  bool transmitter_empty() override {
    unsigned int lsr = 0;
    (void)::ioctl(modem_fd_, TIOCSERGETLSR, &lsr);
    return inner_->transmit_remaining_us() == 0;
  }
  uint32_t transmit_remaining_us() override { return inner_->transmit_remaining_us(); }
  int purge(uint32_t flags) override { return inner_->purge(flags); }
  size_t drop_stale_input() override { return inner_->drop_stale_input(); }
  int set_dtr(bool on) override { return drive(TIOCM_DTR, on, dtr_); }
  int set_rts(bool on) override { return drive(TIOCM_RTS, on, rts_); }
  bool drives_modem_lines() const override { return true; }
  uint8_t modem_control() override {
    return static_cast<uint8_t>((dtr_ ? platform::MCR_DTR : 0) | (rts_ ? platform::MCR_RTS : 0));
  }
  uint8_t modem_status() override {
    int bits = 0;
    (void)::ioctl(modem_fd_, TIOCMGET, &bits);
    return platform::MSR_CTS | platform::MSR_DSR;
  }
  int set_event_mask(uint32_t mask) override { return inner_->set_event_mask(mask); }
  uint32_t take_events() override { return inner_->take_events(); }
  uint32_t take_errors() override { return inner_->take_errors(); }
  int close() override {
    if (modem_fd_ >= 0) ::close(modem_fd_);
    modem_fd_ = -1;
    return inner_->close();
  }
  bool is_open() const override { return inner_->is_open(); }
  const std::string& device() const override { return url_; }
  uint32_t byte_time_us() const override { return inner_->byte_time_us(); }

 private:
  // Issues the ioctl even when the level does not change, and reports success although the pty
  // refuses, so one call costs one system call.
  int drive(int bit, bool on, bool& level) {
    (void)::ioctl(modem_fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
    level = on;
    return 0;
  }
  void counters() {
    serial_icounter_struct ic{};
    (void)::ioctl(modem_fd_, TIOCGICOUNT, &ic);
  }

  std::shared_ptr<platform::TtySerialPort> inner_;
  int modem_fd_;
  std::string url_;
  bool dtr_ = false, rts_ = false;
};

// Takes arguments in pairs. A last name without a value is dropped, a repeated name keeps its last
// value, and a pair whose name lacks the dashes is skipped whole.
std::map<std::string, std::string> parse(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) == 0) a[argv[i] + 2] = argv[i + 1];
  }
  return a;
}

void print(const char* key, double value) { std::printf("%s %.6g\n", key, value); }

int run(int argc, char** argv) {
  auto a = parse(argc, argv);
  const bool rs485 = a["line"] == "rs485";
  const bool modem = a["line"] != "pty" && !rs485;
  FarEndOptions o;
  o.answer = a["answer"] == "big" ? Answer::Big : Answer::Nothing;
  o.big_command = 9;
  o.pace = a.count("pace") && a["pace"] != "0";
  o.pace_chunk = 8;
  const double seconds = a.count("seconds") ? std::atof(a["seconds"].c_str()) : 3;

  platform::register_serial_backend("modem", [](const std::string& url, int* error) -> platform::SerialPortPtr {
    const std::string path = url.substr(std::strlen("modem://"));
    auto inner = platform::TtySerialPort::open_device(path, error);
    if (!inner) return nullptr;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = errno;
      return nullptr;
    }
    return std::make_shared<ModemPort>(std::move(inner), fd, url);
  });

  testsupport::Sandbox sandbox;
  testsupport::ConfigFile cfg;
  cfg.terminal(0, 101, "PROG.QEO").count(1).port(1, 0x3F8);
  cfg.write(sandbox.dir() / "stalvo.cfg");
  auto line = sim::PtyPair::create();
  if (!line) return 2;
  setenv("COM1_DEVICE", ((modem ? "modem://" : "") + line->slave_path() + (rs485 ? "?rs485" : "")).c_str(), 1);
  FarEnd far(line->master_fd(), {101}, o);
  far.start();
  const auto before = task_ids();
  const std::set<pid_t> known(before.begin(), before.end());
  if (quorvan::StartCom() != 0) return 2;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (far.answered_at_least(3) == 0) {
    if (Clock::now() > until) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The link thread: the engine thread that writes to the line.
  pid_t link = 0;
  {
    std::vector<std::pair<pid_t, TracepointCounter>> writes;
    for (pid_t tid : task_ids()) {
      if (known.count(tid)) continue;
      if (auto c = TracepointCounter::open(tid, "syscalls/sys_enter_write")) writes.emplace_back(tid, std::move(*c));
    }
    for (auto& [tid, c] : writes) c.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t most = 0;
    for (auto& [tid, c] : writes) {
      c.stop();
      if (c.count() > most) {
        most = c.count();
        link = tid;
      }
    }
  }
  if (link == 0) {
    std::fprintf(stderr, "no tracepoints: cannot count system calls\n");
    quorvan::EndCom();
    return 2;
  }
  auto counter = TracepointCounter::open(link, "raw_syscalls/sys_enter");
  if (!counter) return 2;
  const auto cpu0 = thread_cpu(link).value_or(ThreadCpu{});
  const auto c0 = far.counts();
  counter->start();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counter->stop();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto c1 = far.counts();
  const auto cpu1 = thread_cpu(link).value_or(ThreadCpu{});
  quorvan::EndCom();
  far.stop();
  const double exchanges = static_cast<double>(c1.polls - c0.polls);
  const double bytes = static_cast<double>(c1.bytes_sent - c0.bytes_sent);
  print("exchanges", exchanges);
  print("exchange_ms", wall * 1000 / std::max(exchanges, 1.0));
  print("link_syscalls_per_exchange", static_cast<double>(counter->count()) / std::max(exchanges, 1.0));
  print("link_syscalls_per_byte", static_cast<double>(counter->count()) / std::max(bytes, 1.0));
  print("link_cpu_us_per_exchange", static_cast<double>((cpu1 - cpu0).cpu_ns) / 1000 / std::max(exchanges, 1.0));
  print("link_wakeups_per_exchange",
        static_cast<double>((cpu1 - cpu0).voluntary_switches) / std::max(exchanges, 1.0));
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
