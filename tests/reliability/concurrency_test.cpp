// SPDX-License-Identifier: MIT
// Four host threads call SendToTerm, ReadFromTerm, CommError, NTerm and
// PrioridadeBaixa while the simulated network runs its requests (time, date,
// texts both ways, acknowledge). About 10 s, a minute with QUORVAN_LONG=1.
// Nothing may be lost or torn: every text read back, on either side, is one
// that was posted or reported, in full.
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tests/reliability/child_checks.h"
#include "quorvan.h"
#include "sim/terminal_network.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

constexpr int kTerminals = 4;
constexpr uint16_t kFirstAddress = 21;

// Texts whose every character says whose text it is and which one, so that a
// mix of two shows: "<tag>:" then the tag's character repeated.
std::string PatternText(char tag, int n, size_t length) {
  std::string text = std::string(1, tag) + std::to_string(n) + ":";
  while (text.size() < length) text.push_back(static_cast<char>('a' + (n + tag) % 26));
  return text.substr(0, length);
}

std::chrono::seconds RunLength() {
  const char* v = std::getenv("QUORVAN_LONG");
  return std::chrono::seconds(v != nullptr && std::string(v) == "1" ? 60 : 10);
}

TEST(Concurrency, HostThreadsBesideTheNetworkLoseAndTearNothing) {
  Sandbox sandbox;
  testsupport::ConfigFile cfg;
  for (int slot = 0; slot < kTerminals; ++slot)
    cfg.terminal(slot, static_cast<uint16_t>(kFirstAddress + slot), "TERM.QEO");
  cfg.count(kTerminals).port(1, 0x3F8).write("stalvo.cfg");
  const auto run_for = RunLength();
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          auto line = sim::PtyPair::create();
          ASSERT_TRUE(line);
          Sandbox::map_port(1, line->slave_path());

          std::vector<sim::TerminalSpec> specs;
          std::map<int, std::set<std::string>> reported;  // by slot
          for (int slot = 0; slot < kTerminals; ++slot) {
            sim::TerminalSpec terminal;
            terminal.address = static_cast<uint16_t>(kFirstAddress + slot);
            terminal.random_request_rate = 0.6;
            for (int k = 0; k < 6; ++k) {
              terminal.texts_out.push_back(PatternText(static_cast<char>('A' + slot), k, 40 + 42 * k));
              reported[slot].insert(terminal.texts_out.back());
            }
            specs.push_back(terminal);
          }
          sim::TerminalNetwork network(line->master_fd(), specs, 11);
          network.start();
          ASSERT_EQ(StartCom(), 0);

          std::mutex posted_mutex;
          std::map<int, std::set<std::string>> posted;
          std::atomic<bool> stop{false};
          std::atomic<uint64_t> reads{0}, posts{0}, priority_calls{0}, status_calls{0};
          std::vector<std::thread> threads;

          threads.emplace_back([&] {  // posts texts for every slot
            std::mt19937 rng(1);
            for (int n = 0; !stop; ++n) {
              const int slot = static_cast<int>(rng() % kTerminals);
              const std::string text = PatternText(static_cast<char>('p' + slot), n, 1 + rng() % 250);
              {
                std::lock_guard lock(posted_mutex);
                posted[slot].insert(text);
              }
              EXPECT_EQ(SendToTerm(static_cast<uint16_t>(slot), text.c_str()), static_cast<int32_t>(text.size()));
              ++posts;
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
          });
          threads.emplace_back([&] {  // reads back what the terminals reported
            while (!stop) {
              for (int slot = 0; slot < kTerminals; ++slot) {
                char text[251];
                std::memset(text, 0, sizeof text);
                const int32_t n = ReadFromTerm(static_cast<uint16_t>(slot), text);
                ++reads;
                if (n == 0) continue;
                EXPECT_EQ(n, static_cast<int32_t>(strnlen(text, sizeof text)));
                EXPECT_EQ(reported[slot].count(text), 1u) << "slot " << slot << ": \"" << text << "\"";
              }
            }
          });
          threads.emplace_back([&] {  // status calls
            while (!stop) {
              EXPECT_EQ(NTerm(), kTerminals);
              const int32_t e = CommError();
              EXPECT_TRUE(e == 0 || e == 1);
              ++status_calls;
              std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
          });
          // Priorities, inside and outside the range. Not too often: a terminal
          // put back to slow rotation waits 20 visits for its next poll, and a
          // host that keeps lowering it keeps it from ever being polled.
          threads.emplace_back([&] {
            std::mt19937 rng(2);
            while (!stop) {
              const int32_t position = static_cast<int32_t>(rng() % 40) - 4;
              const int32_t expected = (position >= 1 && position < kTerminals) ? 0 : 1;
              EXPECT_EQ(PrioridadeBaixa(position), expected) << position;
              ++priority_calls;
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          });

          const auto until = Clock::now() + run_for;
          while (Clock::now() < until) PumpMessages(50);
          stop = true;
          for (auto& t : threads) t.join();
          EXPECT_EQ(EndCom(), 0);
          network.stop();

          std::printf("%lu posts, %lu reads, %lu status calls, %lu priority calls\n",
                      (unsigned long)posts.load(), (unsigned long)reads.load(),
                      (unsigned long)status_calls.load(), (unsigned long)priority_calls.load());
          EXPECT_EQ(network.stray_frames(), 0u) << "frames of the host that no terminal could take";
          EXPECT_EQ(ReadFile("excecoes.txt"), "") << "no restart, no fault";
          for (int slot = 0; slot < kTerminals; ++slot) {
            const sim::TerminalStats s = network.stats(static_cast<uint16_t>(kFirstAddress + slot));
            SCOPED_TRACE("slot " + std::to_string(slot));
            std::printf("slot %d: %lu served, %lu texts fetched, %lu reports\n", slot,
                        (unsigned long)s.requests_served, (unsigned long)s.texts_in.size(),
                        (unsigned long)s.texts_out);
            EXPECT_EQ(s.refusals, 0u);
            EXPECT_GT(s.texts_out, 0u);
            EXPECT_GT(s.texts_in.size(), 0u);
            EXPECT_GE(s.served_by_code.count(27) + s.served_by_code.count(28), 1u);
            for (const std::string& text : s.texts_in)
              EXPECT_EQ(posted[slot].count(text), 1u) << "the terminal fetched \"" << text << "\"";
            char text[251] = {};
            EXPECT_GT(ReadFromTerm(static_cast<uint16_t>(slot), text), 0);
            EXPECT_EQ(reported[slot].count(text), 1u);
          }
        });
      },
      static_cast<int>(run_for.count()) + 60));
}

}  // namespace
