// SPDX-License-Identifier: MIT
// What other users, servers and damage could do to a running engine, one case
// each, through libquorvan.so in a child: a name service that never answers,
// logs that cannot be rotated or whose lock another user holds, a trace path
// past 255 characters, a block truncated or with a stage lock stuck under a
// running engine, LoopSelfStop set from outside, and starts that alternate
// between two configurations.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstddef>
#include <filesystem>

#include "tests/reliability/child_checks.h"
#include "quorvan/engine_block.h"
#include "platform/os/log_file.h"
#include "platform/os/shared_block.h"
#include "quorvan.h"
#include "tests/support/stuck_resolver.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// A child forked under a running engine holds the memory of the parent's
// engine threads without the threads: at its exit the leak checker would take
// that for leaks. Set only in such a child.
static volatile int g_forked_under_an_engine = 0;
extern "C" int __lsan_is_turned_off() { return g_forked_under_an_engine; }

namespace {

namespace fs = std::filesystem;
using namespace rel;
using testsupport::Sandbox;

int32_t QuietBox(const char*, const char*, uint32_t) { return 1; }

// The engine block of the sandbox's name, mapped as another process of the
// user would map it.
quorvan::EngineBlock* MapBlock(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) return nullptr;
  const size_t size = platform::SharedBlock::header_size() + sizeof(quorvan::EngineBlock);
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mem == MAP_FAILED) return nullptr;
  return reinterpret_cast<quorvan::EngineBlock*>(static_cast<char*>(mem) + platform::SharedBlock::header_size());
}

// Polls to terminal 5 seen on the line within ms.
int CountPolls(sim::PtyPair& line, uint32_t ms) {
  int polls = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (line.read_frame(50) == kPollTo5) ++polls;
  }
  return polls;
}

int Occurrences(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

uint64_t FileSize(const char* name) {
  struct stat st {};
  return ::stat(name, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A SendToTerm text one character too long: one event record each.
void OneEventRecord() {
  const std::string too_long(251, 'a');
  EXPECT_EQ(SendToTerm(0, too_long.c_str()), -1);
}

TEST(Hardening, NameLookupEndsWithinTheUrlTimeout) {
  Sandbox sandbox;
  WriteConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      SetMessageBoxHandler(QuietBox);
      for (const char* url : {"rfc2217://clock.invalid:4000?timeout=0.5", "socket://clock.invalid:4000"}) {
        Sandbox::map_port(1, url);
        const auto start = Clock::now();
        EXPECT_EQ(StartCom(), ETIMEDOUT) << url;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << url;
        EndCom();
      }
    });
  }));
}

TEST(Hardening, LogThatCannotBeRotatedStaysWithinTwiceItsLimit) {
  Sandbox sandbox;
  setenv("QUORVAN_LOG_LIMIT", "1000", 1);
  fs::create_directory("excecoes.txt.1");
  { std::ofstream("excecoes.txt.1/keep") << "x"; }
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      for (int i = 0; i < 100; ++i) OneEventRecord();
      EXPECT_GT(FileSize("excecoes.txt"), 1000u);
      EXPECT_LE(FileSize("excecoes.txt"), 2000u);
      EXPECT_EQ(ReadFile("excecoes.txt.1/keep"), "x");
    });
  }));
  unsetenv("QUORVAN_LOG_LIMIT");
}

