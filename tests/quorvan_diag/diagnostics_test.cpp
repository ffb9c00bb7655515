// SPDX-License-Identifier: MIT
// The trouble records in "excecoes.txt", the guard and the warning boxes.
//
// The log lock is per process and, once StartCom's share of it is taken, stays
// so; every case that takes it (EnsureLogLock) or ends the process therefore
// runs in a child, and the test process itself never takes it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/local_time.h"
#include "platform/os/message_box.h"
#include "quorvan/diagnostics.h"
#include "quorvan/engine_block.h"
#include "tests/support/blackbox.h"

namespace {

using testsupport::ChildResult;
using testsupport::Sandbox;
using Clock = std::chrono::steady_clock;

// Tue Mar 02 09:15:00 2004
void FixClock() {
  // A fixed time makes the end of a record, " - Tue Mar 02 09:15:00 2004" with CR LF, the same 29
  // bytes in these comparisons. The weekday is supplied along with the date; 2 comes out as "Tue".
  platform::set_clock_source([] {
    platform::LocalTime t;
    t.year = 2004; t.month = 3; t.day = 2; t.hour = 9; t.minute = 15; t.second = 0; t.weekday = 2;
    return t;
  });
}

// In a child the box handler leaves what it was shown in "box.txt".
int32_t RecordingBox(const char* text, const char* caption, uint32_t style) {
  // The stream is local, so it is flushed and closed on return, before LogException ends the
  // process. Append mode and the closing '#' would show a second box as a second entry.
  std::ofstream out("box.txt", std::ios::binary | std::ios::app);
  out << text << '|' << (caption ? caption : "(null)") << '|' << style << '#';
  return platform::IDOK;
}

struct Timed {
  ChildResult child;
  Clock::duration elapsed;
};

// The clock and the box handler are set inside the child and end with it. The body's result
// becomes the exit code. The time measured includes making and collecting the child, so upper
// limits on it need some room.
Timed InChild(const std::function<int()>& body) {
  const auto start = Clock::now();
  ChildResult child = testsupport::run_in_child([&] {
    FixClock();
    platform::set_message_box_handler(RecordingBox);
    return body();
  });
  return {child, Clock::now() - start};
}

// --- exception numbers -----------------------------------------------------

TEST(ExceptionNumber, MapsTheKnownCodesAndKeepsOthers) {
  // The first fifteen codes map to 1 to 15 and the last five come back unchanged, written here in
  // decimal: 0xC00000FD is 3221225725. The 16 shows that a number just past the mapped results
  // also passes through.
  const std::pair<uint32_t, uint32_t> table[] = {
      {0xC0000005u, 1},  {0x80000002u, 2},  {0x80000004u, 3},  {0xC000008Cu, 4},
      {0xC000008Du, 5},  {0xC000008Eu, 6},  {0xC000008Fu, 7},  {0xC0000090u, 8},
      {0xC0000091u, 9},  {0xC0000092u, 10}, {0xC0000093u, 11}, {0xC0000094u, 12},
      {0xC0000095u, 13}, {0xC0000096u, 14}, {0xC0000025u, 15}, {0xC00000FDu, 3221225725u},
      {0xE06D7363u, 3765269347u}, {0x80000003u, 2147483651u}, {0u, 0u}, {16u, 16u}};
  for (const auto& [code, number] : table)
    EXPECT_EQ(quorvan::ExceptionNumber(code), number) << std::hex << code;
}

// --- exception records -----------------------------------------------------

struct ExceptionCase {
  const char* name;
  uint32_t code;
  std::string site;
  std::string message;  // as boxed and as recorded
};

class ExceptionRecords : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(ExceptionRecords, BoxThenRecordThenExitOne) {
  const ExceptionCase& c = GetParam();
  Sandbox box;
  // The body has no return statement, since LogException ends the process itself. The stated
  // result type is what lets such a lambda pass as std::function<int()>.
  const Timed t = InChild([&]() -> int { quorvan::LogException(c.code, c.site.c_str()); });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 1);
  EXPECT_EQ(box.read_file("excecoes.txt"), c.message + " - Tue Mar 02 09:15:00 2004\r\n");
  EXPECT_EQ(box.read_file("box.txt"), c.message + "|Quorvan.dll|16#");
  // Before any StartCom there is no lock to wait for.
  EXPECT_LT(t.elapsed, std::chrono::milliseconds(900));
}

