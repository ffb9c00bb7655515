// SPDX-License-Identifier: MIT
#include "platform/os/shared_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/blackbox.h"

namespace {

using platform::SharedBlock;

struct Payload {
  int32_t inits;
  int32_t pad;
  int64_t value;
  char text[200];
};

std::atomic_ref<int32_t> inits(void* p) { return std::atomic_ref<int32_t>(static_cast<Payload*>(p)->inits); }
std::atomic_ref<int64_t> value(void* p) { return std::atomic_ref<int64_t>(static_cast<Payload*>(p)->value); }

void counting_init(void* p) {
  inits(p).fetch_add(1);
  value(p).store(0x1122334455667788);
}

class SharedBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/qvmisc-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterised names hold a '/', which a shared memory name may not.
    std::replace(name_.begin() + 1, name_.end(), '/', '_');
    SharedBlock::unlink(name_);
  }
  void TearDown() override { SharedBlock::unlink(name_); }

  // A raw object under our name, as something other than this code left it.
  int make_foreign(size_t size, uint8_t fill) {
    int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
    std::vector<uint8_t> bytes(size, fill);
    if (fill != 0 && write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) return -1;
    return fd;
  }

  std::string name_;
};

// Children that start together when the parent lets them go.
class Starter {
 public:
  Starter() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Starter() {
    for (int fd : fds_) if (fd >= 0) close(fd);
  }
  pid_t spawn(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(wait_then_run(body));
    return pid;
  }
  // In a child already forked: waits for the start, then runs body.
  int wait_then_run(const std::function<int()>& body) {
    close(fds_[1]);
    char c;
    while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
    }
    return body();
  }
  void go() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// The exit code, or -1 when the child did not end normally within 10 s.
int reap(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST_F(SharedBlockTest, SeenByASecondProcessWithMode0600) {
  // 0277 would leave 0400 of the requested 0600.
  mode_t old_mask = umask(0277);
  SharedBlock block;
  int rc = block.open(name_, sizeof(Payload), counting_init);
  umask(old_mask);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(block.is_open());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.payload()) % alignof(std::atomic<int64_t>), 0u);

  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  value(block.payload()).store(42);
  std::strcpy(block.as<Payload>()->text, "dentro do laco principal.");
  auto r = testsupport::run_in_child([&] {
    SharedBlock other;
    if (other.open(name_, sizeof(Payload), counting_init) != 0) return 1;
    if (other.payload() == block.payload()) {
      // The inherited mapping would prove nothing; this one came from the name.
    }
    if (inits(other.payload()).load() != 1) return 2;
    if (value(other.payload()).load() != 42) return 3;
    if (std::strcmp(other.as<Payload>()->text, "dentro do laco principal.") != 0) return 4;
    value(other.payload()).store(43);
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(value(block.payload()).load(), 43);
  EXPECT_EQ(inits(block.payload()).load(), 1);

  SharedBlock moved = std::move(block);
  EXPECT_FALSE(block.is_open());
  EXPECT_EQ(value(moved.payload()).load(), 43);
}

TEST_F(SharedBlockTest, RacingCreatorsInitialiseOnce) {
  constexpr int kRacers = 6;
  Starter starter;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    pids.push_back(starter.spawn([this] {
      SharedBlock block;
      // A slow init: whoever loses must wait for it, not read a half-made block.
      int rc = block.open(name_, sizeof(Payload), [](void* p) {
        inits(p).fetch_add(1);
        usleep(100 * 1000);
        value(p).store(7);
      });
      if (rc != 0) return 10 + rc;
      if (value(block.payload()).load() != 7) return 2;
      if (inits(block.payload()).load() != 1) return 3;
      return 0;
    }));
  }
  starter.go();
  for (pid_t pid : pids) EXPECT_EQ(reap(pid), 0);

  SharedBlock block;
  ASSERT_EQ(block.open(name_, sizeof(Payload), counting_init), 0);
  EXPECT_EQ(inits(block.payload()).load(), 1);
  EXPECT_EQ(value(block.payload()).load(), 7);
}

TEST_F(SharedBlockTest, CreatorThatDiedDuringInitIsReplaced) {
  auto r = testsupport::run_in_child([&] {
    SharedBlock block;
    // The initialiser ends the child: open never returns here.
    (void)block.open(name_, sizeof(Payload), [](void* p) {
      inits(p).store(5);
      _exit(0);
    });
    return 1;
  });
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.exit_code, 0);

  SharedBlock block;
  ASSERT_EQ(block.open(name_, sizeof(Payload), counting_init), 0);
  // Zeroed again before init: the dead creator's 5 is gone.
  EXPECT_EQ(inits(block.payload()).load(), 1);
  EXPECT_EQ(value(block.payload()).load(), 0x1122334455667788);
}

