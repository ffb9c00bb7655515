// SPDX-License-Identifier: MIT
// "excecoes.txt" cannot be written: a folder of that name, a link to
// /dev/full, a full disk, a file size limit of 0; or something stands under
// its name that must not be written through: a link to another user's file,
// a link to a FIFO, a FIFO. The event logger and the exception logger must
// still come back (or end the process as they should) without hanging or
// crashing, and leave those untouched. Through libquorvan.so, each case in a
// child.
#include "tests/reliability/child_checks.h"
#include "quorvan.h"
#include "tests/reliability/unwritable_logs.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

int32_t QuietBox(const char*, const char*, uint32_t) { return 1; }

class ExceptionLogBlocked : public ::testing::TestWithParam<BlockerCase> {
 protected:
  // Leaves the current directory where the child must run: the sandbox, or
  // the full tmpfs inside it.
  void SetUp() override {
    if (GetParam().blocker == Blocker::FullDisk) {
      disk_ = std::make_unique<FullDisk>(sandbox_.dir() / "disk");
      if (!disk_->available()) GTEST_SKIP() << "mounting a tmpfs needs root";
      std::filesystem::current_path(disk_->dir());
    }
    WriteConfig({{0, 5}});
  }
  void TearDown() override { std::filesystem::current_path(sandbox_.dir()); }

  bool Prepare() {
    if (disk_ && !disk_->fill()) return false;
    return true;
  }

  Sandbox sandbox_;
  std::unique_ptr<FullDisk> disk_;
};

TEST_P(ExceptionLogBlocked, EventRecordsAreDroppedAndTheEngineGoesOn) {
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  ASSERT_TRUE(Prepare());
  const Blocker blocker = GetParam().blocker;
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          ASSERT_TRUE(BlockFile(blocker, "excecoes.txt"));
          SetMessageBoxHandler(QuietBox);
          const std::string too_long(251, 'a');
          // Before any start (no log lock yet) and with the engine running.
          auto start = Clock::now();
          EXPECT_EQ(SendToTerm(0, too_long.c_str()), -1);
          ASSERT_EQ(StartCom(), 0);
          EXPECT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
          EXPECT_EQ(SendToTerm(0, too_long.c_str()), -1);
          EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the logger held the caller";
          EXPECT_EQ(SendToTerm(0, "ok"), 2);
          // The engine still serves.
          line->drain();
          EXPECT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
          ASSERT_TRUE(line->write(kRequest14From5));
          EXPECT_EQ(line->read_frame(1000), kAckTo5);
          EXPECT_EQ(line->read_frame(2000), kReply14To5);
          EXPECT_EQ(EndCom(), 0);
          EXPECT_TRUE(NothingWritten(blocker, "excecoes.txt"));
        });
      },
      30));
}

TEST_P(ExceptionLogBlocked, AFaultStillEndsTheProcessWithCode1) {
  ASSERT_TRUE(Prepare());
  const Blocker blocker = GetParam().blocker;
  const auto start = Clock::now();
  const auto r = testsupport::run_in_child(
      [&] {
        if (!BlockFile(blocker, "excecoes.txt")) return 4;
        SetMessageBoxHandler(QuietBox);
        SendToTerm(0, reinterpret_cast<const char*>(16));
        return 0;  // must not come back
      },
      20);
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(NothingWritten(blocker, "excecoes.txt"));
}

INSTANTIATE_TEST_SUITE_P(Reliability, ExceptionLogBlocked, ::testing::ValuesIn(kBlockers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