// The literals are split after \xBA because a hex escape takes as many hex digits as follow:
// "\xBA1" would be read as one character that is too large. In the cut case 15 + 138 + 17
// characters of message and 29 of time and line end make 199.
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, ExceptionRecords,
    ::testing::Values(
        ExceptionCase{"AccessViolation", 0xC0000005u, "X", "Excecao n\xBA" "1 em X\nna QUORVAN.DLL !"},
        ExceptionCase{"StackOverflowKeepsItsCode", 0xC00000FDu, "IOThread em PutLF",
                      "Excecao n\xBA" "3221225725 em IOThread em PutLF\nna QUORVAN.DLL !"},
        ExceptionCase{"EmptySite", 0xC0000094u, "", "Excecao n\xBA" "12 em \nna QUORVAN.DLL !"},
        // 200-byte record: the site is cut to 138 characters so that the
        // message end, the time and CR LF still fit (199 bytes in all).
        ExceptionCase{"LongSiteIsCut", 0xC0000005u, std::string(300, 'S'),
                      "Excecao n\xBA" "1 em " + std::string(138, 'S') + "\nna QUORVAN.DLL !"}),
    [](const ::testing::TestParamInfo<ExceptionCase>& info) { return std::string(info.param.name); });

TEST(Diagnostics, ExceptionRecordIsAppended) {
  Sandbox box;
  { std::ofstream("excecoes.txt", std::ios::binary) << "older\r\n"; }
  const Timed t = InChild([]() -> int { quorvan::LogException(0xC0000005u, "EndComm"); });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 1);
  EXPECT_EQ(box.read_file("excecoes.txt"),
            "older\r\nExcecao n\xBA" "1 em EndComm\nna QUORVAN.DLL ! - Tue Mar 02 09:15:00 2004\r\n");
}

TEST(Diagnostics, ExceptionWaitsOneSecondForAHeldLockThenWrites) {
  Sandbox box;
  const Timed t = InChild([]() -> int {
    quorvan::EnsureLogLock();
    // Taking the lock in the same thread is enough to block LogException: it is not a lock that
    // its holder can enter twice, as the full second measured below shows.
    if (quorvan::LogLock()->wait(0) != platform::WaitResult::Signalled) return 30;
    quorvan::LogException(0xC0000005u, "Suspende");
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 1);
  EXPECT_GE(t.elapsed, std::chrono::milliseconds(1000));
  EXPECT_LT(t.elapsed, std::chrono::milliseconds(3000));
  EXPECT_EQ(box.read_file("excecoes.txt"),
            "Excecao n\xBA" "1 em Suspende\nna QUORVAN.DLL ! - Tue Mar 02 09:15:00 2004\r\n");
}

TEST(Diagnostics, ExceptionWithAnUnopenableLogStillEndsTheProcess) {
  Sandbox box;
  // A directory under the log's name cannot be opened for writing, not even by root, whom file
  // permissions would not stop.
  std::filesystem::create_directory(box.dir() / "excecoes.txt");
  const Timed t = InChild([]() -> int { quorvan::LogException(0xC0000005u, "NTerm"); });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 1);
  EXPECT_TRUE(std::filesystem::is_directory(box.dir() / "excecoes.txt"));
  EXPECT_EQ(box.read_file("box.txt"), "Excecao n\xBA" "1 em NTerm\nna QUORVAN.DLL !|Quorvan.dll|16#");
}

// --- the guard -------------------------------------------------------------