// A block of another size is left alone while its owner runs an engine on
// it, and taken over otherwise.
TEST_F(SharedBlockTest, BlockOfAnotherSizeIsRecreatedUnlessItsOwnerRuns) {
  SharedBlock first;
  ASSERT_EQ(first.open(name_, sizeof(Payload), counting_init), 0);
  ASSERT_TRUE(first.claim_owner());
  SharedBlock second;
  EXPECT_EQ(second.open(name_, sizeof(Payload) + 8, counting_init), EINVAL);
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(second.open(name_, 0, counting_init), EINVAL);

  first.release_owner();
  ASSERT_EQ(second.open(name_, sizeof(Payload) + 8, counting_init), 0);
  EXPECT_TRUE(second.recreated());
  EXPECT_EQ(inits(second.payload()).load(), 1);
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + name_).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), SharedBlock::header_size() + sizeof(Payload) + 8);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The next opener of that size finds the new block as it is.
  value(second.payload()).store(7);
  SharedBlock third;
  ASSERT_EQ(third.open(name_, sizeof(Payload) + 8, counting_init), 0);
  EXPECT_FALSE(third.recreated());
  EXPECT_EQ(value(third.payload()).load(), 7);
}

struct DamageCase {
  const char* name;
  size_t size;   // of the object under the name
  uint8_t fill;  // every byte of it
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class SharedBlockDamage : public SharedBlockTest, public ::testing::WithParamInterface<DamageCase> {};

// What cannot become a block is replaced by a fresh one under the same name,
// initialised once, and seen by the next process; never a private copy.
TEST_P(SharedBlockDamage, IsRecreatedUnderItsName) {
  int fd = make_foreign(GetParam().size, GetParam().fill);
  ASSERT_GE(fd, 0);
  close(fd);
  SharedBlock block;
  ASSERT_EQ(block.open(name_, sizeof(Payload), counting_init), 0);
  EXPECT_TRUE(block.recreated());
  EXPECT_EQ(inits(block.payload()).load(), 1);
  EXPECT_EQ(value(block.payload()).load(), 0x1122334455667788);
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + name_).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), SharedBlock::header_size() + sizeof(Payload));

  value(block.payload()).store(42);
  auto r = testsupport::run_in_child([&] {
    SharedBlock other;
    if (other.open(name_, sizeof(Payload), counting_init) != 0) return 1;
    if (other.recreated()) return 2;
    return value(other.payload()).load() == 42 && inits(other.payload()).load() == 1 ? 0 : 3;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SharedBlockDamage,
    ::testing::Values(DamageCase{"ForeignHeader", SharedBlock::header_size() + sizeof(Payload), 0xA5},
                      DamageCase{"SmallerThanAHeader", 16, 0x00},
                      DamageCase{"HeaderOnly", SharedBlock::header_size(), 0x00},
                      DamageCase{"Oversized", SharedBlock::header_size() + sizeof(Payload) + 4096, 0x5A}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// Many processes that find the same damage make one block between them.
TEST_F(SharedBlockTest, RacingRepairersShareOneNewBlock) {
  int fd = make_foreign(SharedBlock::header_size() + sizeof(Payload), 0xA5);
  ASSERT_GE(fd, 0);
  close(fd);
  constexpr int kRacers = 6;
  Starter starter;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    pids.push_back(starter.spawn([&] {
      SharedBlock block;
      if (block.open(name_, sizeof(Payload), counting_init) != 0) return 1;
      // Each one marks the block it got; they must all have got the same one.
      std::atomic_ref<int64_t>(block.as<Payload>()->value).fetch_add(1);
      return 0;
    }));
  }
  starter.go();
  for (pid_t pid : pids) EXPECT_EQ(reap(pid), 0);
  SharedBlock block;
  ASSERT_EQ(block.open(name_, sizeof(Payload), counting_init), 0);
  EXPECT_FALSE(block.recreated());
  EXPECT_EQ(inits(block.payload()).load(), 1);
  EXPECT_EQ(value(block.payload()).load(), 0x1122334455667788 + kRacers);
}

TEST_F(SharedBlockTest, RefusesAnotherUsersBlock) {
  int fd = make_foreign(SharedBlock::header_size() + sizeof(Payload), 0);
  ASSERT_GE(fd, 0);
  int chowned = fchown(fd, 65534, 65534);
  close(fd);
  if (chowned != 0) GTEST_SKIP() << "cannot give a block to another user here";
  SharedBlock block;
  EXPECT_EQ(block.open(name_, sizeof(Payload), counting_init), EACCES);
  EXPECT_FALSE(block.is_open());
}

TEST_F(SharedBlockTest, CreatorThatNeverLaidItOutIsReplacedAfterTheWait) {
  // Sized but never given a header: looks like a creator that stopped dead
  // right after making it, before it could say who it is.
  int fd = make_foreign(SharedBlock::header_size() + sizeof(Payload), 0);
  ASSERT_GE(fd, 0);
  close(fd);
  SharedBlock block;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(block.open(name_, sizeof(Payload), counting_init), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // A live creator would have laid it out long before the wait ran out.
  EXPECT_GE(waited, std::chrono::milliseconds(SharedBlock::kReadyWaitMs - 50));
  EXPECT_LT(waited, std::chrono::milliseconds(SharedBlock::kReadyWaitMs + 1000));
  EXPECT_TRUE(block.recreated());
  EXPECT_EQ(inits(block.payload()).load(), 1);
}

TEST_F(SharedBlockTest, LiveCreatorThatIsSlowToInitialiseTimesOut) {
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  if (child == 0) {
    close(started[0]);
    close(hold[1]);
    SharedBlock block;
    // The initialiser holds the block half made until the parent lets go; the
    // child only stands for a creator stuck in its init and exits after.
    (void)block.open(name_, sizeof(Payload), [&](void*) {
      char c = 1;
      if (write(started[1], &c, 1) != 1) _exit(3);
      while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
    });
    _exit(0);
  }
  close(started[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(started[0], &c, 1), 1);
  SharedBlock block;
  EXPECT_EQ(block.open(name_, sizeof(Payload), counting_init), ETIMEDOUT);
  EXPECT_FALSE(block.is_open());
  EXPECT_FALSE(block.recreated());
  close(hold[1]);
  EXPECT_EQ(reap(child), 0);
  close(started[0]);
}

TEST_F(SharedBlockTest, DeadOwnerIsRecognisedAndReplaced) {
  SharedBlock block;
  ASSERT_EQ(block.open(name_, sizeof(Payload), counting_init), 0);
  pid_t child = fork();
  if (child == 0) {
    SharedBlock mine;
    if (mine.open(name_, sizeof(Payload), counting_init) != 0) _exit(1);
    if (!mine.claim_owner() || !mine.owned_by_me()) _exit(2);
    _exit(0);  // without release_owner: the record stays behind
  }
  // Ended but not yet reaped: a zombie owns nothing.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_status, 0);
  EXPECT_EQ(block.live_owner(), 0);
  ASSERT_EQ(reap(child), 0);
  EXPECT_EQ(block.live_owner(), 0);
  EXPECT_FALSE(block.owned_by_me());

  EXPECT_TRUE(block.claim_owner());
  EXPECT_TRUE(block.owned_by_me());
  EXPECT_EQ(block.live_owner(), getpid());
  EXPECT_TRUE(block.claim_owner());  // claiming again is harmless
  block.release_owner();
  EXPECT_FALSE(block.owned_by_me());
  EXPECT_EQ(block.live_owner(), 0);
}

TEST_F(SharedBlockTest, LiveOwnerKeepsTheBlock) {
  SharedBlock block;
  ASSERT_EQ(block.open(name_, sizeof(Payload), counting_init), 0);
  int claimed[2], hold[2];
  ASSERT_EQ(pipe(claimed), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  if (child == 0) {
    close(claimed[0]);
    close(hold[1]);
    SharedBlock mine;
    char ok = (mine.open(name_, sizeof(Payload), counting_init) == 0 && mine.claim_owner()) ? 1 : 0;
    if (write(claimed[1], &ok, 1) != 1) _exit(3);
    char c;
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(claimed[1]);
  close(hold[0]);
  char ok = 0;
  ASSERT_EQ(read(claimed[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);

  EXPECT_EQ(block.live_owner(), child);
  EXPECT_EQ(SharedBlock::owner_of(name_), child) << "read by name, without opening the block";
  EXPECT_FALSE(block.claim_owner());
  EXPECT_FALSE(block.owned_by_me());
  block.release_owner();  // not ours to release
  EXPECT_EQ(block.live_owner(), child);

  close(hold[1]);
  EXPECT_EQ(reap(child), 0);
  close(claimed[0]);
  EXPECT_EQ(block.live_owner(), 0);
  EXPECT_EQ(SharedBlock::owner_of(name_), 0) << "a dead owner named";
  EXPECT_TRUE(block.claim_owner());
  EXPECT_EQ(SharedBlock::owner_of(name_), getpid());
  EXPECT_EQ(SharedBlock::owner_of(name_ + "-none"), 0);
}

TEST_F(SharedBlockTest, RacingClaimsHaveOneWinner) {
  constexpr int kRacers = 6;
  SharedBlock block;
  ASSERT_EQ(block.open(name_, sizeof(Payload), counting_init), 0);
  int results[2], hold[2];
  ASSERT_EQ(pipe(results), 0);
  ASSERT_EQ(pipe(hold), 0);
  Starter starter;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    // Opened before the start so that the claims themselves race.
    pid_t pid = fork();
    if (pid == 0) {
      SharedBlock mine;
      int rc = mine.open(name_, sizeof(Payload), counting_init);
      _exit(starter.wait_then_run([&] {
        close(results[0]);
        close(hold[1]);
        char won = rc == 0 ? (mine.claim_owner() ? 1 : 0) : 2;
        if (write(results[1], &won, 1) != 1) return 3;
      // Stay alive until every racer has tried, or a loser could outlive the winner.
      char c;
      while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      return 0;
      }));
    }
    pids.push_back(pid);
  }
  close(results[1]);
  close(hold[0]);
  starter.go();
  int winners = 0, losers = 0;
  for (int i = 0; i < kRacers; ++i) {
    char won = 0;
    ASSERT_EQ(read(results[0], &won, 1), 1);
    if (won == 1) ++winners;
    if (won == 0) ++losers;
  }
  pid_t owner = block.live_owner();
  close(hold[1]);
  for (pid_t pid : pids) EXPECT_EQ(reap(pid), 0);
  close(results[0]);
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kRacers - 1);
  EXPECT_NE(std::find(pids.begin(), pids.end(), owner), pids.end());
}

TEST(ProcessStartTime, IsTheStartOfTheProcessAndZeroOnceItIsGone) {
  long ticks = sysconf(_SC_CLK_TCK);
  long long boot = 0;
  std::ifstream stat("/proc/stat");
  for (std::string key; stat >> key;) {
    if (key == "btime") {
      stat >> boot;
      break;
    }
  }
  ASSERT_GT(boot, 0);
  ASSERT_GT(ticks, 0);

  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  std::time_t before = std::time(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(hold[1]);
    char c;
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(hold[0]);
  uint64_t start = platform::process_start_time(child);
  EXPECT_TRUE(platform::process_is(child, start));
  close(hold[1]);
  ASSERT_EQ(reap(child), 0);
  EXPECT_EQ(platform::process_start_time(child), 0u);
  EXPECT_FALSE(platform::process_is(child, start));

  // btime is whole seconds and drifts a little from the wall clock.
  long long started_at = boot + static_cast<long long>(start) / ticks;
  EXPECT_GE(started_at, static_cast<long long>(before) - 3);
  EXPECT_LE(started_at, static_cast<long long>(std::time(nullptr)) + 3);
  const uint64_t own = platform::process_start_time(getpid());
  EXPECT_NE(own, 0u);
  EXPECT_LE(own, start);
  EXPECT_TRUE(platform::process_is(getpid(), own));
  // Our pid, but a process that started at another time: a reused pid.
  EXPECT_FALSE(platform::process_is(getpid(), own + 1));
  EXPECT_FALSE(platform::process_is(0, own));
}

TEST(SharedBlockName, PerUserDefaultUnlessTheEnvironmentNamesOne) {
  const char* var = "QVMISC_TEST_SHM_NAME";
  const std::string per_user = "/quorvan-" + std::to_string(geteuid());
  unsetenv(var);
  EXPECT_EQ(platform::shared_block_name("quorvan", var), per_user);
  setenv(var, "", 1);
  EXPECT_EQ(platform::shared_block_name("quorvan", var), per_user);
  setenv(var, "qvtest-1", 1);
  EXPECT_EQ(platform::shared_block_name("quorvan", var), "/qvtest-1");
  setenv(var, "/qvtest-2", 1);
  EXPECT_EQ(platform::shared_block_name("quorvan", var), "/qvtest-2");
  unsetenv(var);
  EXPECT_EQ(platform::shared_block_name("quorvan", nullptr), per_user);
}

}  // namespace
