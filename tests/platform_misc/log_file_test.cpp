// SPDX-License-Identifier: MIT
// The log appender: what it refuses to open, how it bounds a log, and that
// several writers at once neither cut records nor rotate a log twice.
#include "platform/os/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blackbox.h"

namespace {

namespace fs = std::filesystem;
using platform::LogAppend;
using testsupport::Sandbox;

constexpr uid_t kNobody = 65534;
constexpr const char* kLog = "log.txt";
constexpr const char* kOlderLog = "log.txt.1";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// --- appending ---------------------------------------------------------------

TEST(LogFile, CreatesARegularFileOfMode0644AndAppendsTheBytesAsGiven) {
  Sandbox box;
  // With the mask cleared, the mode checked below is exactly the one the file was created with; a
  // usual mask of 022 would turn 0666 into 0644 as well and hide the difference.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(platform::append_log(kLog, std::string_view("first\r\n"), 0), LogAppend::Written);
  ::umask(old_mask);
  // The length is given because a view made from the bare literal would end at the NUL, after 11
  // bytes. The 7 bytes of the first record and these 20 make the 27 compared at the end.
  EXPECT_EQ(platform::append_log(kLog, std::string_view("with a NUL \0 and \xBA\r\n", 20), 0),
            LogAppend::Written);
  EXPECT_EQ(platform::append_log(kLog, std::string_view(), 0), LogAppend::Written);
  struct stat st {};
  ASSERT_EQ(::lstat(kLog, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Read(kLog), std::string("first\r\nwith a NUL \0 and \xBA\r\n", 27));
}

TEST(LogFile, AnEmptyRecordOnlyCreatesTheFile) {
  Sandbox box;
  EXPECT_EQ(platform::append_log(kLog, std::string_view(), 0), LogAppend::Written);
  EXPECT_TRUE(fs::is_regular_file(kLog));
  EXPECT_EQ(fs::file_size(kLog), 0u);
}

// The kernel's views pass for regular files: a record written to
// /proc/self/comm would rename the thread, one to /proc/self/mem write into
// the process. No record goes to a file of procfs or sysfs.
TEST(LogFile, FilesOfProcfsAndSysfsTakeNoRecord) {
  const auto comm = [] { return Read("/proc/self/comm"); };
  const std::string before = comm();
  for (const char* name : {"/proc/self/comm", "/proc/self/mem", "/sys/kernel/uevent_seqnum"}) {
    EXPECT_EQ(platform::append_log(name, std::string_view("qvlog\r\n"), 0), LogAppend::Refused) << name;
    EXPECT_NE(platform::record_file_refusal(name), nullptr) << name;
  }
  EXPECT_EQ(comm(), before);
  Sandbox box;
  EXPECT_EQ(platform::record_file_refusal(kLog), nullptr);
}

// Something other than a regular file of our own planted under the log's
// name. Another user's file lies outside the folder, as /etc/passwd would.
struct PlantCase {
  const char* name;
  std::function<void()> plant;
  std::function<void()> check_untouched;
};
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

const std::string kVictimBytes = "root:x:0:0:root:/root:/bin/sh\n";

// Follows the current directory at the time of the call, and is absolute, so a link made from it
// does not depend on where the link stands.
fs::path Elsewhere() { return fs::current_path() / "elsewhere"; }

void PlantVictim() {
  fs::create_directory(Elsewhere());
  Write(Elsewhere() / "passwd", kVictimBytes);
  // Only root can hand it to another user; the link must not be followed either way.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((Elsewhere() / "passwd").c_str(), kNobody, kNobody), 0);
  }
}

void CheckVictimUntouched() {
  EXPECT_EQ(Read(Elsewhere() / "passwd"), kVictimBytes);
  struct stat st {};
  ASSERT_EQ(::stat((Elsewhere() / "passwd").c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, kNobody);
  }
}

void MakeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }

// Set by the plant step and closed by the check step, both in the same child process; the parent's
// copy stays -1.
int g_reader = -1;  // the test's own read end of a planted FIFO