// Another user who can read the logs holds their flock the whole time.
TEST(Hardening, LocksHeldOnTheLogsNeitherSlowTheEngineNorEndTheBound) {
  Sandbox sandbox;
  setenv("QUORVAN_LOG_LIMIT", "1000", 1);
  setenv("QUORVAN_TRACE", "trace.txt", 1);
  WriteConfig({{0, 5}});
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      SetMessageBoxHandler(QuietBox);
      int held[2];
      const char* names[2] = {"excecoes.txt", "trace.txt"};
      for (int i = 0; i < 2; ++i) {
        held[i] = ::open(names[i], O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held[i], 0);
        ASSERT_EQ(::flock(held[i], LOCK_SH), 0);  // a reader's lock is enough to stop a writer's
      }
      ASSERT_EQ(StartCom(), 0);
      EXPECT_GE(CountPolls(*line, 2000), 20) << "polls held by the trace's lock";
      const auto start = Clock::now();
      for (int i = 0; i < 100; ++i) OneEventRecord();
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "records held by the log's lock";
      EXPECT_LE(FileSize("excecoes.txt"), 2000u);
      ::close(held[0]);
      OneEventRecord();  // the first record with the lock rotates
      EXPECT_GT(FileSize("excecoes.txt.1"), 1000u);
      EXPECT_LE(FileSize("excecoes.txt"), 1000u);
      ::close(held[1]);
      EXPECT_EQ(EndCom(), 0);
    });
  }));
  unsetenv("QUORVAN_TRACE");
  unsetenv("QUORVAN_LOG_LIMIT");
}

TEST(Hardening, LogUnderAPathOf254CharactersOrMoreIsRotated) {
  Sandbox sandbox;
  const fs::path folder = sandbox.dir() / std::string(100, 'd') / std::string(100, 'e');
  fs::create_directories(folder);
  const std::string name = (folder / std::string(60, 'f')).string();
  ASSERT_GE(name.size(), 254u);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(platform::append_log(name.c_str(), "a line of thirty bytes .....\r\n", 40), platform::LogAppend::Written);
  EXPECT_EQ(FileSize(name.c_str()), 30u);
  EXPECT_EQ(FileSize((name + ".1").c_str()), 30u);
}

// What the block held is gone: the engine ends as a fault is documented to
// end (a box, a record, exit code 1), not by the signal.
TEST(Hardening, BlockTruncatedUnderARunningEngineEndsAsAFault) {
  Sandbox sandbox;
  WriteConfig({{0, 5}});
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  const std::string shm = sandbox.shm_name();
  auto truncate_block = [&] {
    const int fd = ::shm_open(shm.c_str(), O_RDWR, 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) ::_exit(4);
    ::close(fd);
  };
  struct Host {
    const char* name;
    std::function<void()> run;
  };
  const Host hosts[] = {
      {"engine",
       [&] {
         if (StartCom() != 0 || !AwaitFrame(*line, kPollTo5, 2000)) ::_exit(5);
         truncate_block();
         CountPolls(*line, 3000);
         EndCom();
       }},
      {"terminal count only",
       [&] {
         NTerm();
         truncate_block();
         NTerm();
       }},
  };
  for (const Host& host : hosts) {
    fs::remove("excecoes.txt");
    const auto r = testsupport::run_in_child([&] {
      SetMessageBoxHandler(QuietBox);
      host.run();
      return 0;
    });
    EXPECT_TRUE(r.exited) << host.name << ": ended by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1) << host.name;
    EXPECT_EQ(Occurrences(ReadFile("excecoes.txt"), "Excecao n\xBA" "2 em "), 1) << host.name << ": "
                                                                               << ReadFile("excecoes.txt");
  }
}

