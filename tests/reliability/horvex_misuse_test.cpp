// SPDX-License-Identifier: MIT
// A careless host of libhorvex: null pointers, a port name shorter than the
// five bytes the call may write, a table too big for a frame, calls without
// an open port or twice. Each refusal comes back as a code, the network
// engine on COM1 runs on untouched, and nothing is written outside the
// caller's buffers. Each case in a child.
#include <sys/mman.h>

#include "tests/reliability/child_checks.h"
#include "horvex.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

// A name at the very end of a readable page, with an unmapped page after it:
// a write past the string's end faults.
class NameAtPageEnd {
 public:
  explicit NameAtPageEnd(const char* text) {
    const long page = ::sysconf(_SC_PAGESIZE);
    base_ = static_cast<char*>(
        ::mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(base_ + page, static_cast<size_t>(page), PROT_NONE);
    const size_t n = std::strlen(text) + 1;
    name_ = base_ + page - n;
    std::memcpy(name_, text, n);
  }
  char* get() { return name_; }

 private:
  char* base_ = nullptr;
  char* name_ = nullptr;
};

struct HorvexCase {
  const char* name;
  std::function<void()> body;
};
void PrintTo(const HorvexCase& c, std::ostream* os) { *os << c.name; }

class HorvexMisuse : public ::testing::TestWithParam<HorvexCase> {};

TEST_P(HorvexMisuse, RefusedAndTheEngineRunsOn) {
  Sandbox sandbox;
  auto network = sim::PtyPair::create();
  ASSERT_TRUE(network);
  Sandbox::map_port(1, network->slave_path());
  WriteConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          // FechaPorta on a closed port only starts the network engine.
          ASSERT_EQ(FechaPorta(), 0u);
          ASSERT_TRUE(AwaitFrame(*network, kPollTo5, 2000));
          GetParam().body();
          // Whatever the call did to the engine, it is running again after it.
          network->drain();
          EXPECT_TRUE(AwaitFrame(*network, kPollTo5, 3000)) << "the network engine is not running";
        });
      },
      40));
}

const HorvexCase kCases[] = {
    {"NullPortName", [] { EXPECT_EQ(AbrePorta(nullptr), uint32_t{HORVEX_BAD_ARGUMENT}); }},
    {"ShortPortNamesAreNotWrittenPast",
     [] {
       for (const char* text : {"", "c", "co", "com"}) {
         NameAtPageEnd name(text);
         EXPECT_EQ(AbrePorta(name.get()), 2u) << "\"" << text << "\" names no device";
       }
       NameAtPageEnd com("com");
       AbrePorta(com.get());
       EXPECT_STREQ(com.get(), "COM");
     }},
    {"NullTextForRecebeDados",
     [] {
       EXPECT_EQ(RecebeDados(1, 10, nullptr), HORVEX_BAD_ARGUMENT);
       EXPECT_EQ(RecebeDados(1, 3, nullptr), HORVEX_BAD_ARGUMENT);
     }},
    {"NullTableWithBytes", [] { EXPECT_EQ(TransmiteTabela(1, 5, nullptr), HORVEX_BAD_ARGUMENT); }},
    {"TableTooBigForAFrame",
     [] {
       static char table[65535];
       std::memset(table, 'A', sizeof table);
       EXPECT_EQ(TransmiteTabela(1, 65535, table), HORVEX_TABLE_TOO_BIG);
     }},
    {"NoPortSelectedYet",
     [] {
       EXPECT_EQ(TransmiteComando(1, 20), HORVEX_PORT_NOT_OPEN);
       char text[2751];
       std::memset(text, 0x5A, sizeof text);
       EXPECT_EQ(RecebeDados(1, 10, text), HORVEX_PORT_NOT_OPEN);
       EXPECT_EQ(text[0], 0x5A) << "the caller's area is untouched";
       EXPECT_EQ(TransmiteTabela(1, 0, nullptr), 1);
       EXPECT_EQ(TestaSerial(), 16);
     }},
    {"CloseTwice",
     [] {
       EXPECT_EQ(FechaPorta(), 0u);
       EXPECT_EQ(FechaPorta(), 0u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Reliability, HorvexMisuse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
