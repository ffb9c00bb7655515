// SPDX-License-Identifier: MIT
// The termios backend of SerialPort: real UARTs, USB adapters and
// pseudo-terminals. Owns one descriptor, held exclusively from open to close
// (flock, and TIOCEXCL on every device but a pseudo-terminal), and a user-space receive buffer that one bulk
// read() fills so that a frame arriving at once costs one or two system calls.
//
// Drivers differ in what they offer: pseudo-terminals have no modem lines, no
// line status register and no error counters, and some USB adapters lack one
// or the other. Each missing ioctl is noted once and answered from what the
// object knows (the levels it drove, the time the written bytes take on the line).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <linux/serial.h>
#include <sys/types.h>
#include <termios.h>

#include "platform/serial/line_books.h"
#include "platform/serial/line_options.h"
#include "platform/serial/serial_port.h"

namespace platform {

// A USB adapter holds received bytes back for its latency timer before it
// hands them on; at this many milliseconds an answer's first byte risks the
// 20 ms window it is given.
inline constexpr int kLatencyTimerWarnMs = 10;

// The warning for the adapter behind tty_name (such as "ttyUSB0") when its
// latency timer under sysfs_root is kLatencyTimerWarnMs or more; nothing when
// it is lower or the adapter has no such timer.
[[nodiscard]] std::optional<std::string> latency_timer_warning(const std::string& tty_name,
                                                 const std::filesystem::path& sysfs_root);

// The record's line format in termios terms, on top of what t holds (raw
// mode, flow control, XON/XOFF characters, rate); false when termios cannot
// express it (a rate without a B constant, a format check_line_format refuses).
[[nodiscard]] bool line_format_to_termios(const CommSettings& settings, termios& t);

// True for the device numbers the kernel gives pseudo-terminals, either side
// of either kind (Unix98 masters and slaves, the BSD pairs, /dev/ptmx). Told
// by number rather than by path: a pty may be reached through a link or a
// devpts mounted elsewhere, and sysfs may be absent in a container.
[[nodiscard]] bool is_pseudo_terminal(dev_t device);

class TtySerialPort final : public SerialPort {
 public:
  // Opens device exclusively and puts it in raw mode with the default settings
  // record applied. nullptr with *error (errno) on failure; EBUSY when the
  // device is held by another open, whoever holds it.
  [[nodiscard]] static std::shared_ptr<TtySerialPort> open_device(const std::string& device, int* error);
  // The same, with the driver put in RS-485 mode when rs485.enabled: the
  // port's settings are read (TIOCGRS485), the mode set with the options
  // asked for (TIOCSRS485) and the old settings put back at close. A driver
  // that refuses either fails the open with its own error (ENOTTY, EINVAL),
  // with a message naming the device and the option; there is no fallback
  // to RTS driven from user space, which would turn the bus round late.
  [[nodiscard]] static std::shared_ptr<TtySerialPort> open_device(const std::string& device,
                                                                  const Rs485Options& rs485, int* error);

  ~TtySerialPort() override;
  TtySerialPort(const TtySerialPort&) = delete;
  TtySerialPort& operator=(const TtySerialPort&) = delete;

  [[nodiscard]] int setup_queues(uint32_t in_bytes, uint32_t out_bytes) override;
  [[nodiscard]] int get_settings(CommSettings& out) override;
  int set_settings(const CommSettings& settings) override;
  [[nodiscard]] bool read_byte(uint8_t& out, uint32_t timeout_ms) override;
  void expect_bytes(size_t count) override;
  [[nodiscard]] int write(std::span<const uint8_t> bytes) override;
  int wait_tx_empty(uint32_t timeout_ms) override;
  [[nodiscard]] bool transmitter_empty() override;
  [[nodiscard]] uint32_t transmit_remaining_us() override;
  int purge(uint32_t flags) override;
  size_t drop_stale_input() override;
  int set_dtr(bool on) override;
  int set_rts(bool on) override;
  bool drives_modem_lines() const override;
  bool turns_line_round() const override { return rs485_; }
  uint8_t modem_control() override;
  uint8_t modem_status() override;
  int set_event_mask(uint32_t mask) override;
  uint32_t take_events() override;
  [[nodiscard]] uint32_t take_errors() override;
  // Not [[nodiscard]] here, unlike SerialPort::close: the destructor closes
  // a port whose owner did not, with nobody to hand an error to.
  int close() override;
  [[nodiscard]] bool is_open() const override;
  const std::string& device() const override { return device_; }
  [[nodiscard]] uint32_t byte_time_us() const override;

