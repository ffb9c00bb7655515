// SPDX-License-Identifier: MIT
// The engine's units in this process, on a scripted line ("testline://"):
// line-error records, the transmit step's time-out, frames the host queues,
// the watchdog's counter, retries and timers, and a long download.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/os/local_time.h"
#include "platform/os/message_box.h"
#include "platform/os/message_queue.h"
#include "quorvan/diagnostics.h"
#include "quorvan/engine.h"
#include "quorvan/engine_block.h"
#include "quorvan/host_interface.h"
#include "quorvan/link_thread.h"
#include "quorvan/main_loop.h"
#include "tests/support/blackbox.h"
#include "tests/support/child_checks.h"
#include "tests/support/configs.h"
#include "tests/support/golden_frames.h"
#include "tests/quorvan_engine/test_line.h"

namespace {

using enginetest::Bytes;
using enginetest::Clock;
using enginetest::TestLine;
using enginetest::TestLines;
using golden::kAckTo5;
using golden::kEndOfDownloadTo5;
using golden::kNothingFrom5;
using golden::kPollTo5;
using golden::kRequest14From5;
using golden::kRequest2From5;
using testsupport::ConfigFile;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::WriteTerminalConfig;


// Tue Mar 02 09:15:00 2004
platform::LocalTime FixedTime() {
  // With FixedTime as clock source the records carry a known time stamp and can be compared byte
  // for byte.
  platform::LocalTime t;
  t.year = 2004;
  t.month = 3;
  t.day = 2;
  t.hour = 9;
  t.minute = 15;
  t.second = 0;
  // Weekdays count from Sunday as 0, so 2 is the "Tue" of the expected records. It is set by hand
  // here: a changed date needs its weekday changed with it.
  t.weekday = 2;
  return t;
}

// The length test comes first and guards the indexes after it. Bytes 2 and 3 are the address, high
// byte first, and byte 6 is the command, so an ACK to terminal 5, with 0x08 there, does not match.
bool IsPollTo5(const Bytes& f) { return f.size() == 12 && f[6] == 0x01 && f[2] == 0x00 && f[3] == 0x05; }

// The cast drops the fraction: 4950.9 ms counts as 4950. The result is negative when b lies before
// a.
int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Fixture that puts a scripted line behind COM1 and runs the engine in the test's own process. A
// test either starts the whole engine with StartCom, or takes StartWithoutServiceThread and reads
// the frames itself. TestLines is one shared instance, so whatever a test sets there has to be
// taken back in TearDown.
class EngineInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLines::instance().install();
    // The URL is built from the sandbox's shared-memory name without its first character. The
    // tests find their line again by this URL, through last(), opened() and attempts().
    url_ = "testline://" + sandbox_.shm_name().substr(1);
    Sandbox::map_port(1, url_);
  }
  void TearDown() override {
    // The engine stops first, while the responder and the clock its threads may use are still in
    // place. The result is ignored because a test may have ended the engine already, and EndCom
    // then returns 1.
    quorvan::EndCom();
    TestLines::instance().set_default_responder(nullptr);
    TestLines::instance().set_prepare(nullptr);
    platform::set_clock_source(nullptr);
  }

  // An engine opened by AbrePorta alone (EngineRunning stays 0) whose service
  // thread has been told to quit: the test is then the only reader of frames.
  // The far end answers only once the service thread is gone.
  std::shared_ptr<TestLine> StartWithoutServiceThread(TestLine::Responder responder = nullptr) {
    const uint16_t list[] = {5};
    EXPECT_EQ(quorvan::AbrePorta("COM1", 1, list), 0);
    auto engine = quorvan::CurrentEngine();
    EXPECT_TRUE(engine);
    if (!engine) return nullptr;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    // The post can fail for as long as the new thread is not ready for messages, so it is repeated
    // every 5 ms for up to 3 seconds. The join below fails the test if the message did not get
    // through.
    while (!quorvan::PostQuitToLacoThread() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::shared_ptr<platform::Thread> laco;
    {
      // The lock covers just the copy of the pointer. Joining outside it leaves threads_mutex free
      // for the thread that is about to end.
      std::lock_guard lock(engine->threads_mutex);
      laco = engine->service_thread;
    }
    EXPECT_TRUE(laco);
    if (laco) {
      EXPECT_EQ(laco->join(3000), platform::WaitResult::Signalled);
    }
    EXPECT_EQ(quorvan::Block().EngineRunning.load(), 0);
    EXPECT_TRUE(quorvan::CurrentEngine()) << "a quit without a running engine must leave the engine alone";
    auto line = TestLines::instance().last(url_);
    // Polls may have gone out before this point without an answer. They do not use up
    // AnswerFirstPoll, whose flag is touched only when the responder runs, so the "first" poll is
    // the first one after this call.
    if (line && responder) line->set_responder(std::move(responder));
    return line;
  }

  Sandbox sandbox_;
  std::string url_;
};

// Answers the first poll to terminal 5 with `answer`, nothing after.
TestLine::Responder AnswerFirstPoll(Bytes answer, uint32_t error_on_first = 0) {
  // The flag is shared because std::function copies its target: the copies then agree on whether
  // the answer has been sent. In the test below, exchange runs only after IsPollTo5 has matched,
  // so other frames leave the flag alone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [=](TestLine& line, const Bytes& written) {
    if (IsPollTo5(written) && !done->exchange(true)) line.send(answer, error_on_first);
  };
}

// --- line errors -----------------------------------------------------------