const PlantCase kPlants[] = {
    {"LinkToAnotherUsersFile",
     [] {
       PlantVictim();
       ASSERT_EQ(::symlink((Elsewhere() / "passwd").c_str(), kLog), 0);
     },
     [] {
       CheckVictimUntouched();
       EXPECT_TRUE(fs::is_symlink(kLog));
     }},
    {"LinkToAMissingFile",
     [] {
       fs::create_directory(Elsewhere());
       ASSERT_EQ(::symlink((Elsewhere() / "new").c_str(), kLog), 0);
     },
     [] {
       EXPECT_FALSE(fs::exists(Elsewhere() / "new")) << "an open through the link would create it";
       EXPECT_TRUE(fs::is_symlink(kLog));
     }},
    {"LinkToAFifo",
     [] {
       fs::create_directory(Elsewhere());
       MakeFifo(Elsewhere() / "fifo");
       ASSERT_EQ(::symlink((Elsewhere() / "fifo").c_str(), kLog), 0);
     },
     [] {
       EXPECT_TRUE(fs::is_fifo(Elsewhere() / "fifo"));
       EXPECT_TRUE(fs::is_symlink(kLog));
     }},
    {"LinkToDevNull", [] { ASSERT_EQ(::symlink("/dev/null", kLog), 0); },
     [] { EXPECT_TRUE(fs::is_symlink(kLog)); }},
    {"AFifoWithoutAReader", [] { MakeFifo(kLog); }, [] { EXPECT_TRUE(fs::is_fifo(kLog)); }},
    {"AFifoWithAReader",
     [] {
       MakeFifo(kLog);
       // O_NONBLOCK lets this open return although no writer exists. With a reader present, even a
       // non-blocking open for writing succeeds, so the appender cannot count on the open failing,
       // as it would for a FIFO without one.
       g_reader = ::open(kLog, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       ASSERT_GE(g_reader, 0);
     },
     [] {
       char byte = 0;
       // The read gives 0 when no writer holds the FIFO and -1 when one does but sent nothing;
       // only 1 means that a byte arrived.
       EXPECT_LE(::read(g_reader, &byte, 1), 0) << "the record went into the FIFO";
       ::close(g_reader);
     }},
    {"ADirectory", [] { fs::create_directory(kLog); },
     [] {
       EXPECT_TRUE(fs::is_directory(kLog));
       EXPECT_TRUE(fs::is_empty(kLog));
     }},
};

class LogFilePlanted : public ::testing::TestWithParam<PlantCase> {};

// In a child, so that an open that blocks is seen as a time-out, not a hang.
TEST_P(LogFilePlanted, IsRefusedAtOnceAndLeftAsItWas) {
  Sandbox box;
  const auto r = testsupport::run_in_child(
      [] {
        GetParam().plant();
        const auto start = std::chrono::steady_clock::now();
        // Also with a limit that would rotate whatever stood there.
        const LogAppend first = platform::append_log(kLog, "a record\r\n", 0);
        const LogAppend second = platform::append_log(kLog, "a record\r\n", 1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(first, LogAppend::Refused);
        EXPECT_EQ(second, LogAppend::Refused);
        EXPECT_LT(took, std::chrono::seconds(1));
        // symlink_status does not follow links, so a planted link renamed to the older name would
        // be noticed even if its target is missing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(kOlderLog))) << "nothing is rotated";
        GetParam().check_untouched();
        // Failures recorded in the child do not reach the parent's test result, so the exit code
        // carries them.
        return ::testing::Test::HasFailure() ? 3 : 0;
      },
      10);
  EXPECT_TRUE(r.exited) << "blocked, killed by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(LogFile, LogFilePlanted, ::testing::ValuesIn(kPlants),
                         [](const auto& info) { return std::string(info.param.name); });

// --- rotation ----------------------------------------------------------------

// Thirty bytes, numbered.
std::string Entry(int n) {
  return "entry " + std::string(1, static_cast<char>('0' + n / 10)) +
         std::string(1, static_cast<char>('0' + n % 10)) + " ...................\r\n";
}

struct RotationCase {
  const char* name;
  uint64_t limit;
  int entries;
  std::vector<int> older;  // what "<name>.1" holds then, none: no such file
  std::vector<int> newer;
};
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

std::string Entries(const std::vector<int>& numbers) {
  std::string all;
  for (int n : numbers) all += Entry(n);
  return all;
}

class LogRotation : public ::testing::TestWithParam<RotationCase> {};

// An append is expected to rotate when the log already holds something and its size plus the
// record would exceed the limit. With limit 100 and 30-byte entries, three make 90 and a fourth
// would make 120, so entries 4, 7 and 10 each start a file. Only one older file is kept, which
// leaves 7 to 9 there and 10 and 11 in the log. Limit 90 lets the third entry fill the file
// exactly, while 89 moves on after two.
TEST_P(LogRotation, TheRecordThatWouldPassTheLimitStartsANewFile) {
  const RotationCase& c = GetParam();
  Sandbox box;
  ASSERT_EQ(Entry(7), "entry 07 ...................\r\n");
  ASSERT_EQ(Entry(7).size(), 30u);
  for (int n = 1; n <= c.entries; ++n)
    ASSERT_EQ(platform::append_log(kLog, Entry(n), c.limit), LogAppend::Written) << n;
  EXPECT_EQ(Read(kLog), Entries(c.newer));
  if (c.older.empty())
    EXPECT_FALSE(fs::exists(kOlderLog));
  else
    EXPECT_EQ(Read(kOlderLog), Entries(c.older));
}

INSTANTIATE_TEST_SUITE_P(
    LogFile, LogRotation,
    ::testing::Values(
        RotationCase{"NoLimit", 0, 11, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        RotationCase{"BelowTheLimitNothingMoves", 100, 3, {}, {1, 2, 3}},
        RotationCase{"ThreeToAFile", 100, 11, {7, 8, 9}, {10, 11}},
        RotationCase{"ExactlyAtTheLimitStays", 90, 3, {}, {1, 2, 3}},
        RotationCase{"OneByteShortOfThree", 89, 5, {3, 4}, {5}},
        // A record longer than the limit has a file of its own, whole.
        RotationCase{"LimitBelowOneRecord", 10, 4, {3}, {4}},
        RotationCase{"OneRecordAloneIsNotRotated", 10, 1, {}, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFile, AnOlderLogPlantedAsALinkIsReplacedNotWrittenThrough) {
  Sandbox box;
  PlantVictim();
  ASSERT_EQ(::symlink((Elsewhere() / "passwd").c_str(), kOlderLog), 0);
  ASSERT_EQ(platform::append_log(kLog, Entry(1), 40), LogAppend::Written);
  // The first entry fits in 40 bytes and this one would make 60, so this append rotates. The
  // rotation must replace the link itself; copying or opening by that name would write into the
  // victim file.
  ASSERT_EQ(platform::append_log(kLog, Entry(2), 40), LogAppend::Written);
  CheckVictimUntouched();
  EXPECT_FALSE(fs::is_symlink(kOlderLog));
  EXPECT_EQ(Read(kOlderLog), Entry(1));
  EXPECT_EQ(Read(kLog), Entry(2));
}

TEST(LogFile, ARotationThatCannotRenameKeepsRecordsWithinTwiceTheLimit) {
  Sandbox box;
  fs::create_directory(kOlderLog);
  Write(fs::path(kOlderLog) / "keep", "x");  // rename cannot replace a full folder
  ASSERT_EQ(platform::append_log(kLog, Entry(1), 60), LogAppend::Written);
  ASSERT_EQ(platform::append_log(kLog, Entry(2), 60), LogAppend::Written);
  ASSERT_EQ(platform::append_log(kLog, Entry(3), 60), LogAppend::Written);
  ASSERT_EQ(platform::append_log(kLog, Entry(4), 60), LogAppend::Written);
  EXPECT_EQ(platform::append_log(kLog, Entry(5), 60), LogAppend::Failed);
  EXPECT_EQ(Read(kLog), Entry(1) + Entry(2) + Entry(3) + Entry(4));
  EXPECT_EQ(Read(fs::path(kOlderLog) / "keep"), "x");
  // Once the older log can be replaced, rotation takes over again.
  fs::remove_all(kOlderLog);
  ASSERT_EQ(platform::append_log(kLog, Entry(6), 60), LogAppend::Written);
  EXPECT_EQ(Read(kOlderLog), Entry(1) + Entry(2) + Entry(3) + Entry(4));
  EXPECT_EQ(Read(kLog), Entry(6));
}

// A log that cannot be written loses its records: that is said once on
// standard error, naming the log and its folder, and again only after a
// record of it was written.
TEST(LogFile, AnUnwritableLogIsSaidOnceUntilARecordOfItIsWritten) {
  Sandbox box;
  const std::string said = "lost.txt in " + fs::current_path().string() +
                           " cannot be written (Is a directory): its records are lost until it can be written again\n";
  auto stderr_of = [](const std::function<void()>& appends) {
    ::testing::internal::CaptureStderr();
    appends();
    return ::testing::internal::GetCapturedStderr();
  };
  fs::create_directory("lost.txt");
  EXPECT_EQ(stderr_of([] {
              EXPECT_EQ(platform::append_log("lost.txt", "a\r\n", 0), LogAppend::Refused);
              EXPECT_EQ(platform::append_log("lost.txt", "b\r\n", 0), LogAppend::Refused);
              EXPECT_EQ(platform::append_log(kLog, "c\r\n", 0), LogAppend::Written);
            }),
            said);
  fs::remove("lost.txt");
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(platform::append_log("lost.txt", "d\r\n", 0), LogAppend::Written); }), "");
  fs::remove("lost.txt");
  fs::create_directory("lost.txt");
  EXPECT_EQ(stderr_of([] {
              EXPECT_EQ(platform::append_log("lost.txt", "e\r\n", 0), LogAppend::Refused);
              EXPECT_EQ(platform::append_log("lost.txt", "f\r\n", 0), LogAppend::Refused);
            }),
            said);
}

// Several processes with several threads each, every append its own open as
// the two libraries' copies are: records of 40 bytes, ten to a full file.
// Nobody waits for the lock, so a writer that finds it taken appends without
// rotating, and past twice the limit drops its record: every file stays within
// twice the limit and holds whole records, and no record is there twice.
TEST(LogFile, WritersAtOnceNeitherCutRecordsNorPassTwiceTheLimit) {
  Sandbox box;
  constexpr int kProcesses = 3, kThreads = 2, kRecords = 300;
  constexpr uint64_t kLimit = 400;
  auto record = [](int p, int t, int n) {
    char text[48];
    std::snprintf(text, sizeof text, "writer %d.%d record %04d ...............\r\n", p, t, n);
    return std::string(text);
  };
  ASSERT_EQ(record(1, 2, 3).size(), 40u);

  // All forks first: no thread of this process runs while it forks.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int> written{0}, refused{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int n = 0; n < kRecords; ++n) {
            const LogAppend r = platform::append_log(kLog, record(p, t, n), kLimit);
            if (r == LogAppend::Written) ++written;
            if (r == LogAppend::Refused) ++refused;
          }
        });
      for (auto& thread : threads) thread.join();
      ::_exit(refused == 0 && written > 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::atomic<bool> done{false};
  std::string broken;
  std::thread watcher([&] {
    while (!done.load() && broken.empty()) {
      struct stat st {};
      if (::stat(kOlderLog, &st) == 0 && static_cast<uint64_t>(st.st_size) > 2 * kLimit)
        broken = "older log of " + std::to_string(st.st_size) + " bytes";
      if (::stat(kLog, &st) == 0 && (static_cast<uint64_t>(st.st_size) > 2 * kLimit || st.st_size % 40 != 0))
        broken = "log of " + std::to_string(st.st_size) + " bytes";
    }
  });
  for (pid_t pid : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done.store(true);
  watcher.join();
  EXPECT_EQ(broken, "");

  const std::string older = Read(kOlderLog), newer = Read(kLog);
  EXPECT_GT(older.size(), 0u);
  EXPECT_LE(older.size(), 2 * kLimit);
  EXPECT_GT(newer.size(), 0u);
  EXPECT_LE(newer.size(), 2 * kLimit);
  // The two files are one stretch of time, older first: each writer's records
  // in them come in its order, none twice.
  std::map<std::pair<int, int>, std::vector<int>> seen;
  const std::string both = older + newer;
  ASSERT_EQ(both.size() % 40, 0u);
  for (size_t at = 0; at < both.size(); at += 40) {
    int p = -1, t = -1, n = -1;
    const std::string piece = both.substr(at, 40);
    ASSERT_EQ(std::sscanf(piece.c_str(), "writer %d.%d record %d", &p, &t, &n), 3) << piece;
    ASSERT_EQ(piece, record(p, t, n)) << "a record cut or mixed with another";
    seen[{p, t}].push_back(n);
  }
  for (const auto& [writer, numbers] : seen) {
    for (size_t i = 1; i < numbers.size(); ++i)
      EXPECT_LT(numbers[i - 1], numbers[i]) << "writer " << writer.first << "." << writer.second;
  }
}

}  // namespace
