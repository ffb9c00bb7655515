// SPDX-License-Identifier: MIT
// A careless host: null pointers, indexes and lengths out of range, calls in
// the wrong state, the same call from several threads at once. Every export
// of libquorvan either refuses with its "nothing done" code or, where it runs
// under the exception guard, reports the fault and ends the process as a
// fault there should; none crashes the host by a signal. Each case in a child.
#include <climits>
#include <regex>
#include <thread>

#include "tests/reliability/child_checks.h"
#include "quorvan.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

// How far the child takes the engine before the body runs. NeverStarted makes no call at all,
// Running has called StartCom and seen a poll, and Stopped has gone through both StartCom and
// EndCom.
enum class State { NeverStarted, Running, Stopped };

// One row of kCases. The body gets the host's end of the line, so it can answer polls or check for
// silence as well as call exports.
struct MisuseCase {
  const char* name;
  State state;
  std::function<void(sim::PtyPair& line)> body;
};
void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class HostMisuse : public ::testing::TestWithParam<MisuseCase> {};

// The child brings the engine to the asked state, runs the body and, for Running only, proves that
// polling, acknowledging and replying still work. A Running body must therefore leave an engine
// that runs, and the closing EndCom must be the one that stops it.
TEST_P(HostMisuse, RefusedWithoutHarm) {
  Sandbox sandbox;
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  testsupport::ConfigFile cfg;
  // Slots 0, 1 and 2 get terminals 5, 6 and 7; the bodies that expect NTerm() to be 3 rely on this
  // count.
  for (int slot = 0; slot < 3; ++slot) cfg.terminal(slot, static_cast<uint16_t>(5 + slot), "TERM.QEO");
  cfg.count(3).port(1, 0x3F8).write("stalvo.cfg");
  const MisuseCase& c = GetParam();
  ExpectChildPassed(testsupport::run_in_child(
      [&] {
        return Checked([&] {
          // Stopped starts too: the state wanted is an engine that has run and ended, which
          // differs from one never started.
          if (c.state != State::NeverStarted) {
            ASSERT_EQ(StartCom(), 0);
            ASSERT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
          }
          if (c.state == State::Stopped) {
            ASSERT_EQ(EndCom(), 0);
          }
          c.body(*line);
          // A failed ASSERT in the body returns from the body only. Without this check the
          // exchange below would run on an engine in an unknown state and bury the first failure
          // under others.
          if (::testing::Test::HasFatalFailure()) return;
          if (c.state == State::Running) {
            // The engine took no harm: it still polls and serves.
            line->drain();
            EXPECT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
            ASSERT_TRUE(line->write(kRequest14From5));
            // The order matters: the acknowledgement of the request comes first, the reply as a
            // frame of its own after it.
            EXPECT_EQ(line->read_frame(1000), kAckTo5);
            EXPECT_EQ(line->read_frame(2000), kReply14To5);
            EXPECT_EQ(EndCom(), 0);
          }
        });
      },
      40));
}

// Valid targets for LePorta, so that in NullLePortaArguments the one null pointer is the only
// thing wrong with each call.
uint16_t g_address;
uint8_t g_command;
uint16_t g_length;
uint8_t g_data[298];

