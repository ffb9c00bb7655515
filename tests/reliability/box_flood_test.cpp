// SPDX-License-Identifier: MIT
// A host whose box handler never returns (nobody in front of the screen)
// while the driver warns a thousand times: the warnings beyond the boxes
// already open go to standard error, the process does not fill up with
// threads, and once the host answers its boxes the handler is used again.
// Through libquorvan.so, in a child.
#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/reliability/child_checks.h"
#include "quorvan.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

// A box the host keeps open until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  int returned = 0;
};
Gate g_gate;

int32_t BlockingBox(const char*, const char*, uint32_t) {
  std::unique_lock<std::mutex> lock(g_gate.m);
  ++g_gate.entered;
  g_gate.cv.notify_all();
  g_gate.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_gate.open; });
  ++g_gate.returned;
  g_gate.cv.notify_all();
  return 1;
}

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_gate.m);
  return g_gate.cv.wait_for(lock, limit, done);
}

int ThreadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

size_t Occurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The warning as standard error shows it: caption, then the CP1252 text in UTF-8.
const std::string kConsoleLine =
    "Quorvan.dll: A aplica\xC3\xA7\xC3\xA3o enviou 251 caracteres como argumento para a fun\xC3\xA7\xC3\xA3o "
    "SendToTerm!\r\nEsse argumento n\xC3\xA3o deve possuir mais de 250caracteres!\n";
// The head of its record in excecoes.txt, one per text, as before.
const std::string kRecordHead =
    "A aplica\xE7\xE3o enviou 251 caracteres como argumento para a fun\xE7\xE3o SendToTerm!\r\n - ";

TEST(BoxFlood, ABlockingHandlerHoldsAtMostEightBoxesAndTheRestGoToStandardError) {
  Sandbox sandbox;
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  WriteConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ASSERT_GE(err, 0);
          ASSERT_GE(::dup2(err, STDERR_FILENO), 0);
          SetMessageBoxHandler(BlockingBox);
          ASSERT_EQ(StartCom(), 0);
          ASSERT_TRUE(AwaitFrame(*line, kPollTo5, 2000));

          const int engine_threads = ThreadCount();
          ASSERT_GT(engine_threads, 0);
          const std::string too_long(251, 'a');
          int most = engine_threads;
          const auto start = Clock::now();
          for (int i = 0; i < 1000; ++i) {
            EXPECT_EQ(SendToTerm(0, too_long.c_str()), -1);
            most = std::max(most, ThreadCount());
          }
          EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the caller was held";
          EXPECT_TRUE(WaitFor([] { return g_gate.entered == 8; }, std::chrono::seconds(5)));
          most = std::max(most, ThreadCount());
          EXPECT_LE(most, engine_threads + 8);
          EXPECT_EQ(Occurrences(ReadFile("stderr.txt"), kConsoleLine), 992u);

          // The host answers: every open box comes back and its thread ends.
          {
            std::lock_guard<std::mutex> lock(g_gate.m);
            g_gate.open = true;
          }
          g_gate.cv.notify_all();
          EXPECT_TRUE(WaitFor([] { return g_gate.returned == 8; }, std::chrono::seconds(5)));
          const auto settle = Clock::now() + std::chrono::seconds(5);
          while (ThreadCount() > engine_threads && Clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          EXPECT_EQ(ThreadCount(), engine_threads);

          // The next warning is a box of the host's again.
          EXPECT_EQ(SendToTerm(0, too_long.c_str()), -1);
          EXPECT_TRUE(
              WaitFor([] { return g_gate.entered == 9 && g_gate.returned == 9; }, std::chrono::seconds(5)));
          EXPECT_EQ(Occurrences(ReadFile("stderr.txt"), kConsoleLine), 992u);
          EXPECT_EQ(Occurrences(ReadFile("excecoes.txt"), kRecordHead), 1001u);

          // And the engine served throughout.
          line->drain();
          EXPECT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
          EXPECT_EQ(EndCom(), 0);
        });
      },
      120));
}

}  // namespace