TEST(Diagnostics, GuardReportsAFaultWithTheSiteTextOfThatMoment) {
  Sandbox box;
  const Timed t = InChild([]() -> int {
    std::string stage = "inicio";
    // The site is passed as a function and called when a fault has happened. The body has changed
    // the stage by then, so the record says "fase 3" and not "inicio".
    quorvan::GuardFaults([&] { return "Laco Thread em " + stage; },
                     [&] {
                       stage = "fase 3";
                       // The int is volatile so that the store cannot be dropped as one without
                       // effect. It raises an access violation, number 1. The file written after
                       // it must not appear, and exit code 40 would mean that the guard came back.
                       volatile int* nowhere = nullptr;
                       *nowhere = 1;
                       std::ofstream("after-fault.txt") << "ran";
                     });
    return 40;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(box.dir() / "after-fault.txt"));
  EXPECT_EQ(box.read_file("excecoes.txt"),
            "Excecao n\xBA" "1 em Laco Thread em fase 3\nna QUORVAN.DLL ! - Tue Mar 02 09:15:00 2004\r\n");
}

TEST(Diagnostics, GuardReportsAnEscapingCppException) {
  Sandbox box;
  const Timed t = InChild([]() -> int {
    // An escaping C++ exception is logged under 0xE06D7363, which ExceptionNumber leaves as it is:
    // 3765269347.
    quorvan::GuardFaults([] { return std::string("ReadFromTerm"); },
                     [] { throw std::runtime_error("lost"); });
    return 40;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 1);
  EXPECT_EQ(box.read_file("excecoes.txt"),
            "Excecao n\xBA" "3765269347 em ReadFromTerm\nna QUORVAN.DLL ! - Tue Mar 02 09:15:00 2004\r\n");
}

TEST(Diagnostics, GuardWithoutFaultRunsTheBodyAndLogsNothing) {
  Sandbox box;
  // Nothing here takes the lock or ends the process, so no child is needed and the body can count
  // in plain variables. The site text must not be asked for without a fault.
  int ran = 0, site_asked = 0;
  quorvan::GuardFaults([&] { ++site_asked; return std::string("CommError"); }, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(site_asked, 0);
  EXPECT_FALSE(std::filesystem::exists(box.dir() / "excecoes.txt"));
}

// --- event records ---------------------------------------------------------

TEST(Diagnostics, EventRecordKeepsInnerLineFeedsAndGivesTheLockBack) {
  Sandbox box;
  const Timed t = InChild([] {
    quorvan::EnsureLogLock();
    quorvan::Block().IOThreadStage.set("lendo");
    // A result of 0 means that the lock was taken. The text's own line feeds stay and the time
    // follows the last of them, so CR LF stands at the end of the whole record alone.
    if (quorvan::LogEvent("atual: 7\nantigo: 7\n") != 0) return 50;
    if (!quorvan::LogLock()->is_set()) return 51;
    // LogEvent goes through PutLF, which overwrites the stage text; the "lendo" set before makes
    // that visible.
    if (quorvan::Block().IOThreadStage.get() != "em PutLF") return 52;
    if (quorvan::LogEvent("WAIT_FAILED esperando finalizacao da IOThread") != 0) return 53;
    return 0;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 0) << "50/53: lock not taken, 51: lock kept, 52: stage text";
  EXPECT_EQ(box.read_file("excecoes.txt"),
            "atual: 7\nantigo: 7\n - Tue Mar 02 09:15:00 2004\r\n"
            "WAIT_FAILED esperando finalizacao da IOThread - Tue Mar 02 09:15:00 2004\r\n");
}

TEST(Diagnostics, EventBeforeStartComSaysTheWaitFailed) {
  Sandbox box;
  const Timed t = InChild([] {
    const int32_t rc = quorvan::LogEvent("atual: 7\nantigo: 7\n");
    // EBADF tells that there was no lock to wait for. The event is written all the same, marked
    // with "Espera falhou: ", and without a delay.
    return rc == EBADF ? 0 : 60;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 0);
  EXPECT_LT(t.elapsed, std::chrono::milliseconds(1000));
  EXPECT_EQ(box.read_file("excecoes.txt"),
            "Espera falhou: atual: 7\nantigo: 7\n - Tue Mar 02 09:15:00 2004\r\n");
}

// 37-byte records and a limit of 80: two to a file, the third starts a new one.
TEST(Diagnostics, EventRecordsMoveToTheOlderLogPastTheLimit) {
  Sandbox box;
  const Timed t = InChild([] {
    // Two records make 74 bytes and a third would make 111, past the limit. Set in the child, the
    // variable does not reach the other cases.
    setenv("QUORVAN_LOG_LIMIT", "80", 1);
    quorvan::EnsureLogLock();
    for (const char* text : {"evento 1", "evento 2", "evento 3"})
      if (quorvan::LogEvent(text) != 0) return 60;
    return 0;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 0);
  EXPECT_EQ(box.read_file("excecoes.txt.1"),
            "evento 1 - Tue Mar 02 09:15:00 2004\r\n"
            "evento 2 - Tue Mar 02 09:15:00 2004\r\n");
  EXPECT_EQ(box.read_file("excecoes.txt"), "evento 3 - Tue Mar 02 09:15:00 2004\r\n");
}

// The one behaviour here that is a long wait: 15 s for a lock that is held.
TEST(Diagnostics, EventWithTheLockHeldWritesAfterFifteenSecondsWithTimeOut) {
  Sandbox box;
  const Timed t = InChild([] {
    quorvan::EnsureLogLock();
    if (quorvan::LogLock()->wait(0) != platform::WaitResult::Signalled) return 70;
    // The wait runs out and ETIMEDOUT comes back, but the text is still written, with "TimeOut: "
    // in front. A holder that keeps the lock for longer than 15 s can therefore no longer count on
    // being alone in the log.
    if (quorvan::LogEvent("EndComm") != ETIMEDOUT) return 71;
    // Set again afterwards although it was not taken.
    return quorvan::LogLock()->is_set() ? 0 : 72;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 0);
  EXPECT_GE(t.elapsed, std::chrono::milliseconds(15000));
  EXPECT_LT(t.elapsed, std::chrono::milliseconds(17000));
  EXPECT_EQ(box.read_file("excecoes.txt"), "TimeOut: EndComm - Tue Mar 02 09:15:00 2004\r\n");
}

TEST(Diagnostics, EventWhoseLockIsAbandonedSaysSo) {
  Sandbox box;
  const Timed t = InChild([] {
    quorvan::EnsureLogLock();
    if (quorvan::LogLock()->wait(0) != platform::WaitResult::Signalled) return 80;
    int32_t rc = -1;
    std::thread logger([&] { rc = quorvan::LogEvent("SendToTerm"); });
    // The pause lets the thread reach its wait before the lock is closed under it, which ends the
    // wait as abandoned. After join, rc can be read without a race.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(quorvan::LogLock()->close());
    logger.join();
    return rc == EOWNERDEAD ? 0 : 81;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 0);
  EXPECT_EQ(box.read_file("excecoes.txt"), "Espera abandonada: SendToTerm - Tue Mar 02 09:15:00 2004\r\n");
}

// 250-byte records: with or without a prefix, the text is cut so that the
// record keeps its time and CR LF (249 bytes in all).
TEST(Diagnostics, LongEventTextIsCut) {
  Sandbox box;
  const std::string text(400, 'A');
  const Timed t = InChild([&] {
    // The first call has no lock yet, and its prefix of 15 characters takes room from the text: 15
    // + 205 + 29 is 249 bytes. The second has no prefix and keeps 220 + 29.
    quorvan::LogEvent(text.c_str());  // before StartCom: prefixed
    quorvan::EnsureLogLock();
    return quorvan::LogEvent(text.c_str()) == 0 ? 0 : 90;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 0);
  EXPECT_EQ(box.read_file("excecoes.txt"),
            "Espera falhou: " + std::string(205, 'A') + " - Tue Mar 02 09:15:00 2004\r\n" +
                std::string(220, 'A') + " - Tue Mar 02 09:15:00 2004\r\n");
}

TEST(Diagnostics, EventWithAnUnopenableLogWritesNothingAndReturns) {
  Sandbox box;
  std::filesystem::create_directory(box.dir() / "excecoes.txt");
  const Timed t = InChild([] {
    quorvan::EnsureLogLock();
    // The result speaks of the lock and not of the writing: it is 0 although no record could be
    // written. The lock must be given back on this path too, or the next event would wait its 15
    // s.
    if (quorvan::LogEvent("EndComm") != 0) return 100;
    return quorvan::LogLock()->is_set() ? 0 : 101;
  });
  ASSERT_TRUE(t.child.exited);
  EXPECT_EQ(t.child.exit_code, 0);
  EXPECT_LT(t.elapsed, std::chrono::milliseconds(1000));
  EXPECT_TRUE(std::filesystem::is_directory(box.dir() / "excecoes.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(box.dir() / "excecoes.txt"));
}

// --- PutLF -----------------------------------------------------------------

struct PutLFCase {
  const char* name;
  std::string buffer;  // whole buffer, zeros included
  std::string after;
};

class PutLFCases : public ::testing::TestWithParam<PutLFCase> {};

TEST_P(PutLFCases, EndsTheRecordOnlyWhereItMay) {
  const PutLFCase& c = GetParam();
  Sandbox box;
  // A value other than the expected one, so that the last check proves that PutLF itself sets it.
  quorvan::Block().IOThreadStage.set("polling");
  std::string buffer = c.buffer + "#";  // a guard byte outside the capacity
  quorvan::PutLF(buffer.data(), c.buffer.size());
  EXPECT_EQ(buffer, c.after + "#");
  EXPECT_EQ(quorvan::Block().IOThreadStage.get(), "em PutLF");
}

using namespace std::string_literals;
// The s suffix keeps the zeros at which a plain literal would end. CR LF needs one byte more than
// LF, and a zero must still follow: "abc\n" in 6 bytes becomes "abc\r\n" with one zero left, while
// in 5 bytes it stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, PutLFCases,
    ::testing::Values(
        PutLFCase{"FinalLineFeedWithSpareByte", "abc\n\0\0"s, "abc\r\n\0"s},
        PutLFCase{"InnerLineFeedsStay", "a\nb\n\0\0\0"s, "a\nb\r\n\0\0"s},
        PutLFCase{"NoFinalLineFeed", "abc\0\0"s, "abc\0\0"s},
        PutLFCase{"NoRoomForTheSpareByte", "abc\n\0"s, "abc\n\0"s},
        PutLFCase{"NoZeroInsideTheBuffer", "abc\n"s, "abc\n"s},
        PutLFCase{"EmptyText", "\0\0"s, "\0\0"s}),
    [](const ::testing::TestParamInfo<PutLFCase>& info) { return std::string(info.param.name); });

// --- warning boxes ---------------------------------------------------------

struct BoxGate {
  // The mutex guards the fields below. One condition variable serves both directions, open from
  // the test to the box and shown from the box to the test, hence the predicates on the waits.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  bool shown = false;
  std::string text, caption;
  uint32_t style = 0;
};
// Global because the handler receives no argument through which a gate could be passed.
BoxGate g_gate;

// Reads the text only after the test has let it in, so that a box that kept
// the caller's pointer would show the changed text.
int32_t GatedBox(const char* text, const char* caption, uint32_t style) {
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  g_gate.cv.wait_for(lock, std::chrono::seconds(5), [] { return g_gate.open; });
  g_gate.text = text;
  g_gate.caption = caption ? caption : "(null)";
  g_gate.style = style;
  g_gate.shown = true;
  g_gate.cv.notify_all();
  return platform::IDOK;
}

TEST(Diagnostics, ShowMessageReturnsAtOnceAndShowsTheTextOfTheCall) {
  Sandbox box;
  platform::set_message_box_handler(GatedBox);
  char text[] = "Mensagem para o terminal 3 nao entregue";

  const auto start = Clock::now();
  ASSERT_EQ(quorvan::ShowMessage(text), 0);
  // The gate is still closed, so a call that waited for the box would take the 5 s of GatedBox.
  // The text is then changed to show whether the box works on a copy.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  std::strcpy(text, "mudado");

  std::unique_lock<std::mutex> lock(g_gate.mutex);
  EXPECT_FALSE(g_gate.shown);  // the box is still held at the gate
  g_gate.open = true;
  g_gate.cv.notify_all();
  // The wait releases the mutex, without which GatedBox could not get in to record its values.
  ASSERT_TRUE(g_gate.cv.wait_for(lock, std::chrono::seconds(5), [] { return g_gate.shown; }));
  EXPECT_EQ(g_gate.text, "Mensagem para o terminal 3 nao entregue");
  EXPECT_EQ(g_gate.caption, "Quorvan.dll");
  EXPECT_EQ(g_gate.style, 0x1030u);  // exclamation, OK, system-modal
  lock.unlock();
  platform::set_message_box_handler(nullptr);
}

}  // namespace