// Each call has a different pointer null. Four waits of 200 ms would still fit the limit (800 of
// 1000 ms), so the bound catches a call that hangs, not one that waits its time out.
void NullLePortaArguments() {
  const auto start = Clock::now();
  EXPECT_EQ(LePorta(nullptr, g_data, &g_command, &g_length, 200), 1);
  EXPECT_EQ(LePorta(&g_address, nullptr, &g_command, &g_length, 200), 1);
  EXPECT_EQ(LePorta(&g_address, g_data, nullptr, &g_length, 200), 1);
  EXPECT_EQ(LePorta(&g_address, g_data, &g_command, nullptr, 200), 1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

void BadEscrevePortaArguments() {
  // One byte more than the limit of 2042, so the length 2043 is refused although the array really
  // holds that much.
  static uint8_t all_dle[2043];
  std::memset(all_dle, 0x10, sizeof all_dle);
  EXPECT_EQ(EscrevePorta(5, nullptr, 14, 5), 1) << "null data with a length";
  EXPECT_EQ(EscrevePorta(5, all_dle, 14, 2043), 1) << "more than 2042 bytes";
  // The length claims 32767 bytes of an array of 2043, so the refusal has to come before the data
  // is read.
  EXPECT_EQ(EscrevePorta(5, all_dle, 14, INT16_MAX), 1);
}

// One null per call, the other arguments being usable. Code 1 is for a bad argument; a name that
// opens no port gives 2 instead.
void BadAbrePortaArguments() {
  const uint16_t list[] = {5};
  EXPECT_EQ(AbrePorta(nullptr, 1, list), 1);
  EXPECT_EQ(AbrePorta("COM1", 1, nullptr), 1);
}

// Both 0 and 3 are refused with three terminals configured; 31 to 33 lie around the 32-terminal
// limit, and the extremes would show an overflow in index arithmetic.
void PositionsOutOfRange() {
  for (int32_t p : {INT_MIN, -1, 0, 3, 31, 32, 33, 64, INT_MAX}) EXPECT_EQ(PrioridadeBaixa(p), 1) << p;
}

// Index 32 is the first past the 32 slots and 65535 the largest the type holds. The 0x5A fill
// makes a stray write to the area's first byte visible.
void SlotsOutOfRange() {
  for (uint16_t index : {uint16_t{32}, uint16_t{33}, uint16_t{1000}, uint16_t{65535}}) {
    EXPECT_EQ(SendToTerm(index, "x"), -1) << index;
    char text[251];
    std::memset(text, 0x5A, sizeof text);
    EXPECT_EQ(ReadFromTerm(index, text), 0) << index;
    EXPECT_EQ(text[0], 0x5A) << "the caller's area is not written";
  }
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores.
const MisuseCase kCases[] = {
    {"LePortaNullsBeforeStart", State::NeverStarted, [](sim::PtyPair&) { NullLePortaArguments(); }},
    {"LePortaNullsWhileRunning", State::Running, [](sim::PtyPair&) { NullLePortaArguments(); }},
    {"EscrevePortaBadDataWhileRunning", State::Running, [](sim::PtyPair&) { BadEscrevePortaArguments(); }},
    {"EscrevePortaBeforeStart", State::NeverStarted,
     [](sim::PtyPair&) {
       BadEscrevePortaArguments();
       // Null data is bad only together with a length. With length 0 the arguments are in order,
       // and the 1 comes from the engine's state.
       EXPECT_EQ(EscrevePorta(5, nullptr, 14, 0), 1) << "no engine to take it";
     }},
    {"AbrePortaNullsBeforeStart", State::NeverStarted,
     [](sim::PtyPair&) {
       BadAbrePortaArguments();
       EXPECT_EQ(NTerm(), 0) << "a refused AbrePorta changes nothing";
       EXPECT_EQ(EndCom(), 1);
     }},
    {"AbrePortaNullsWhileRunning", State::Running, [](sim::PtyPair&) { BadAbrePortaArguments(); }},
    {"ReadFromTermNullAreaWithNothingToCopy", State::Running,
     [](sim::PtyPair&) { EXPECT_EQ(ReadFromTerm(0, nullptr), 0); }},
    {"ReadFromTermNewNullsWithNothingNew", State::Running,
     [](sim::PtyPair&) {
       // Starts at 7 so that the 0 expected afterwards can only have been written by the call.
       uint32_t sequence = 7;
       EXPECT_EQ(quorvan_ReadFromTermNew(0, nullptr, &sequence), 0);
       EXPECT_EQ(sequence, 0u);
       EXPECT_EQ(quorvan_ReadFromTermNew(0, nullptr, nullptr), 0);
     }},
    {"AbrePortaUnknownAndEmptyNames", State::NeverStarted,
     [](sim::PtyPair&) {
       const uint16_t list[] = {5};
       EXPECT_EQ(AbrePorta("", 1, list), 2);
       // The escape ends at the slash, which is no hex digit: the name is COM1, a byte of value 1,
       // then the path. A matching start is not enough to open the port.
       EXPECT_EQ(AbrePorta("COM1\x01/../../etc", 1, list), 2);
       EXPECT_EQ(EndCom(), 1);
     }},
    {"AbrePortaCountAbove32IsCut", State::NeverStarted,
     [](sim::PtyPair& line) {
       // The list runs from 5 to 68 and the first 32 entries, 5 to 36, fit. AbrePorta starts the
       // engine by itself here, which is why polls arrive and EndCom returns 0 without a StartCom.
       uint16_t list[64];
       for (int i = 0; i < 64; ++i) list[i] = static_cast<uint16_t>(5 + i);
       ASSERT_EQ(AbrePorta("COM1", 64, list), 0);
       EXPECT_EQ(NTerm(), 32);
       EXPECT_TRUE(AwaitFrame(line, kPollTo5, 2000));
       EXPECT_EQ(EndCom(), 0);
     }},
    {"PrioridadeBaixaOutOfRangeBeforeStart", State::NeverStarted, [](sim::PtyPair&) { PositionsOutOfRange(); }},
    {"PrioridadeBaixaOutOfRangeWhileRunning", State::Running, [](sim::PtyPair&) { PositionsOutOfRange(); }},
    {"TextSlotsOutOfRange", State::Running, [](sim::PtyPair&) { SlotsOutOfRange(); }},
    {"ControlsAfterEndCom", State::Stopped,
     [](sim::PtyPair& line) {
       // The fixture has already ended the engine, so this is a second EndCom and has nothing to
       // stop. The terminal count of 3 below outlives the stop.
       EXPECT_EQ(EndCom(), 1);
       EXPECT_EQ(Suspende(), 1);
       EXPECT_EQ(Ativa(), 1);
       EXPECT_EQ(CommError(), 0);
       EXPECT_EQ(NTerm(), 3);
       const auto start = Clock::now();
       // The timeout of 5000 is well above the two seconds allowed below, so a call that waited it
       // out would fail the case.
       EXPECT_EQ(LePorta(&g_address, g_data, &g_command, &g_length, 5000), 1);
       EXPECT_EQ(EscrevePorta(5, nullptr, 14, 0), 1);
       EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "no wait on a stopped engine";
       line.drain();
       EXPECT_TRUE(line.read_frame(300).empty()) << "the line stays quiet";
     }},
    {"AtivaWithoutSuspende", State::Running, [](sim::PtyPair&) { EXPECT_EQ(Ativa(), 0); }},
    {"StartComTwice", State::Running,
     [](sim::PtyPair& line) {
       EXPECT_EQ(StartCom(), 0);
       // Still 3, not 6: the second start does not add the configured terminals again.
       EXPECT_EQ(NTerm(), 3);
       // One engine: a poll goes to each terminal in turn, not two at once.
       line.drain();
       EXPECT_TRUE(AwaitFrame(line, kPollTo5, 2000));
     }},
    {"EndComFromTwoThreadsAtOnce", State::Running,
     [](sim::PtyPair& line) {
       // Either thread may win, so the codes are compared as a pair: one 0 for the call that
       // stopped the engine, one 1 for the call that found it stopped. A value left at -1 fails
       // the first check.
       int32_t a = -1, b = -1;
       std::thread one([&] { a = EndCom(); });
       std::thread two([&] { b = EndCom(); });
       one.join();
       two.join();
       EXPECT_EQ(std::min(a, b), 0);
       EXPECT_EQ(std::max(a, b), 1);
       line.drain();
       EXPECT_TRUE(line.read_frame(300).empty());
       // The state is Running, so the fixture still expects polls and a last EndCom that returns
       // 0.
       ASSERT_EQ(StartCom(), 0) << "and the engine starts again";
     }},
    {"SuspendeAndAtivaFromSeveralThreads", State::Running,
     [](sim::PtyPair&) {
       // Calls from the four threads interleave freely, so an Ativa may find nothing suspended;
       // that returns 0 as well. Each thread ends with Ativa, so the last call of all is an Ativa
       // and the fixture finds the engine polling.
       std::vector<std::thread> threads;
       std::atomic<int> failures{0};
       for (int i = 0; i < 4; ++i) {
         threads.emplace_back([&] {
           for (int k = 0; k < 50; ++k) {
             if (Suspende() != 0) ++failures;
             if (Ativa() != 0) ++failures;
           }
         });
       }
       for (auto& t : threads) t.join();
       EXPECT_EQ(failures, 0);
     }},
    {"LePortaAndEscrevePortaFromSeveralThreads", State::Running,
     [](sim::PtyPair& line) {
       // Host threads compete with the service thread for frames and for the
       // transmit buffer while terminal 5 asks for 14 again and again.
       std::atomic<bool> stop{false};
       std::vector<std::thread> threads;
       for (int i = 0; i < 3; ++i) {
         threads.emplace_back([&] {
           uint16_t address, length;
           uint8_t command, data[298];
           while (!stop) {
             // The short timeout lets the loop look at stop often. Only terminal 5's request 14,
             // which has no data, is on the line, so a frame with other values would be torn or
             // mixed with another.
             if (LePorta(&address, data, &command, &length, 20) == 0) {
               EXPECT_EQ(address, 5);
               EXPECT_EQ(command, 14);
               EXPECT_EQ(length, 0);
             }
             // The result is left unchecked, since a send may be refused while the threads compete
             // for the transmit buffer.
             EscrevePorta(6, data, 27, 8);
           }
         });
       }
       const auto until = Clock::now() + std::chrono::seconds(2);
       while (Clock::now() < until) {
         const Bytes f = line.read_frame(50);
         // The simulated terminal speaks only when polled; frames meant for others, such as those
         // to 6, are read and dropped.
         if (f == kPollTo5) line.write(kRequest14From5);
       }
       // Must come before the joins, because the threads loop until they see it.
       stop = true;
       for (auto& t : threads) t.join();
     }},
};

INSTANTIATE_TEST_SUITE_P(Reliability, HostMisuse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The guarded exports report an invalid pointer as a fault of their site and
// end the process with exit code 1, as the original did.
struct FaultCase {
  const char* name;
  std::function<void(sim::PtyPair& line)> call;
  // The export's name as the fault record in excecoes.txt gives it.
  const char* site;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class GuardedFault : public ::testing::TestWithParam<FaultCase> {};

// Answers at once in place of a real message box, so the child does not wait for someone to close
// it.
int32_t QuietBox(const char*, const char*, uint32_t) { return 1; }

// A call that comes back makes the child return 0, and the setup steps leave with 5, 6 or 7, so
// exit code 1 marks the reported fault alone.
TEST_P(GuardedFault, ReportedAndEndsTheProcess) {
  Sandbox sandbox;
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  WriteConfig({{0, 5}});
  const auto r = testsupport::run_in_child([&] {
    SetMessageBoxHandler(QuietBox);
    GetParam().call(*line);
    return 0;
  });
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 1);
  const std::string log = sandbox.read_file("excecoes.txt");
  // The literal is split after \xBA because a hex escape takes in every hex digit that follows,
  // and the 1 would become part of it. Only the head of the record is compared, not the text after
  // it.
  const std::string head = std::string("Excecao n\xBA" "1 em ") + GetParam().site + "\nna QUORVAN.DLL ! - ";
  EXPECT_EQ(log.substr(0, head.size()), head) << log;
}

// Terminal 5 reports "hello" (request 34): bytes 0 to 4 echoed, 5 to 18 unused,
// the text from 19.
const Bytes kReportHelloFrom5 = {
    0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x22, 0x00, 0x19, 'a',  'b',  'c',  'd',  'e',  0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    'h',  'e',  'l',  'l',
    'o',  0x00, 0x10, 0x03, 0x96};

// SendToTerm faults without a started engine. The two reads need a stored text first: on an empty
// slot a null area is never touched and the call returns 0, as the HostMisuse cases show.
INSTANTIATE_TEST_SUITE_P(
    Reliability, GuardedFault,
    ::testing::Values(FaultCase{"SendToTermNullText", [](sim::PtyPair&) { SendToTerm(0, nullptr); }, "SendToTerm"},
                      FaultCase{"ReadFromTermNullArea",
                                [](sim::PtyPair& line) {
                                  // Only a slot with a text writes the area.
                                  if (StartCom() != 0 || !AwaitFrame(line, kPollTo5, 2000)) _exit(5);
                                  if (!line.write(kReportHelloFrom5) || line.read_frame(1000) != kAckTo5) _exit(6);
                                  line.read_frame(2000);  // the reply: the text is stored
                                  char text[251];
                                  // Getting the 5 characters of "hello" proves that the slot is
                                  // filled, so the null call after it really reaches the copy.
                                  if (ReadFromTerm(0, text) != 5) _exit(7);
                                  ReadFromTerm(0, nullptr);
                                },
                                "ReadFromTerm"},
                      FaultCase{"ReadFromTermNewNullAreaWithANewText",
                                [](sim::PtyPair& line) {
                                  if (StartCom() != 0 || !AwaitFrame(line, kPollTo5, 2000)) _exit(5);
                                  if (!line.write(kReportHelloFrom5) || line.read_frame(1000) != kAckTo5) _exit(6);
                                  line.read_frame(2000);  // the reply: the text is stored
                                  // 0 is the number an empty slot reports, so the stored text
                                  // counts as new and the call goes on to write the null area.
                                  uint32_t sequence = 0;
                                  quorvan_ReadFromTermNew(0, nullptr, &sequence);
                                },
                                "ReadFromTermNew"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
