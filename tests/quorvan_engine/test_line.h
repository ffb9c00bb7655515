// SPDX-License-Identifier: MIT
// A serial backend for in-process engine tests, opened as "testline://name":
// the far end is scripted in the test. A responder sees every frame the
// engine writes and may queue answer bytes, each with the line-error bits
// that reading it raises. Everything the engine writes is kept with its time.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/serial/serial_port.h"

namespace enginetest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Replaces a real serial device with an in-memory queue. Bytes the engine writes are logged and
// passed to the responder, whose answers go through send() into rx_, where read_byte() picks them
// up. One mutex guards the changing state and one condition variable wakes both the engine's reads
// and a test waiting in await_write(). TestLines below registers the backend, builds a fresh line
// for each successful open and keeps it, so a test can find it by URL. install() has to run before
// the engine opens a testline URL.
class TestLine : public platform::SerialPort {
 public:
  using Responder = std::function<void(TestLine& line, const Bytes& written)>;

  explicit TestLine(std::string url) : device_(std::move(url)) {}

  // Far end.
  void set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // May be called from a responder as well as from the test thread. The error bits travel with the
  // first byte only, so an empty vector queues neither bytes nor errors.
  void send(const Bytes& bytes, uint32_t error_on_first = 0) {
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < bytes.size(); ++i) rx_.push_back({bytes[i], i == 0 ? error_on_first : 0});
    }
    // Readers and await_write() share cv_, so waking a single waiter could pick the wrong one and
    // leave the reader asleep.
    cv_.notify_all();
  }
  struct Written {
    Clock::time_point when;
    Bytes bytes;
  };
  std::vector<Written> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Waits until the engine has written more than `after` frames and the last
  // one satisfies want; returns its index, or -1 on timeout.
  int await_write(size_t after, const std::function<bool(const Bytes&)>& want, uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t seen = after;
    for (;;) {
      for (; seen < writes_.size(); ++seen) {
        if (want(writes_[seen].bytes)) return static_cast<int>(seen);
      }
      // A frame may arrive just as the deadline passes. The size check sends the loop round once
      // more to test it before giving up.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen >= writes_.size()) return -1;
    }
  }
  int settings_applied() const {
    std::lock_guard lock(mutex_);
    return settings_applied_;
  }
  platform::CommSettings settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  // SerialPort.
  int setup_queues(uint32_t, uint32_t) override { return 0; }
  int get_settings(platform::CommSettings& out) override {
    std::lock_guard lock(mutex_);
    out = settings_;
    return 0;
  }
  int set_settings(const platform::CommSettings& s) override {
    std::lock_guard lock(mutex_);
    // A refusal leaves both the stored settings and the applied count as they were.
    if (refuse_settings_) return EIO;
    settings_ = s;
    ++settings_applied_;
    return 0;
  }
  bool read_byte(uint8_t& out, uint32_t timeout_ms) override {
    std::unique_lock lock(mutex_);
    // Closing the line ends the wait early, yet bytes already queued can still be read afterwards.
    // False means that nothing was queued, by timeout or by close.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !rx_.empty() || !open_; }) ||
        rx_.empty()) {
      return false;
    }
    out = rx_.front().byte;
    // Bits pile up over several reads until take_errors() collects them.
    errors_ |= rx_.front().errors;
    rx_.pop_front();
    return true;
  }
  int write(std::span<const uint8_t> bytes) override {
    Bytes copy(bytes.begin(), bytes.end());
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      if (!open_) return EBADF;
      writes_.push_back({Clock::now(), copy});
      // The responder is copied out and called after the lock is released, because it usually
      // calls send(), which takes the same non-recursive mutex and would deadlock. It runs on the
      // writing thread, so its answer is queued before write() returns.
      responder = responder_;
    }
    cv_.notify_all();
    if (responder) responder(*this, copy);
    return 0;
  }
  int wait_tx_empty(uint32_t) override { return 0; }
  bool transmitter_empty() override {
    std::lock_guard lock(mutex_);
    ++transmitter_reads_;
    return !never_empty_;
  }
  // Faults a test may give the line before the engine opens it.
  void refuse_settings(bool on) {
    std::lock_guard lock(mutex_);
    refuse_settings_ = on;
  }
  void never_empty(bool on) {
    std::lock_guard lock(mutex_);
    never_empty_ = on;
  }
  int transmitter_reads() const {
    std::lock_guard lock(mutex_);
    return transmitter_reads_;
  }
  int purge(uint32_t) override {
    std::lock_guard lock(mutex_);
    // Unlike drop_stale_input(), this does not add to dropped_.
    rx_.clear();
    return 0;
  }
  size_t drop_stale_input() override {
    std::lock_guard lock(mutex_);
    const size_t dropped = rx_.size();
    rx_.clear();
    dropped_ += dropped;
    return dropped;
  }
  // Bytes the engine dropped as stale before its polls.
  size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  int set_dtr(bool on) override {
    std::lock_guard lock(mutex_);
    dtr_ = on;
    return 0;
  }
  int set_rts(bool on) override {
    std::lock_guard lock(mutex_);
    rts_ = on;
    return 0;
  }
  uint8_t modem_control() override {
    std::lock_guard lock(mutex_);
    return static_cast<uint8_t>((dtr_ ? platform::MCR_DTR : 0) | (rts_ ? platform::MCR_RTS : 0));
  }
  uint8_t modem_status() override { return 0; }
  int set_event_mask(uint32_t) override { return 0; }
  uint32_t take_events() override { return 0; }
  uint32_t take_errors() override {
    std::lock_guard lock(mutex_);
    // Reading clears the bits, so each error is reported once.
    return std::exchange(errors_, 0);
  }
  int close() override {
    {
      std::lock_guard lock(mutex_);
      // Nothing sets this back to true; opening the URL again creates another TestLine.
      open_ = false;
    }
    cv_.notify_all();
    return 0;
  }
  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }
  const std::string& device() const override { return device_; }
  uint32_t byte_time_us() const override { return 174; }

 private:
  struct RxByte {
    uint8_t byte;
    uint32_t errors;
  };
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RxByte> rx_;
  std::vector<Written> writes_;
  Responder responder_;
  platform::CommSettings settings_;
  int settings_applied_ = 0;
  uint32_t errors_ = 0;
  size_t dropped_ = 0;
  int transmitter_reads_ = 0;
  bool refuse_settings_ = false;
  bool never_empty_ = false;
  bool dtr_ = false, rts_ = false;
  bool open_ = true;
  std::string device_;
};