// fork() after StartCom copies the engine's state but none of its threads.
// The child's exports must act on nothing of the parent's: each returns at
// once, and neither they nor the child's exit (the library's unload) touch
// the machine-wide block, so the parent's engine runs on as before.
TEST(Hardening, AChildForkedAfterStartComLeavesTheParentsEngineAlone) {
  Sandbox sandbox;
  WriteConfig({{0, 5}});
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  const std::string shm = sandbox.shm_name();
  const auto r = testsupport::run_in_child([&] {
    SetMessageBoxHandler(QuietBox);
    if (StartCom() != 0 || !AwaitFrame(*line, kPollTo5, 2000)) return 5;
    quorvan::EngineBlock* block = MapBlock(shm);
    if (block == nullptr || block->EngineRunning.load() != 1 || block->PortHandle.load() < 0) return 6;
    const int64_t handle = block->PortHandle.load();
    // One child calls the exports and ends; the other only ends.
    for (const bool calls : {true, false}) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        g_forked_under_an_engine = 1;
        // Nothing here may wait for the parent's threads: each call is timed.
        const auto start = Clock::now();
        int code = 0;
        if (!calls) code = 0;
        else if (EndCom() != 1) code = 20;
        else if (Suspende() != 1) code = 21;
        else if (Ativa() != 1) code = 22;
        else if (CommError() != 0) code = 23;
        else if (PumpMessages(0) != 0) code = 24;
        else if (StartCom() != 0) code = 25;
        else if (EndCom() != 1) code = 26;
        if (code == 0 && Clock::now() - start > std::chrono::seconds(1)) code = 27;
        std::exit(code);  // the library's unload runs, as in any child that ends
      }
      int status = 0;
      for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
        if (waited > 1000) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          return 7;
        }
        ::usleep(10000);
      }
      if (!WIFEXITED(status)) return 8;
      if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
      if (block->EngineRunning.load() != 1) return calls ? 9 : 30;
      if (block->PortHandle.load() != handle) return calls ? 10 : 31;
    }
    // The engine goes on polling, and its own EndCom stops it.
    if (!AwaitFrame(*line, kPollTo5, 2000)) return 11;
    if (NTerm() != 1) return 12;
    if (EndCom() != 0) return 13;
    if (block->EngineRunning.load() != 0) return 14;
    return 0;
  });
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Hardening, StuckStageLockUnderARunningEngineIsTakenOverWithOneRecord) {
  Sandbox sandbox;
  WriteConfig({{0, 5}});
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      SetMessageBoxHandler(QuietBox);
      ASSERT_EQ(StartCom(), 0);
      ASSERT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
      quorvan::EngineBlock* block = MapBlock(sandbox.shm_name());
      ASSERT_NE(block, nullptr);
      // The lock is the stage text's first byte.
      reinterpret_cast<std::atomic_flag*>(&block->IOThreadStage)->test_and_set();
      EXPECT_GE(CountPolls(*line, 2000), 20);
      EXPECT_EQ(EndCom(), 0);
      EXPECT_EQ(Occurrences(ReadFile("excecoes.txt"), "Trava de texto de estagio presa no bloco compartilhado: retomada"),
                1)
          << ReadFile("excecoes.txt");
    });
  }));
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(Hardening, EndComStopsTheServiceThreadWhateverLoopSelfStopSays) {
  Sandbox sandbox;
  WriteConfig({{0, 5}});
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      SetMessageBoxHandler(QuietBox);
      // One plain cycle first: a sanitizer starts a thread of its own with
      // the process's first thread.
      ASSERT_EQ(StartCom(), 0);
      ASSERT_EQ(EndCom(), 0);
      const int before = ThreadCount();
      for (int cycle = 0; cycle < 5; ++cycle) {
        ASSERT_EQ(StartCom(), 0);
        quorvan::EngineBlock* block = MapBlock(sandbox.shm_name());
        ASSERT_NE(block, nullptr);
        block->LoopSelfStop = 1;
        EXPECT_EQ(EndCom(), 0);
        EXPECT_EQ(ThreadCount(), before) << "cycle " << cycle;
      }
    });
  }));
}

size_t HeapInUse() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

TEST(Hardening, StartsAlternatingBetweenTwoConfigurationsKeepMemoryBounded) {
  Sandbox sandbox;
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          SetMessageBoxHandler(QuietBox);
          constexpr int kWarmUp = 10, kStarts = 60;
          size_t after_warm_up = 0;
          for (int start = 0; start < kWarmUp + kStarts; ++start) {
            WriteConfig({{0, static_cast<uint16_t>(5 + start % 2)}});
            ASSERT_EQ(StartCom(), 0);
            ASSERT_EQ(EndCom(), 0);
            if (start + 1 == kWarmUp) after_warm_up = HeapInUse();
          }
          // A configuration is 4125 bytes: kept for good, 60 starts keep 240 KB.
          const size_t grown = HeapInUse() > after_warm_up ? HeapInUse() - after_warm_up : 0;
          EXPECT_LT(grown, 64u * 1024u);
        });
      },
      120));
}

}  // namespace