  // read() calls made on the descriptor since open, for tests that hold the
  // backend to its one-bulk-read promise.
  uint64_t read_calls() const { return read_calls_.load(std::memory_order_relaxed); }
  [[nodiscard]] size_t receive_buffer_capacity() const;

 private:
  using Clock = std::chrono::steady_clock;
  TtySerialPort(int fd, std::string device);

  [[nodiscard]] int apply(const CommSettings& settings);
  [[nodiscard]] int drive_line(int tiocm_bit, bool on);
  // Folds new counter deltas into the events' book.
  void poll_counters_locked();
  [[nodiscard]] bool driver_queue_empty(bool* known);
  // The driver's queue was seen empty: what is left is at most a FIFO's worth.
  void note_drained();
  void tune_usb_adapter();
  [[nodiscard]] int enter_rs485(const Rs485Options& rs485);
  // One bulk read into the empty receive buffer; the first byte goes to out.
  enum class Fill { Byte, Nothing, Gone };
  Fill fill(int fd, uint8_t& out);
  void took_byte();

  std::atomic<int> fd_{-1};
  std::string device_;
  bool exclusive_flag_ = false;  // TIOCEXCL taken at open, to be lifted at close
  // RS-485 mode set at open: the driver owns RTS, and saved_rs485_ is what it
  // held before, put back at close.
  bool rs485_ = false;
  serial_rs485 saved_rs485_{};

  // Reader side: the bulk-read buffer. The mutex is never held across a wait.
  mutable std::mutex rx_mutex_;
  std::vector<uint8_t> rx_;
  size_t rx_head_ = 0, rx_tail_ = 0;
  std::atomic<uint64_t> read_calls_{0};
  // Bytes the reader has said it will still ask for; written by the reader,
  // cleared by a write or a purge (a new exchange voids what it expected).
  std::atomic<size_t> expected_{0};

  // Writer side.
  // When the last written byte has left the line.
  TransmitEstimate transmit_;
  // Set once the driver's queue was seen empty after the last write, so the
  // transmitter-empty path needs no more system calls.
  std::atomic<bool> drained_{false};
  uint32_t out_queue_bytes_ = 4096;

  // Settings, modem levels, counters and events: any thread.
  mutable std::mutex state_mutex_;
  CommSettings settings_{};
  uint64_t frame_ns_ = 0;  // time of one byte on the line
  bool dtr_ = false, rts_ = false;
  CommEventBook events_;
  struct Counters {
    int frame = 0, overrun = 0, parity = 0, brk = 0, buf_overrun = 0;
  } counters_{};
  bool have_counters_ = true, have_modem_ = true;
  // Asked on the transmitter-empty path, which callers poll without a pause.
  std::atomic<bool> have_lsr_{true}, have_outq_{true};
  // A line status register that keeps the transmitter busy after the line
  // time (see lsr_overdue): the writes seen so, and the last one counted.
  static constexpr auto kLsrGrace = std::chrono::milliseconds(10);
  static constexpr int kLsrStuckWrites = 3;
  std::atomic<int> stuck_lsr_writes_{0};
  std::atomic<int64_t> stuck_lsr_idle_{0};
  bool lsr_overdue();
};

}  // namespace platform
