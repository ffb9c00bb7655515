// SPDX-License-Identifier: MIT
// A serial backend for in-process tests ("fakeplug://"): the far end is a
// recipe (loopback wires, a clock's reply, line errors, a stuck transmitter)
// and every call the library makes is written to a log. Reads never wait: a
// byte that is not queued is a time-out at once, so exchanges run in
// microseconds.
#pragma once
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/serial_port.h"

namespace fakeplug {

struct Line {
  // The far end.
  bool echo = false;              // transmit data wired to receive data
  int change_byte = -1;           // the echo of this written byte (by count) comes back + 1
  bool rts_to_cts = false, dtr_to_dsr = false;
  bool cts_stuck_high = false, dsr_stuck_high = false;
  bool drain_never_ends = false;  // wait_tx_empty times out
  bool transmitter_stuck = false; // the register never shows the transmitter empty
  std::vector<uint8_t> reply;     // queued after each write of more than one byte
  int error_on_read = 0;          // this read (by count, from 1) brings these:
  uint32_t error_events = 0, error_bits = 0;
  platform::CommSettings reported;  // what get_settings reports
  int setup_queues_result = 0, get_settings_result = 0, set_settings_result = 0;
  int close_failures = 0;         // this many closes fail with EIO

  // What the library did.
  std::vector<std::string> log;
  std::vector<uint8_t> written;
  std::vector<platform::CommSettings> applied;
  uint32_t in_queue = 0, out_queue = 0;
  bool rts = false, dtr = false;
  uint32_t mask = 0;
  int reads = 0, writes = 0, opens = 0, closes = 0;
  std::deque<uint8_t> rx;
  uint32_t pending_events = 0, pending_errors = 0;
};

class Port : public platform::SerialPort {
 public:
  Port(std::shared_ptr<Line> line, std::string url) : line_(std::move(line)), url_(std::move(url)) {
    ++line_->opens;
    line_->log.push_back("open");
  }
  int setup_queues(uint32_t in, uint32_t out) override {
    line_->in_queue = in;
    line_->out_queue = out;
    line_->log.push_back("queues");
    return line_->setup_queues_result;
  }
  int get_settings(platform::CommSettings& out) override {
    out = line_->reported;
    return line_->get_settings_result;
  }
  int set_settings(const platform::CommSettings& s) override {
    line_->applied.push_back(s);
    line_->log.push_back("settings");
    return line_->set_settings_result;
  }
  bool read_byte(uint8_t& out, uint32_t) override {
    ++line_->reads;
    if (line_->reads == line_->error_on_read) {
      line_->pending_events |= line_->error_events;
      line_->pending_errors |= line_->error_bits;
    }
    if (line_->rx.empty()) {
      line_->log.push_back("read none");
      return false;
    }
    out = line_->rx.front();
    line_->rx.pop_front();
    line_->log.push_back("read");
    return true;
  }
  int write(std::span<const uint8_t> bytes) override {
    ++line_->writes;
    line_->log.push_back("write " + std::to_string(bytes.size()));
    for (uint8_t b : bytes) {
      const int index = static_cast<int>(line_->written.size());
      line_->written.push_back(b);
      if (line_->echo) line_->rx.push_back(index == line_->change_byte ? static_cast<uint8_t>(b + 1) : b);
    }
    if (bytes.size() > 1) line_->rx.insert(line_->rx.end(), line_->reply.begin(), line_->reply.end());
    return 0;
  }
  int wait_tx_empty(uint32_t) override { return line_->drain_never_ends ? ETIMEDOUT : 0; }
  bool transmitter_empty() override { return !line_->transmitter_stuck; }
  int purge(uint32_t flags) override {
    line_->log.push_back("purge " + std::to_string(flags));
    line_->rx.clear();
    return 0;
  }
  size_t drop_stale_input() override {
    line_->log.push_back("drop stale");
    const size_t dropped = line_->rx.size();
    line_->rx.clear();
    return dropped;
  }
  int set_dtr(bool on) override {
    if (on != line_->dtr) line_->log.push_back(on ? "dtr 1" : "dtr 0");
    line_->dtr = on;
    return 0;
  }
  int set_rts(bool on) override {
    if (on != line_->rts) line_->log.push_back(on ? "rts 1" : "rts 0");
    line_->rts = on;
    return 0;
  }
  uint8_t modem_control() override {
    return static_cast<uint8_t>((line_->dtr ? platform::MCR_DTR : 0) | (line_->rts ? platform::MCR_RTS : 0));
  }
  uint8_t modem_status() override {
    uint8_t msr = 0;
    if (line_->cts_stuck_high || (line_->rts_to_cts && line_->rts)) msr |= platform::MSR_CTS;
    if (line_->dsr_stuck_high || (line_->dtr_to_dsr && line_->dtr)) msr |= platform::MSR_DSR;
    return msr;
  }
  int set_event_mask(uint32_t mask) override {
    line_->mask = mask;
    line_->log.push_back("mask " + std::to_string(mask));
    return 0;
  }
  uint32_t take_events() override {
    const uint32_t seen = line_->pending_events & line_->mask;
    line_->pending_events &= ~seen;
    return seen;
  }
  uint32_t take_errors() override {
    const uint32_t errors = line_->pending_errors;
    line_->pending_errors = 0;
    return errors;
  }
  int close() override {
    ++line_->closes;
    if (line_->close_failures > 0) {
      --line_->close_failures;
      return EIO;
    }
    open_ = false;
    line_->log.push_back("close");
    return 0;
  }
  bool is_open() const override { return open_; }
  const std::string& device() const override { return url_; }
  uint32_t byte_time_us() const override { return 174; }

 private:
  std::shared_ptr<Line> line_;
  std::string url_;
  bool open_ = true;
};

// Lines by URL: "fakeplug://<name>" opens the line registered under name.
inline std::vector<std::pair<std::string, std::shared_ptr<Line>>>& lines() {
  static std::vector<std::pair<std::string, std::shared_ptr<Line>>> all;
  return all;
}

inline std::shared_ptr<Line> add_line(const std::string& name) {
  auto line = std::make_shared<Line>();
  lines().emplace_back("fakeplug://" + name, line);
  return line;
}

inline void install() {
  platform::register_serial_backend("fakeplug", [](const std::string& url, int* error) -> platform::SerialPortPtr {
    for (auto& [name, line] : lines())
      if (name == url) return std::make_shared<Port>(line, url);
    if (error) *error = ENOENT;
    return nullptr;
  });
}

inline void uninstall() {
  platform::unregister_serial_backend("fakeplug");
  lines().clear();
}

}  // namespace fakeplug