struct ErrorCase {
  const char* name;
  // Error bits that the line reports together with the terminal's answer.
  uint32_t mask;
  // The complete expected content of CommErrors.txt, not an excerpt.
  const char* record;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class LineErrorRecord : public EngineInProcess, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LineErrorRecord, IsWrittenByteForByteAndReported) {
  platform::set_clock_source(FixedTime);
  WriteTerminalConfig({{0, 5}});
  // The terminal answers only once the settings of the open have been
  // looked at: on a slow machine the first exchange could otherwise be over
  // before StartCom has returned.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  // The one-shot answer sits behind the gate: polls written while the gate is closed do not reach
  // it and cannot spend it.
  TestLine::Responder answer = AnswerFirstPoll(kNothingFrom5, GetParam().mask);
  TestLines::instance().set_default_responder([gate, answer](TestLine& l, const Bytes& written) {
    if (gate->load()) answer(l, written);
  });
  ASSERT_EQ(quorvan::StartCom(), 0);
  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  // The open itself applied the settings once. The line error must bring the count to 2 further
  // down, which shows that they were applied again.
  EXPECT_EQ(line->settings_applied(), 1);
  gate->store(true);
  // Polls from here on come at or after the answered one.
  const size_t before = line->writes().size();

  // The search starts at index `before`, so polls that went out unanswered ahead of the gate are
  // passed over.
  const int answered = line->await_write(before, IsPollTo5, 2000);
  ASSERT_GE(answered, 0);
  // Terminal 5 answered and is now polled on every visit; the next poll comes
  // after the settings were applied again.
  ASSERT_GE(line->await_write(answered + 1, IsPollTo5, 2000), 0);
  EXPECT_EQ(line->settings_applied(), 2);
  // What was applied again must be the settings saved at the open, and the pending mark must be
  // gone once that is done.
  EXPECT_EQ(line->settings(), quorvan::CurrentEngine()->SavedDcb);
  EXPECT_EQ(quorvan::Block().DcbReloadPending.load(), 0);

  EXPECT_EQ(ReadFile("CommErrors.txt"), GetParam().record);
  // Reading the error flag clears it: the first call reports the error and the second finds
  // nothing.
  EXPECT_EQ(quorvan::CommError(), 1);
  EXPECT_EQ(quorvan::CommError(), 0);
}

