// SPDX-License-Identifier: MIT
// "CommErrors.txt" while line errors come in: it cannot be written, or a link
// or FIFO stands under its name, or it fills up to its size limit. A pty
// raises no line errors, so the engine runs in this process on a line of the
// test's own ("testline://"), whose every answer comes with a framing error on
// its first byte. Each case in a child of its own.
#include <atomic>
#include <cstdio>

#include "tests/reliability/child_checks.h"
#include "quorvan/engine.h"
#include "platform/os/local_time.h"
#include "platform/serial/serial_port.h"
#include "tests/quorvan_engine/test_line.h"
#include "tests/reliability/unwritable_logs.h"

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

// One record of terminal 5's framing error at 09:mm:ss, as the driver writes it.
std::string FramingErrorRecord(int minute, int second) {
  char text[80];
  std::snprintf(text, sizeof text, "Terminal: 00005 - Tue Mar 02 09:%02d:%02d 2004\r\nCodigo: 8\r\nCE_FRAME\r\n",
                minute, second);
  return text;
}

// The second of each record, in the file's order; -1 for bytes that are no
// whole record.
std::vector<int> RecordSeconds(const std::string& file) {
  constexpr size_t kRecord = 65;
  std::vector<int> seconds;
  for (size_t at = 0; at < file.size(); at += kRecord) {
    const std::string piece = file.substr(at, kRecord);
    int minute = -1, second = -1;
    if (std::sscanf(piece.c_str(), "Terminal: 00005 - Tue Mar 02 09:%d:%d", &minute, &second) != 2 ||
        piece != FramingErrorRecord(minute, second)) {
      seconds.push_back(-1);
      continue;
    }
    seconds.push_back(minute * 60 + second);
  }
  return seconds;
}

// A limit of 300 bytes holds four 65-byte records; the fifth starts a new file.
TEST(LineErrorLogRotation, RecordsStayWholeAndTheNewestAreInTheLog) {
  Sandbox sandbox;
  WriteConfig({{0, 5}});
  ASSERT_EQ(FramingErrorRecord(15, 7).size(), 65u);
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          setenv("QUORVAN_LOG_LIMIT", "300", 1);
          // A clock a second further at every look tells the records apart.
          static std::atomic<int> tick{15 * 60};
          platform::set_clock_source([] {
            const int now = tick.fetch_add(1);
            platform::LocalTime t;
            t.year = 2004, t.month = 3, t.day = 2, t.weekday = 2;
            t.hour = 9, t.minute = now / 60 % 60, t.second = now % 60;
            return t;
          });
          auto& lines = enginetest::TestLines::instance();
          lines.install();
          lines.set_default_responder(AnswerEveryPollWithAFramingError);
          Sandbox::map_port(1, "testline://com1");
          ASSERT_EQ(quorvan::StartCom(), 0);
          const auto line = lines.last("testline://com1");
          ASSERT_TRUE(line);
          const auto until = Clock::now() + std::chrono::seconds(10);
          while (Count(*line, kReply14To5) < 14 && Clock::now() < until) platform::sleep_ms(10);
          EXPECT_GE(Count(*line, kReply14To5), 14) << "the line is served while the log rotates";
          EXPECT_EQ(quorvan::EndCom(), 0);
        });
      },
      30));

  const std::string newer = sandbox.read_file("CommErrors.txt");
  const std::string older = sandbox.read_file("CommErrors.txt.1");
  EXPECT_EQ(older.size(), 260u) << "four whole records";
  EXPECT_GE(newer.size(), 65u);
  EXPECT_LE(newer.size(), 260u);
  EXPECT_EQ(newer.size() % 65, 0u);
  std::vector<int> seconds = RecordSeconds(older);
  const size_t in_older = seconds.size();
  for (int s : RecordSeconds(newer)) seconds.push_back(s);
  for (size_t i = 0; i < seconds.size(); ++i) {
    EXPECT_NE(seconds[i], -1) << "record " << i << " is cut or changed";
    if (i > 0) {
      EXPECT_GT(seconds[i], seconds[i - 1])
          << "record " << i << (i == in_older ? ", the first in the log," : "") << " is older than the one before";
    }
  }
  // Fourteen records at least, four to a file: the first eight are gone.
  EXPECT_GE(seconds.front(), 15 * 60 + 8);
}

}  // namespace
