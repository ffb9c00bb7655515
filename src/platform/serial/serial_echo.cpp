// SPDX-License-Identifier: MIT
#include "platform/serial/serial_echo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace platform {

namespace {

// Beyond the echo's own line time, what a USB adapter may hold received bytes
// back for (its latency timer) and a loaded scheduler may add.
constexpr uint32_t kEchoSlackMs = 50;

class EchoSuppressingPort final : public SerialPort {
 public:
  explicit EchoSuppressingPort(SerialPortPtr inner) : inner_(std::move(inner)) {}

  int setup_queues(uint32_t in_bytes, uint32_t out_bytes) override { return inner_->setup_queues(in_bytes, out_bytes); }
  int get_settings(CommSettings& out) override { return inner_->get_settings(out); }
  int set_settings(const CommSettings& settings) override { return inner_->set_settings(settings); }
  bool read_byte(uint8_t& out, uint32_t timeout_ms) override { return inner_->read_byte(out, timeout_ms); }
  void expect_bytes(size_t count) override { inner_->expect_bytes(count); }

  int write(std::span<const uint8_t> bytes) override {
    echo_.clear();
    const int rc = inner_->write(bytes);
    if (rc != 0 || bytes.empty()) return rc;
    // The echo arrives as the bytes go out; the first may take the whole
    // frame's line time when the backend holds bytes until the line is idle.
    // All of it comes within that line time and the slack: an echo (or
    // noise) that trickles in slower is no echo of ours, and waiting a slack
    // for each of its bytes would hold a 4 KiB frame for minutes.
    const uint32_t line_ms = static_cast<uint32_t>((uint64_t{inner_->byte_time_us()} * bytes.size() + 999) / 1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(line_ms + kEchoSlackMs);
    inner_->expect_bytes(bytes.size());
    bool differs = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const uint32_t wait_ms = std::min<uint32_t>((i == 0 ? line_ms : 0) + kEchoSlackMs,
                                                  static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)));
      uint8_t b = 0;
      if (wait_ms == 0 || !inner_->read_byte(b, wait_ms)) {
        differs = true;
        break;
      }
      echo_.push_back(b);
      // Another station drove the bus: the rest of the frame's echo is
      // that collision too, and no more of it is waited for. What of it
      // has come already is taken back still (no more than the frame's
      // length: what follows may be the answer), so that the answer window
      // starts as clean as it can.
      if (b != bytes[i]) {
        differs = true;
        for (size_t rest = i + 1; rest < bytes.size() && inner_->read_byte(b, 0); ++rest) echo_.push_back(b);
        break;
      }
    }
    inner_->expect_bytes(0);
    if (differs) collision_.store(true, std::memory_order_relaxed);
    return 0;
  }
  int wait_tx_empty(uint32_t timeout_ms) override { return inner_->wait_tx_empty(timeout_ms); }
  bool transmitter_empty() override { return inner_->transmitter_empty(); }
  uint32_t transmit_remaining_us() override { return inner_->transmit_remaining_us(); }
  int purge(uint32_t flags) override { return inner_->purge(flags); }
  size_t drop_stale_input() override { return inner_->drop_stale_input(); }
  int set_dtr(bool on) override { return inner_->set_dtr(on); }
  int set_rts(bool on) override { return inner_->set_rts(on); }
  bool drives_modem_lines() const override { return inner_->drives_modem_lines(); }
  bool turns_line_round() const override { return inner_->turns_line_round(); }
  uint8_t modem_control() override { return inner_->modem_control(); }
  uint8_t modem_status() override { return inner_->modem_status(); }
  bool modem_inputs_live() const override { return inner_->modem_inputs_live(); }
  int set_event_mask(uint32_t mask) override {
    mask_.store(mask, std::memory_order_relaxed);
    return inner_->set_event_mask(mask);
  }
  uint32_t take_events() override {
    uint32_t events = inner_->take_events();
    if (collision_.load(std::memory_order_relaxed)) events |= EV_ERR & mask_.load(std::memory_order_relaxed);
    return events;
  }
  uint32_t take_errors() override {
    return inner_->take_errors() | (collision_.exchange(false, std::memory_order_relaxed) ? CE_FRAME : 0u);
  }
  int close() override { return inner_->close(); }
  bool is_open() const override { return inner_->is_open(); }
  const std::string& device() const override { return inner_->device(); }
  uint32_t byte_time_us() const override { return inner_->byte_time_us(); }
  std::span<const uint8_t> last_echo() const override { return echo_; }
  bool takes_echo() const override { return true; }

 private:
  SerialPortPtr inner_;
  // Written and read by the writer alone (the one thread that writes also
  // traces what it wrote).
  std::vector<uint8_t> echo_;
  std::atomic<bool> collision_{false};
  std::atomic<uint32_t> mask_{0};
};

}  // namespace

SerialPortPtr with_echo_suppression(SerialPortPtr inner) {
  if (!inner) return inner;
  return std::make_shared<EchoSuppressingPort>(std::move(inner));
}

}  // namespace platform