// "Codigo" is the mask in decimal: 0x41B is 1024 + 16 + 8 + 2 + 1 = 1051. The names follow a fixed
// order that is not the order of the bits, since CE_OVERRUN (2) comes before CE_FRAME (8) and
// CE_RXOVER (1) after both. A bit without a name, such as 0x04, shows in the number alone.
INSTANTIATE_TEST_SUITE_P(
    Engine, LineErrorRecord,
    ::testing::Values(
        ErrorCase{"Break", 0x10, "Terminal: 00005 - Tue Mar 02 09:15:00 2004\r\nCodigo: 16\r\nCE_BREAK\r\n"},
        ErrorCase{"AllFiveInOrder", 0x41B,
                  "Terminal: 00005 - Tue Mar 02 09:15:00 2004\r\nCodigo: 1051\r\n"
                  "CE_BREAK\r\nCE_OVERRUN\r\nCE_FRAME\r\nCE_RXOVER\r\nCE_IOE\r\n"},
        ErrorCase{"OverrunAndFrame", 0x0A,
                  "Terminal: 00005 - Tue Mar 02 09:15:00 2004\r\nCodigo: 10\r\nCE_OVERRUN\r\nCE_FRAME\r\n"},
        ErrorCase{"ParityHasNoLine", 0x04, "Terminal: 00005 - Tue Mar 02 09:15:00 2004\r\nCodigo: 4\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- transmit steps and the host's frames ------------------------------------

TEST_F(EngineInProcess, TransmitStepGivesUpAfter5SecondsAndFreesTheBuffer) {
  auto line = StartWithoutServiceThread(AnswerFirstPoll(kRequest14From5));
  ASSERT_TRUE(line);
  auto engine = quorvan::CurrentEngine();
  // The same call must return 3 once the step has given up, so any other value here proves that
  // the later check sees a change.
  ASSERT_NE(engine->exchange.reply_buffer_command(), 3);
  const int ack = line->await_write(0, [](const Bytes& f) { return f == kAckTo5; }, 3000);
  ASSERT_GE(ack, 0);
  const Clock::time_point acked = line->writes()[ack].when;
  // While the link thread waits, the answer lies in RxBuffer for a reader.
  quorvan::Reader host = quorvan::HostReader({});
  uint16_t address = 0, length = 0;
  uint8_t command = 0, data[298];
  // A time-out of 0 is enough: the ACK has been seen on the line, and the answer must already be
  // waiting.
  EXPECT_EQ(quorvan::LePorta(host, &address, data, &command, &length, 0), 0);
  EXPECT_EQ(address, 5);
  EXPECT_EQ(command, 0x0E);
  EXPECT_EQ(length, 0);

  // The step gives up when the next poll goes out.
  const int next_poll = line->await_write(ack + 1, IsPollTo5, 7000);
  ASSERT_GE(next_poll, 0);
  const int64_t waited = MsBetween(acked, line->writes()[next_poll].when);
  // The time runs from the ACK to the next poll, both as stamped by the line. The lower bound
  // leaves 50 ms for the gap between the ACK's stamp and the start of the wait; the upper one has
  // to cover the step from giving up to the next poll as well.
  EXPECT_GE(waited, 4950);
  EXPECT_LE(waited, 5600);
  EXPECT_EQ(engine->exchange.reply_buffer_command(), 3);
  // With reply_only the frame is accepted just as the reply to an open exchange. Closed therefore
  // shows that the host came too late, and the frame is not queued for later.
  quorvan::QueueOptions reply_only;
  reply_only.reply_only = true;
  EXPECT_EQ(quorvan::QueueFrame(host, 5, nullptr, 14, 0, reply_only), quorvan::QueueResult::Closed)
      << "the reply buffer is free and the exchange closed";
  const auto writes = line->writes();
  for (size_t i = ack + 1; i < writes.size(); ++i) {
    EXPECT_TRUE(IsPollTo5(writes[i].bytes)) << "nothing but polls may follow the ACK";
  }
}

// Address and length have the types EscrevePorta takes, which are wider than what goes on the line
// or can be negative. The `line` member holds the resulting frame with framing and check byte.
struct HostFrameCase {
  const char* name;
  int32_t address;
  Bytes data;
  uint8_t command;
  int16_t length;
  Bytes line;
};
void PrintTo(const HostFrameCase& c, std::ostream* os) { *os << c.name; }

class HostFrame : public EngineInProcess, public ::testing::WithParamInterface<HostFrameCase> {};

TEST_P(HostFrame, GoesOnTheLineAfterTheAck) {
  auto line = StartWithoutServiceThread(AnswerFirstPoll(kRequest14From5));
  ASSERT_TRUE(line);
  quorvan::Reader host = quorvan::HostReader({});
  uint16_t address = 0, length = 0;
  uint8_t command = 0, data[298];
  // Reading the request comes first: the host replies to a frame it has received, and the 3000 ms
  // cover the time until the poll is answered.
  ASSERT_EQ(quorvan::LePorta(host, &address, data, &command, &length, 3000), 0);
  EXPECT_EQ(address, 5);
  EXPECT_EQ(command, 0x0E);
  const HostFrameCase& c = GetParam();
  ASSERT_EQ(quorvan::EscrevePorta(host, c.address, c.data.empty() ? nullptr : c.data.data(), c.command, c.length), 0);
  const int ack = line->await_write(0, [](const Bytes& f) { return f == kAckTo5; }, 1000);
  ASSERT_GE(ack, 0);
  // Polls are skipped, so this finds the first other frame after the ACK. An unexpected frame in
  // between would be taken for the host's and fail the comparison.
  const int sent = line->await_write(ack + 1, [](const Bytes& f) { return !IsPollTo5(f); }, 2000);
  ASSERT_GE(sent, 0);
  EXPECT_EQ(line->writes()[sent].bytes, c.line);
}

// The last byte is the complement of the sum of the bytes before it, modulo 256. For NoData the
// sum is 0x7A and the check byte 0x85. A doubled DLE counts twice in the sum (0x6B gives 0x94) but
// once in the length bytes, which stay 00 01. An address of 0x7FFF0005 goes out as 00 05, and a
// length of -5 as 0.
INSTANTIATE_TEST_SUITE_P(
    Engine, HostFrame,
    ::testing::Values(
        HostFrameCase{"NoData", 0x1234, {}, 0x0E, 0,
                      {0x10, 0x02, 0x12, 0x34, 0x00, 0x01, 0x0E, 0x00, 0x00, 0x10, 0x03, 0x85}},
        HostFrameCase{"OnlyLow16BitsOfTheAddress", 0x7FFF0005, {}, 0x0E, 0,
                      {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x0E, 0x00, 0x00, 0x10, 0x03, 0xC6}},
        HostFrameCase{"DleIsDoubled", 5, {0x10}, 0x1F, 1,
                      {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1F, 0x00, 0x01, 0x10, 0x10, 0x10, 0x03, 0x94}},
        HostFrameCase{"NegativeLengthSendsNoData", 5, {0x41, 0x42}, 0x0E, -5,
                      {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x0E, 0x00, 0x00, 0x10, 0x03, 0xC6}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineInProcess, EscrevePortaRefusals) {
  // The far end stalls the line under the first long frame, as a reader
  // that stops taking bytes does: the host's buffer stays busy meanwhile.
  auto line = StartWithoutServiceThread([](TestLine&, const Bytes& written) {
    if (written.size() > 12) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  ASSERT_TRUE(line);
  // One byte more than the 2042 that are accepted further down.
  std::vector<uint8_t> big(2043, 0x55);
  auto t0 = Clock::now();
  EXPECT_EQ(quorvan::EscrevePorta(quorvan::HostReader({}), 5, big.data(), 2, 2043), 1);
  // A null pointer with a length above 0 is refused, while null with length 0 is a valid frame
  // without data, as the later calls show.
  EXPECT_EQ(quorvan::EscrevePorta(quorvan::HostReader({}), 5, nullptr, 2, 4), 1);
  EXPECT_LT(MsBetween(t0, Clock::now()), 100) << "refusals do not wait";
  // 2042 bytes of DLE fit the buffer; nobody asked for the frame, and it goes
  // out whole all the same, between two polls.
  std::vector<uint8_t> dles(2042, 0x10);
  EXPECT_EQ(quorvan::EscrevePorta(quorvan::HostReader({}), 5, dles.data(), 2, 2042), 0);
  const int long_frame = line->await_write(0, [](const Bytes& f) { return f.size() > 12; }, 2000);
  ASSERT_GE(long_frame, 0);
  // Twelve bytes are the frame without data, and each DLE goes out twice: 12 + 4084 = 4096.
  EXPECT_EQ(line->writes()[long_frame].bytes.size(), 12u + 2 * 2042);
  t0 = Clock::now();
  EXPECT_EQ(quorvan::EscrevePorta(quorvan::HostReader({}), 5, nullptr, 14, 0), 1) << "the buffer is busy until the frame is written";
  const int64_t waited = MsBetween(t0, Clock::now());
  // A busy buffer makes the call wait about half a second before it returns 1, unlike the two
  // refusals above, which come back at once.
  EXPECT_GE(waited, 490);
  EXPECT_LE(waited, 1000);
  int32_t queued = 1;
  // Six tries of about half a second each outlast the 1500 ms for which the responder stalls the
  // line. The loop ends at the first frame that is accepted.
  for (int i = 0; i < 6 && queued != 0; ++i) queued = quorvan::EscrevePorta(quorvan::HostReader({}), 5, nullptr, 14, 0);
  EXPECT_EQ(queued, 0) << "free again once the line took the frame";
  EXPECT_GE(line->await_write(long_frame + 1, [](const Bytes& f) { return f.size() == 12 && f[6] == 14; }, 2000), 0);
  uint16_t address = 0, length = 0;
  uint8_t command = 0, data[298];
  quorvan::Reader host = quorvan::HostReader({});
  // A missing output pointer gives the same result as an empty line, so the return value alone
  // does not tell the two apart.
  EXPECT_EQ(quorvan::LePorta(host, nullptr, data, &command, &length, 0), 1);
  EXPECT_EQ(quorvan::LePorta(host, &address, nullptr, &command, &length, 0), 1);
  EXPECT_EQ(quorvan::LePorta(host, &address, data, &command, &length, 0), 1) << "no frame is waiting";
}

TEST_F(EngineInProcess, EachFrameGoesToOneReader) {
  // Both readers count from their own threads, hence the atomics. The loser stays in LePorta for
  // its full 2500 ms, so a frame delivered twice would still be noticed.
  std::atomic<int> delivered{0}, missed{0};
  auto reader = [&] {
    quorvan::Reader host = quorvan::HostReader({});
    uint16_t address = 0, length = 0;
    uint8_t command = 0, data[298];
    (quorvan::LePorta(host, &address, data, &command, &length, 2500) == 0 ? delivered : missed)++;
  };
  auto line = StartWithoutServiceThread(AnswerFirstPoll(kRequest14From5));
  ASSERT_TRUE(line);
  // The readers start when the service thread has ended, which leaves these two to compete for the
  // single frame.
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(missed, 1);
}

TEST_F(EngineInProcess, QuitMessageMakesTheServiceThreadStopARunningEngine) {
  WriteTerminalConfig({{0, 5}});
  ASSERT_EQ(quorvan::StartCom(), 0);
  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  ASSERT_EQ(quorvan::Block().EngineRunning.load(), 1);
  std::shared_ptr<platform::Thread> laco;
  {
    // The engine pointer lives only in this block. Held any longer, it would keep the engine
    // object alive through the checks below.
    auto engine = quorvan::CurrentEngine();
    std::lock_guard lock(engine->threads_mutex);
    laco = engine->service_thread;
  }
  ASSERT_TRUE(laco);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!quorvan::PostQuitToLacoThread() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The service thread runs EndCom itself and ends right after it.
  ASSERT_EQ(laco->join(4000), platform::WaitResult::Signalled);
  EXPECT_FALSE(quorvan::CurrentEngine());
  EXPECT_FALSE(line->is_open());
  EXPECT_EQ(quorvan::Block().PortHandle.load(), quorvan::kInvalidPortHandle);
  EXPECT_EQ(quorvan::Block().EngineRunning.load(), 0);
  // This flag tells a stop by the engine's own service thread apart from one the host asked for.
  EXPECT_EQ(quorvan::Block().LoopSelfStop.load(), 1);
  EXPECT_EQ(quorvan::WatchdogTimersRunning(), 0u);
  // Nothing is left to end, which EndCom reports as 1; after a stop it carries out itself it
  // returns 0.
  EXPECT_EQ(quorvan::EndCom(), 1);
}

// --- starts that fail, odd lines and odd addresses ----------------------------

TEST_F(EngineInProcess, StartThatFailsHalfWayReleasesWhatItOpened) {
  // The hook prepares the line before the engine uses it. The port opens and the settings then
  // fail, so the start breaks off when it already has something to release.
  TestLines::instance().set_prepare([](TestLine& line) { line.refuse_settings(true); });
  const uint16_t list[] = {5};
  EXPECT_EQ(quorvan::AbrePorta("COM1", 1, list), EIO);
  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->is_open());
  EXPECT_FALSE(quorvan::CurrentEngine());
  EXPECT_EQ(quorvan::Block().PortHandle.load(), quorvan::kInvalidPortHandle);
  EXPECT_EQ(quorvan::EndCom(), 1);
  // Without this the next line would refuse its settings as well.
  TestLines::instance().set_prepare(nullptr);
  EXPECT_EQ(quorvan::AbrePorta("COM1", 1, list), 0) << "the port must be free for the next start";
  EXPECT_EQ(quorvan::AbrePorta("COM1", 1, list), 0) << "a second direct call changes nothing";
  // One open for the failed start and one for the good one: the repeated AbrePorta returned 0
  // without opening the port again.
  EXPECT_EQ(TestLines::instance().opened(url_), 2);
}

TEST_F(EngineInProcess, TransmitterThatNeverEmptiesHoldsThePollOnlyBriefly) {
  TestLines::instance().set_prepare([](TestLine& line) { line.never_empty(true); });
  const uint16_t list[] = {5};
  ASSERT_EQ(quorvan::AbrePorta("COM1", 1, list), 0);
  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  const int first = line->await_write(0, IsPollTo5, 2000);
  ASSERT_GE(first, 0);
  const int second = line->await_write(first + 1, IsPollTo5, 2000);
  ASSERT_GE(second, 0) << "the engine must go on polling";
  const auto writes = line->writes();
  const int64_t apart = MsBetween(writes[first].when, writes[second].when);
  // The register test gives up after ten frame times plus 20 ms (about 41 ms
  // here), then the 20 ms answer window and 20 skipped visits follow.
  EXPECT_GE(apart, 60);
  // The wait on the register must end by itself. If it lasted until the transmitter emptied, the
  // second poll would not come at all.
  EXPECT_LE(apart, 400);
  // It sleeps between register reads instead of spinning.
  EXPECT_LT(line->transmitter_reads(), 2000);
}

TEST_F(EngineInProcess, FrameFromAnAddressOutsideTheConfigurationIsRefused) {
  WriteTerminalConfig({{0, 5}});  // slot 0 holds terminal 5 only
  ASSERT_EQ(quorvan::StartCom(), 0);
  // Starting and stopping once has the engine read the configuration with terminal 5. AbrePorta
  // below takes its poll list as an argument and so can poll terminal 7, which that configuration
  // does not hold.
  ASSERT_EQ(quorvan::EndCom(), 0);
  const Bytes request_from_7 = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x10, 0x03, 0xC4};
  const Bytes ack_to_7 = {0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x08, 0x00, 0x00, 0x10, 0x03, 0xCA};
  const Bytes nack_to_7 = {0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x07, 0x00, 0x00, 0x10, 0x03, 0xCB};
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A default responder is in place before the port opens, so the very first poll to 7 can be
  // answered.
  TestLines::instance().set_default_responder([=](TestLine& line, const Bytes& written) {
    if (written.size() == 12 && written[3] == 0x07 && written[6] == 0x01 && !done->exchange(true)) {
      line.send(request_from_7);
    }
  });
  const uint16_t list[] = {7};
  ASSERT_EQ(quorvan::AbrePorta("COM1", 1, list), 0);
  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  const int ack = line->await_write(0, [&](const Bytes& f) { return f == ack_to_7; }, 2000);
  ASSERT_GE(ack, 0);
  // The refusal does not replace the ACK: the frame is acknowledged as received, and the NACK
  // follows as a separate frame. Polls in between are skipped.
  const int next = line->await_write(ack + 1, [](const Bytes& f) { return !(f.size() == 12 && f[6] == 0x01); }, 2000);
  ASSERT_GE(next, 0);
  EXPECT_EQ(line->writes()[next].bytes, nack_to_7);
}

// --- watchdog ---------------------------------------------------------------

TEST(EngineWatchdog, CounterWrapsAbove5000) {
  std::atomic<int32_t>& count = quorvan::WatchdogCount();
  // The count is reset to 0 only after it has passed 5000, so 5001 is still a value of the cycle
  // and the values run from 0 to 5001.
  count = 4999;
  EXPECT_EQ(quorvan::AdvanceWatchdogCount(), 5000);
  EXPECT_EQ(quorvan::AdvanceWatchdogCount(), 5001);
  EXPECT_EQ(quorvan::AdvanceWatchdogCount(), 0);
  EXPECT_EQ(quorvan::AdvanceWatchdogCount(), 1);
  // 5002 values in the cycle: that many passes between two ticks look like none.
  for (int32_t start : {0, 17, 5001}) {
    count = start;
    for (int i = 0; i < 5002; ++i) quorvan::AdvanceWatchdogCount();
    EXPECT_EQ(count.load(), start);
  }
}

TEST_F(EngineInProcess, RetriesEvery4SecondsUntilThePortAppearsThenOneTimer) {
  WriteTerminalConfig({{0, 5}});
  TestLines::instance().set_missing(url_, true);
  ASSERT_EQ(quorvan::StartCom(), 2);
  EXPECT_EQ(quorvan::StartComStage(), "AbrePorta = 2");
  EXPECT_EQ(quorvan::WatchdogTimersRunning(), 1u);
  // The retry timer belongs to this thread's queue and fires while the queue is pumped. The waits
  // below therefore pump instead of sleeping; with a plain sleep there would be no second attempt.
  auto queue = platform::MessageQueue::current();

  auto deadline = Clock::now() + std::chrono::seconds(7);
  while (TestLines::instance().attempts(url_).size() < 2 && Clock::now() < deadline) queue->pump(50);
  auto attempts = TestLines::instance().attempts(url_);
  // The first attempt is StartCom's own, the second the timer's. Their distance is the retry
  // interval.
  ASSERT_EQ(attempts.size(), 2u);
  const int64_t interval = MsBetween(attempts[0], attempts[1]);
  EXPECT_GE(interval, 3900);
  EXPECT_LE(interval, 4500);

  TestLines::instance().set_missing(url_, false);
  // Seven seconds are more than one interval of 4 seconds, so at least one retry falls into the
  // wait.
  deadline = Clock::now() + std::chrono::seconds(7);
  while (!quorvan::CurrentEngine() && Clock::now() < deadline) queue->pump(50);
  ASSERT_TRUE(quorvan::CurrentEngine());
  EXPECT_EQ(quorvan::Block().EngineRunning.load(), 1);
  EXPECT_EQ(queue->timer_count(), 1u);
  EXPECT_EQ(quorvan::StartCom(), 0);
  EXPECT_EQ(queue->timer_count(), 1u) << "starting twice leaves one timer";

  EXPECT_EQ(quorvan::EndCom(), 0);
  EXPECT_EQ(queue->timer_count(), 0u);
  const size_t tried = TestLines::instance().attempts(url_).size();
  // Pumping for longer than one interval gives a timer left behind the chance to fire and show up
  // as another attempt.
  queue->pump(4500);
  EXPECT_EQ(TestLines::instance().attempts(url_).size(), tried) << "no retry after EndCom";
}

TEST_F(EngineInProcess, LongDownloadKeepsTheWatchdogFed) {
  WriteTerminalConfig({{0, 5}}, "PROG.QEO");
  {
    // The inner block closes the file, so the whole program is on disk before the engine starts.
    // The bytes run from 'a' to 'w' and include no DLE, so no data byte is doubled on the line.
    std::ofstream program("PROG.QEO", std::ios::binary);
    // The largest program there is: its last byte lands at load address 0xFFFF.
    for (int i = 0; i < 65536 - 5632; ++i) program.put(static_cast<char>('a' + i % 23));
  }
  TestLines::instance().set_default_responder(AnswerFirstPoll(kRequest2From5));
  ASSERT_EQ(quorvan::StartCom(), 0);
  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  auto queue = platform::MessageQueue::current();
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  int end = -1;
  while (end < 0 && Clock::now() < deadline) {
    queue->pump(100);
    // With a time-out of 0 this only looks at what has been written so far. Waiting here would
    // keep the queue from being pumped, and the watchdog whose patience is under test would not
    // tick.
    end = line->await_write(0, [](const Bytes& f) { return f == kEndOfDownloadTo5; }, 0);
  }
  ASSERT_GE(end, 0);
  int blocks = 0;
  for (const auto& w : line->writes()) {
    // Bytes 7 and 8 are the length, high byte first: 0x0322 is 802, the 800 bytes of a block and
    // two more. 74 full blocks hold 59200 bytes and leave 704, so the count of 75 also requires
    // the last block to go out at full length.
    if (w.bytes.size() > 12 && w.bytes[6] == 0x02 && w.bytes[7] == 0x03 && w.bytes[8] == 0x22) ++blocks;
  }
  EXPECT_EQ(blocks, 75);  // 59904 bytes in blocks of 800
  EXPECT_EQ(TestLines::instance().opened(url_), 1) << "the watchdog must not have restarted the engine";
  EXPECT_EQ(ReadFile("excecoes.txt").find("atual:"), std::string::npos);
}

// --- damage to the shared block ------------------------------------------------

const std::string kRestoredRecord = "Bloco compartilhado corrompido: valores restaurados - Tue Mar 02 09:15:00 2004\r\n";

// The stage text's lock is its first member: what a process that died while
// holding it leaves behind.
std::atomic_flag& StageLock(quorvan::StageText& text) { return *reinterpret_cast<std::atomic_flag*>(&text); }

// Watches the lock without taking it, so it cannot get in the way of the running threads. A free
// lock returns at once; one that is still held after 500 ms counts as stuck.
bool ComesFree(const std::atomic_flag& lock) {
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  while (lock.test()) {
    if (Clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The search goes on one character after each hit, so overlapping hits would count too.
size_t Occurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

struct DamageCase {
  const char* name;
  std::function<void(quorvan::EngineBlock&)> damage;
  // Also decides whether excecoes.txt must hold exactly one record or none.
  bool restored;  // false: nothing there is damage
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

void ExpectSound(quorvan::EngineBlock& b) {
  EXPECT_EQ(b.LowPollSkip.load(), 20);
  EXPECT_EQ(b.HighHoldFactor.load(), 10);
  // Bytes 2, 3, 6 and 11 are left out: address, command and check byte change with each short
  // frame the running engine sends, so they have no fixed value to compare.
  for (size_t i : {0, 1, 4, 5, 7, 8, 9, 10}) {
    EXPECT_EQ(b.ShortFrame[i].load(), quorvan::kInitialShortFrame[i]) << "byte " << i;
  }
  // The running threads take these locks for a moment at every stage; a
  // stuck one never comes free.
  EXPECT_TRUE(ComesFree(StageLock(b.IOThreadStage)));
  EXPECT_TRUE(ComesFree(StageLock(b.LacoThreadStage)));
}

// Each entry damages the block before the start. Most touch a single field, so a check that misses
// that field fails under its own name.
const DamageCase kDamages[] = {
    {"ZeroedShortFrame",
     [](quorvan::EngineBlock& b) {
       for (auto& byte : b.ShortFrame) byte = 0;
     },
     true},
    {"ShortFrameWithoutItsEtx", [](quorvan::EngineBlock& b) { b.ShortFrame[10] = 0x00; }, true},
    {"ShortFrameFromAnotherHost", [](quorvan::EngineBlock& b) { b.ShortFrame[5] = 0x02; }, true},
    {"LowPollSkipAtItsMaximum", [](quorvan::EngineBlock& b) { b.LowPollSkip = 2147483647; }, true},
    {"NegativeLowPollSkip", [](quorvan::EngineBlock& b) { b.LowPollSkip = -1; }, true},
    {"ZeroHighHoldFactor", [](quorvan::EngineBlock& b) { b.HighHoldFactor = 0; }, true},
    {"IOThreadStageLockStuck", [](quorvan::EngineBlock& b) { StageLock(b.IOThreadStage).test_and_set(); }, true},
    {"LacoThreadStageLockStuck", [](quorvan::EngineBlock& b) { StageLock(b.LacoThreadStage).test_and_set(); },
     true},
    {"EverythingAtOnce",
     [](quorvan::EngineBlock& b) {
       for (auto& byte : b.ShortFrame) byte = 0;
       b.LowPollSkip = 2147483647;
       b.HighHoldFactor = -7;
       StageLock(b.IOThreadStage).test_and_set();
       StageLock(b.LacoThreadStage).test_and_set();
     },
     true},
    // The bytes a frame leaves behind (an ACK to terminal 5) are no damage.
    {"BytesOfTheLastFrame",
     [](quorvan::EngineBlock& b) {
       // Address 5, command 0x08 and the matching check byte: the other eleven bytes add up to
       // 0x33, and the complement is 0xCC. A check that compared the whole frame with its initial
       // value would take this for damage.
       b.ShortFrame[2] = 0x00;
       b.ShortFrame[3] = 0x05;
       b.ShortFrame[6] = 0x08;
       b.ShortFrame[11] = 0xCC;
     },
     false},
};

class BlockDamage : public EngineInProcess, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(BlockDamage, StartComRestoresItWithOneRecordAndPollsAsSpecified) {
  platform::set_clock_source(FixedTime);
  WriteTerminalConfig({{0, 5}});
  // The damage has to be done before StartCom, which checks the block on its way up.
  GetParam().damage(quorvan::Block());
  ASSERT_EQ(quorvan::StartCom(), 0);
  ExpectSound(quorvan::Block());
  // The whole file is compared, so a second record or any other entry fails as well.
  EXPECT_EQ(ReadFile("excecoes.txt"), GetParam().restored ? kRestoredRecord : "");

  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  // The condition accepts a poll to any address. A poll built from damaged bytes is then reported
  // by the comparison with kPollTo5 instead of as a time-out.
  const int first = line->await_write(0, [](const Bytes& f) { return f.size() == 12 && f[6] == 0x01; }, 2000);
  ASSERT_GE(first, 0) << "no poll";
  EXPECT_EQ(line->writes()[first].bytes, kPollTo5);
  const int second = line->await_write(first + 1, [](const Bytes& f) { return f.size() == 12 && f[6] == 0x01; },
                                       2000);
  ASSERT_GE(second, 0) << "polling must go on";
  EXPECT_EQ(line->writes()[second].bytes, kPollTo5);

  // Restored once: a second start of the same engine finds nothing to do.
  ASSERT_EQ(quorvan::EndCom(), 0);
  ASSERT_EQ(quorvan::StartCom(), 0);
  EXPECT_EQ(Occurrences(ReadFile("excecoes.txt"), "Bloco compartilhado"), GetParam().restored ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlockDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// While another live process runs the engine on the block, the block is that
// engine's: nothing is rewritten and nothing recorded. Once it is gone, the
// next start restores it.
TEST_F(EngineInProcess, DamagedBlockOfALiveOwnerIsLeftAlone) {
  platform::set_clock_source(FixedTime);
  WriteTerminalConfig({{0, 5}});
  // Touching the block before the fork makes sure it exists when parent and child go on
  // separately.
  quorvan::Block();
  // Two pipes keep the processes in step: over `claimed` the child reports that it owns the
  // engine, and `hold` keeps it alive until the parent closes its end.
  int claimed[2], hold[2];
  ASSERT_EQ(pipe(claimed), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t owner = fork();  // before any engine thread of this test runs
  if (owner == 0) {
    close(claimed[0]);
    // The child has to close its own copy of the write end. Otherwise the read below would not see
    // the end of the pipe when the parent closes, and the child would wait forever.
    close(hold[1]);
    const char ok = quorvan::ClaimEngineOwner() ? 1 : 0;
    // _exit ends the child without running the destructors and exit handlers it inherited, which
    // would clean up things the parent is still using.
    if (write(claimed[1], &ok, 1) != 1) _exit(3);
    char c;
    // Nothing is ever written to this pipe. The read returns 0 when the parent closes its end, or
    // dies, and is repeated only if a signal interrupts it.
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(claimed[1]);
  close(hold[0]);
  char ok = 0;
  ASSERT_EQ(read(claimed[0], &ok, 1), 1);
  close(claimed[0]);
  ASSERT_EQ(ok, 1);

  quorvan::EngineBlock& b = quorvan::Block();
  // A number, a frame byte and a stuck lock: three kinds of damage that a start without another
  // owner would repair.
  b.LowPollSkip = 2147483647;
  b.ShortFrame[0] = 0x00;
  StageLock(b.LacoThreadStage).test_and_set();
  EXPECT_EQ(quorvan::StartCom(), 0);  // the machine's engine runs elsewhere
  EXPECT_FALSE(quorvan::CurrentEngine());
  EXPECT_EQ(b.LowPollSkip.load(), 2147483647);
  EXPECT_EQ(b.ShortFrame[0].load(), 0x00);
  EXPECT_TRUE(StageLock(b.LacoThreadStage).test());
  EXPECT_EQ(ReadFile("excecoes.txt"), "");

  close(hold[1]);
  int status = 0;
  // The child must be gone and reaped before the next start, which may take the block over only
  // from an owner that no longer lives.
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // This process had no engine of its own although StartCom returned 0, so there is nothing to
  // end.
  EXPECT_EQ(quorvan::EndCom(), 1);
  ASSERT_EQ(quorvan::StartCom(), 0);
  ExpectSound(b);
  EXPECT_EQ(ReadFile("excecoes.txt"), kRestoredRecord);
  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  const int poll = line->await_write(0, [](const Bytes& f) { return f.size() == 12 && f[6] == 0x01; }, 2000);
  ASSERT_GE(poll, 0);
  EXPECT_EQ(line->writes()[poll].bytes, kPollTo5);
}

// The watchdog's restart checks the block as StartCom does: damage done while
// the engine retries its missing port is restored at the next attempt.
TEST_F(EngineInProcess, WatchdogRestartRestoresTheBlock) {
  platform::set_clock_source(FixedTime);
  WriteTerminalConfig({{0, 5}});
  TestLines::instance().set_missing(url_, true);
  ASSERT_EQ(quorvan::StartCom(), 2);
  EXPECT_EQ(ReadFile("excecoes.txt"), "");
  quorvan::EngineBlock& b = quorvan::Block();
  // The engine has failed to open its port and only the retry timer is left, so this damage is met
  // by the next restart and not by a running thread.
  for (auto& byte : b.ShortFrame) byte = 0;
  b.LowPollSkip = 2147483647;
  StageLock(b.IOThreadStage).test_and_set();

  auto queue = platform::MessageQueue::current();
  auto deadline = Clock::now() + std::chrono::seconds(7);
  while (TestLines::instance().attempts(url_).size() < 2 && Clock::now() < deadline) queue->pump(50);
  ASSERT_EQ(TestLines::instance().attempts(url_).size(), 2u);
  // The port is still missing at this point: the block is repaired even though the attempt itself
  // fails.
  ExpectSound(b);
  EXPECT_EQ(Occurrences(ReadFile("excecoes.txt"), kRestoredRecord), 1u);

  TestLines::instance().set_missing(url_, false);
  deadline = Clock::now() + std::chrono::seconds(7);
  while (!quorvan::CurrentEngine() && Clock::now() < deadline) queue->pump(50);
  ASSERT_TRUE(quorvan::CurrentEngine());
  auto line = TestLines::instance().last(url_);
  ASSERT_TRUE(line);
  const int poll = line->await_write(0, [](const Bytes& f) { return f.size() == 12 && f[6] == 0x01; }, 2000);
  ASSERT_GE(poll, 0);
  EXPECT_EQ(line->writes()[poll].bytes, kPollTo5);
  // The further attempt that opened the port found a sound block and added no record.
  EXPECT_EQ(Occurrences(ReadFile("excecoes.txt"), "Bloco compartilhado"), 1u);
}

// --- text slots --------------------------------------------------------------

std::mutex g_box_mutex;
// The box may be shown from another thread than the test's. g_box_mutex guards g_boxes, and the
// test waits on this condition until a text has arrived.
std::condition_variable g_box_cv;
std::vector<std::string> g_boxes;

// Stands in for the message box and answers at once as if OK had been pressed. The text is copied
// because the pointer need not outlive the call, and the waiter is notified after the lock is
// released.
int32_t CaptureBox(const char* text, const char*, uint32_t) {
  {
    std::lock_guard lock(g_box_mutex);
    g_boxes.emplace_back(text);
  }
  g_box_cv.notify_all();
  return platform::IDOK;
}

// Runs without the fixture and without a line, so it brings its own sandbox and has to take back
// the clock and the box handler itself at the end.
TEST(EngineTexts, SlotsAndTheOverlongWarning) {
  Sandbox sandbox;
  platform::set_clock_source(FixedTime);
  platform::set_message_box_handler(CaptureBox);
  quorvan::EnsureLogLock();
  char out[quorvan::kTextSlotSize];

  // The result is the length of the text, which here happens to equal the slot number; the 250
  // further down shows the difference.
  EXPECT_EQ(quorvan::SendToTerm(3, "abc"), 3);
  const std::string too_long(251, 'x');
  EXPECT_EQ(quorvan::SendToTerm(3, too_long.c_str()), -1);
  {
    std::unique_lock lock(g_box_mutex);
    // The condition is tested before waiting, so a box that came up before this line is not
    // missed.
    ASSERT_TRUE(g_box_cv.wait_for(lock, std::chrono::seconds(3), [] { return !g_boxes.empty(); }));
    EXPECT_EQ(g_boxes.front(),
              "A aplica\xE7\xE3o enviou 251 caracteres como argumento para a fun\xE7\xE3o SendToTerm!\r\n"
              "Esse argumento n\xE3o deve possuir mais de 250caracteres!");
  }
  // The log holds the first line of the box text followed by the time stamp; the second line
  // appears in the box alone.
  EXPECT_EQ(ReadFile("excecoes.txt"),
            "A aplica\xE7\xE3o enviou 251 caracteres como argumento para a fun\xE7\xE3o SendToTerm!\r\n"
            " - Tue Mar 02 09:15:00 2004\r\n");
  EXPECT_EQ(quorvan::TakeToTermText(3, out), 3u) << "the refused text must leave the slot alone";
  EXPECT_STREQ(out, "abc");
  // Taking the text empties the slot, so it is handed out once.
  EXPECT_EQ(quorvan::TakeToTermText(3, out), 0u);

  const std::string longest(250, 'y');
  EXPECT_EQ(quorvan::SendToTerm(3, longest.c_str()), 250);
  EXPECT_EQ(quorvan::SendToTerm(3, ""), 0) << "an empty text cancels";
  EXPECT_EQ(quorvan::TakeToTermText(3, out), 0u);
  EXPECT_EQ(quorvan::SendToTerm(3, longest.c_str()), 250);
  EXPECT_EQ(quorvan::TakeToTermText(3, out), 250u);
  EXPECT_EQ(std::string(out), longest);

  EXPECT_EQ(quorvan::SendToTerm(32, "abc"), -1);
  // The marks show whether a call without a text writes to the area. They also mean that a later
  // text compares equal only if it is terminated after its last character.
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(quorvan::ReadFromTerm(32, out), 0);
  EXPECT_EQ(quorvan::ReadFromTerm(4, out), 0);
  EXPECT_EQ(out[0], '#') << "nothing delivered: the area stays untouched";

  const std::string report(300, 'z');
  // A report that is too long is cut to its first 250 characters, whereas SendToTerm refuses such
  // a text altogether.
  quorvan::StoreFromTermText(4, report.data(), report.size());
  EXPECT_EQ(quorvan::ReadFromTerm(4, out), 250);
  EXPECT_EQ(std::string(out), std::string(250, 'z'));
  EXPECT_EQ(quorvan::ReadFromTerm(4, out), 250) << "reading does not empty the slot";

  platform::set_message_box_handler(nullptr);
  platform::set_clock_source(nullptr);
}

}  // namespace
