// "CommErrors.txt" cannot be written while line errors come in. A pty raises
// no line errors, so the engine runs in this process on a line of the test's
// own ("faultline://"), whose every answer comes with a framing error on its
// first byte. Each case in a child of its own.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "child_checks.h"
#include "quorvan/engine.h"
#include "platform/serial_port.h"
#include "unwritable_logs.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

// Terminal 5 on a line that flags a framing error on the first byte of every
// answer; it asks for 14 (acknowledge) each time it is polled.
class ErrorLine : public platform::SerialPort {
 public:
  explicit ErrorLine(std::string url) : device_(std::move(url)) {}

  int acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  int replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }

  int setup_queues(uint32_t, uint32_t) override { return 0; }
  int get_settings(platform::CommSettings& out) override {
    std::lock_guard lock(mutex_);
    out = settings_;
    return 0;
  }
  int set_settings(const platform::CommSettings& s) override {
    std::lock_guard lock(mutex_);
    settings_ = s;
    return 0;
  }
  bool read_byte(uint8_t& out, uint32_t timeout_ms) override {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !rx_.empty() || !open_; }) ||
        rx_.empty()) {
      return false;
    }
    out = rx_.front().first;
    errors_ |= rx_.front().second;
    rx_.pop_front();
    return true;
  }
  int write(std::span<const uint8_t> bytes) override {
    const Bytes frame(bytes.begin(), bytes.end());
    {
      std::lock_guard lock(mutex_);
      if (!open_) return EBADF;
      if (frame == kPollTo5) {
        for (size_t i = 0; i < kRequest14From5.size(); ++i)
          rx_.emplace_back(kRequest14From5[i], i == 0 ? platform::CE_FRAME : 0u);
      } else if (frame == kAckTo5) {
        ++acks_;
      } else if (frame == kReply14To5) {
        ++replies_;
      }
    }
    cv_.notify_all();
    return 0;
  }
  int wait_tx_empty(uint32_t) override { return 0; }
  bool transmitter_empty() override { return true; }
  int purge(uint32_t) override {
    std::lock_guard lock(mutex_);
    rx_.clear();
    return 0;
  }
  int set_dtr(bool) override { return 0; }
  int set_rts(bool) override { return 0; }
  uint8_t modem_control() override { return 0; }
  uint8_t modem_status() override { return 0; }
  int set_event_mask(uint32_t) override { return 0; }
  uint32_t take_events() override { return 0; }
  uint32_t take_errors() override {
    std::lock_guard lock(mutex_);
    return std::exchange(errors_, 0u);
  }
  int close() override {
    {
      std::lock_guard lock(mutex_);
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
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<uint8_t, uint32_t>> rx_;
  platform::CommSettings settings_;
  uint32_t errors_ = 0;
  int acks_ = 0, replies_ = 0;
  bool open_ = true;
  std::string device_;
};

class LineErrorLogBlocked : public ::testing::TestWithParam<BlockerCase> {
 protected:
  void SetUp() override {
    if (GetParam().blocker == Blocker::FullDisk) {
      disk_ = std::make_unique<FullDisk>(sandbox_.dir() / "disk");
      if (!disk_->available()) GTEST_SKIP() << "mounting a tmpfs needs root";
      std::filesystem::current_path(disk_->dir());
    }
    WriteConfig({{0, 5}});
    if (disk_) {
      ASSERT_TRUE(disk_->fill());
    }
  }
  void TearDown() override { std::filesystem::current_path(sandbox_.dir()); }

  Sandbox sandbox_;
  std::unique_ptr<FullDisk> disk_;
};

TEST_P(LineErrorLogBlocked, ErrorsAreStillFlaggedAndTheLineStillServed) {
  const Blocker blocker = GetParam().blocker;
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          std::shared_ptr<ErrorLine> line;
          platform::register_serial_backend("faultline", [&line](const std::string& url, int*) {
            line = std::make_shared<ErrorLine>(url);
            return platform::SerialPortPtr(line);
          });
          Sandbox::map_port(1, "faultline://com1");
          ASSERT_TRUE(BlockFile(blocker, "CommErrors.txt"));
          ASSERT_EQ(quorvan::StartCom(), 0);
          ASSERT_TRUE(line);
          const auto until = Clock::now() + std::chrono::seconds(5);
          while (line->replies() < 3 && Clock::now() < until) platform::sleep_ms(10);
          EXPECT_GE(line->acks(), 3);
          EXPECT_GE(line->replies(), 3) << "requests after a line error are still served";
          EXPECT_EQ(quorvan::CommError(), 1) << "the error is flagged though its record is lost";
          EXPECT_EQ(quorvan::EndCom(), 0);
          EXPECT_TRUE(NothingWritten(blocker, "CommErrors.txt"));
        });
      },
      30));
}

INSTANTIATE_TEST_SUITE_P(Reliability, LineErrorLogBlocked, ::testing::ValuesIn(kBlockers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
