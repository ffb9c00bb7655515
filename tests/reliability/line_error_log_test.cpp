// "CommErrors.txt" cannot be written while line errors come in. A pty raises
// no line errors, so the engine runs in this process on a line of the test's
// own ("testline://"), whose every answer comes with a framing error on its
// first byte. Each case in a child of its own.
#include "child_checks.h"
#include "quorvan/engine.h"
#include "platform/serial_port.h"
#include "quorvan_engine/test_line.h"
#include "unwritable_logs.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

// Terminal 5 flags a framing error on the first byte of every answer; it
// asks for 14 (acknowledge) each time it is polled.
void AnswerEveryPollWithAFramingError(enginetest::TestLine& line, const enginetest::Bytes& written) {
  if (written == kPollTo5) line.send(kRequest14From5, platform::CE_FRAME);
}

int Count(const enginetest::TestLine& line, const Bytes& frame) {
  int n = 0;
  for (const auto& w : line.writes()) n += w.bytes == frame ? 1 : 0;
  return n;
}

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
          auto& lines = enginetest::TestLines::instance();
          lines.install();
          lines.set_default_responder(AnswerEveryPollWithAFramingError);
          Sandbox::map_port(1, "testline://com1");
          ASSERT_TRUE(BlockFile(blocker, "CommErrors.txt"));
          ASSERT_EQ(quorvan::StartCom(), 0);
          const auto line = lines.last("testline://com1");
          ASSERT_TRUE(line);
          const auto until = Clock::now() + std::chrono::seconds(5);
          while (Count(*line, kReply14To5) < 3 && Clock::now() < until) platform::sleep_ms(10);
          EXPECT_GE(Count(*line, kAckTo5), 3);
          EXPECT_GE(Count(*line, kReply14To5), 3) << "requests after a line error are still served";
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