// The lines the engine opened, by URL, and whether a URL may be opened yet.
class TestLines {
 public:
  static TestLines& instance() {
    static TestLines lines;
    return lines;
  }
  void install() {
    // mutex_ stays held for the whole open, so the prepare callback must not call back into
    // TestLines.
    platform::register_serial_backend("testline", [this](const std::string& url, int* error) {
      std::lock_guard lock(mutex_);
      // Attempts are recorded before the missing check, so refused opens count too. If a URL is
      // missing for two tries and then allowed, attempts() returns three times while opened()
      // returns 1.
      ++attempts_[url];
      attempt_times_[url].push_back(Clock::now());
      if (missing_.count(url) != 0) {
        *error = ENOENT;
        return platform::SerialPortPtr();
      }
      auto line = std::make_shared<TestLine>(url);
      if (responder_) line->set_responder(responder_);
      // Runs after the default responder is set, so it can replace that responder for this line.
      if (prepare_) prepare_(*line);
      // Shared ownership keeps the line and its log readable after the engine lets go of it.
      lines_[url].push_back(line);
      return platform::SerialPortPtr(line);
    });
  }
  // The responder that newly opened lines start with.
  void set_default_responder(TestLine::Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // Runs on every newly opened line before the engine sees it.
  void set_prepare(std::function<void(TestLine&)> prepare) {
    std::lock_guard lock(mutex_);
    prepare_ = std::move(prepare);
  }
  void set_missing(const std::string& url, bool missing) {
    std::lock_guard lock(mutex_);
    if (missing) missing_.insert({url, true});
    else missing_.erase(url);
  }
  // Gives the most recently opened line, or null if the URL was never opened successfully.
  std::shared_ptr<TestLine> last(const std::string& url) {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(url);
    return it == lines_.end() || it->second.empty() ? nullptr : it->second.back();
  }
  int opened(const std::string& url) {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(url);
    return it == lines_.end() ? 0 : static_cast<int>(it->second.size());
  }
  std::vector<Clock::time_point> attempts(const std::string& url) {
    std::lock_guard lock(mutex_);
    return attempt_times_[url];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<TestLine>>> lines_;
  std::map<std::string, int> attempts_;
  std::map<std::string, std::vector<Clock::time_point>> attempt_times_;
  // Used as a set: only the presence of the key matters.
  std::map<std::string, bool> missing_;
  TestLine::Responder responder_;
  std::function<void(TestLine&)> prepare_;
};

}  // namespace enginetest
