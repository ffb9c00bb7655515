// SPDX-License-Identifier: MIT
#include "bench/anchors.h"

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <chrono>
#include <thread>

#include "bench/probe.h"
#include "sim/pty.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// One 10-bit character at 57600 baud.
constexpr int64_t kResponderCharNs = 1'000'000'000LL * 10 / 57600;

// Answers every complete request of request_size bytes with answer, in one
// write: at once, or (line_timed) only once the request would have left a
// 57600-baud line, as a device on a real line could answer at the earliest.
class Responder {
 public:
  // fd is only borrowed: the responder reads and writes it but never closes it. The thread starts
  // in the constructor's body, when the members that run() reads are already set.
  Responder(int fd, size_t request_size, std::vector<uint8_t> answer, bool line_timed = false)
      : fd_(fd), request_size_(request_size), answer_(std::move(answer)), line_timed_(line_timed) {
    thread_ = std::thread([this] { run(); });
  }
  // An idle run() wakes from poll after at most 20 ms and sees stop_, so the join is short. The
  // join must come before the members go, since the thread uses them through this.
  ~Responder() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Requests are counted by length and their contents never looked at. With request_size_ 8, reads
  // of 5 and 3 bytes give one answer, and a single read of 16 bytes gives two.
  void run() {
    uint8_t buf[4096];
    size_t have = 0;
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      const Clock::time_point at = Clock::now();
      have += static_cast<size_t>(n);
      while (have >= request_size_) {
        have -= request_size_;
        if (line_timed_) {
          // The deadline counts from the moment the read returned. For 8 bytes it is 8 * 173611
          // ns, about 1.39 ms later.
          std::this_thread::sleep_until(at + std::chrono::nanoseconds(kResponderCharNs * static_cast<int64_t>(request_size_)));
        }
        size_t done = 0;
        // A partial write goes on from done, and EAGAIN or EINTR tries again. Another error drops
        // the rest of this answer, but the thread keeps serving.
        while (done < answer_.size()) {
          const ssize_t w = ::write(fd_, answer_.data() + done, answer_.size() - done);
          if (w > 0) {
            done += static_cast<size_t>(w);
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            break;
          }
        }
      }
    }
  }

  int fd_;
  size_t request_size_;
  std::vector<uint8_t> answer_;
  bool line_timed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Measures the thread that constructs it, so it must be built, begun and ended on the thread that
// runs the exchanges.
struct Window {
  std::optional<TracepointCounter> syscalls;
  ThreadCpu cpu_before;
  Clock::time_point started;

  // When the tracepoint cannot be opened the run still goes ahead: the reason lands in note,
  // syscalls_counted is false and syscalls stays 0.
  explicit Window(MasterFigures& f) {
    std::string why;
    syscalls = TracepointCounter::open(this_tid(), "raw_syscalls/sys_enter", &why);
    f.syscalls_counted = syscalls.has_value();
    if (!syscalls) f.note = why;
  }
  // The counter starts last here and stops first in end(), which keeps the window's own clock and
  // CPU readings out of the system call count.
  void begin() {
    cpu_before = thread_cpu(this_tid()).value_or(ThreadCpu{});
    started = Clock::now();
    if (syscalls) syscalls->start();
  }
  void end(MasterFigures& f) {
    if (syscalls) {
      syscalls->stop();
      f.syscalls = syscalls->count();
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const ThreadCpu used = thread_cpu(this_tid()).value_or(ThreadCpu{}) - cpu_before;
    f.cpu_ns = used.cpu_ns;
    f.user_ticks = used.user_ticks;
    f.system_ticks = used.system_ticks;
  }
};

}  // namespace

// Bits are taken lowest first, hence the right shift. The single byte 0x01 turns 0xFFFF into
// 0xFFFE and after eight shifts gives 0x807E, sent as 7E 80. With n of 0 the result is 0xFFFF.
uint16_t modbus_crc(const uint8_t* bytes, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

MasterFigures run_modbus_master(int registers, double seconds, bool line_timed) {
  MasterFigures f;
  auto line = sim::PtyPair::create();
  if (!line) {
    f.note = "no pseudo-terminal";
    return f;
  }
  // Slave 1, function 3 and the count of data bytes, which has to fit in one byte. With the CRC
  // the reply has 5 + 2 * registers bytes, so 25 for 10 registers.
  std::vector<uint8_t> reply = {0x01, 0x03, static_cast<uint8_t>(registers * 2)};
  for (int i = 0; i < registers; ++i) {
    reply.push_back(static_cast<uint8_t>(i >> 8));
    reply.push_back(static_cast<uint8_t>(i * 3));
  }
  const uint16_t crc = modbus_crc(reply.data(), reply.size());
  reply.push_back(static_cast<uint8_t>(crc & 0xFF));
  reply.push_back(static_cast<uint8_t>(crc >> 8));
  f.reply_bytes = reply.size();
  // Declared after line and therefore destroyed before it: on each return from here on, the thread
  // is joined while the pty still exists.
  Responder responder(line->master_fd(), 8, reply, line_timed);

  modbus_t* ctx = modbus_new_rtu(line->slave_path().c_str(), 57600, 'N', 8, 1);
  // The slave number must equal the first byte of the reply. The calls stop at the first failure,
  // so errno still belongs to it when the note is built, before modbus_free.
  if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    f.note = std::string("libmodbus: ") + modbus_strerror(errno);
    if (ctx != nullptr) modbus_free(ctx);
    return f;
  }
  modbus_set_response_timeout(ctx, 0, 500000);
  std::vector<uint16_t> regs(static_cast<size_t>(registers));
  // A few transactions first: the first ones pay for page faults and the
  // responder's start.
  for (int i = 0; i < 20; ++i) modbus_read_registers(ctx, 0, registers, regs.data());

  Window w(f);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  w.begin();
  // The clock is looked at only between transactions, so the last one may run past until. That is
  // why end() measures the real duration instead of taking seconds over.
  while (Clock::now() < until) {
    if (modbus_read_registers(ctx, 0, registers, regs.data()) == registers) {
      ++f.exchanges;
    } else {
      ++f.failures;
    }
  }
  w.end(f);
  modbus_close(ctx);
  modbus_free(ctx);
  return f;
}

MasterFigures run_minimal_master(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer,
                                 double seconds) {
  MasterFigures f;
  f.reply_bytes = answer.size();
  auto line = sim::PtyPair::create();
  if (!line) {
    f.note = "no pseudo-terminal";
    return f;
  }
  Responder responder(line->master_fd(), request.size(), answer);
  const int fd = ::open(line->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    f.note = "cannot open the pty";
    return f;
  }
  // Raw mode turns off echo and line editing. Echoed answer bytes would go back to the responder
  // and be counted as parts of a request.
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  uint8_t buf[4096];
  // True only if exactly answer.size() bytes came. The 100 ms limit applies to each wait, not to
  // the whole exchange, and surplus bytes picked up by the last read make it fail.
  auto exchange = [&]() {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    size_t got = 0;
    while (got < answer.size()) {
      pollfd pfd{fd, POLLIN, 0};
      const timespec limit{0, 100'000'000};
      if (::ppoll(&pfd, 1, &limit, nullptr) <= 0) return false;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return got == answer.size();
  };
  for (int i = 0; i < 20; ++i) exchange();
  Window w(f);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  w.begin();
  // Failed exchanges stay inside the window, so their system calls and CPU time are part of the
  // figures too.
  while (Clock::now() < until) {
    if (exchange()) {
      ++f.exchanges;
    } else {
      ++f.failures;
    }
  }
  w.end(f);
  ::close(fd);
  return f;
}

}  // namespace bench
