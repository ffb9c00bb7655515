// SPDX-License-Identifier: MIT
// The command service and the program download as a terminal on the line sees
// them, through libquorvan.so: the far end answers its poll with a request and
// reads the ACK and the frames that follow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/quorvan_service/far_terminal.h"
#include "quorvan.h"
#include "tests/support/blackbox.h"

namespace {

using servicetest::Bytes;
using servicetest::Clock;
using servicetest::FarTerminal;
using servicetest::HostFrame;

constexpr uint16_t kTerm = 5;

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Warning boxes, as the host's handler receives them.
struct Boxes {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> shown;  // text, caption
};
// A static inside the function is built on first use and lasts as long as the process. The handler
// gets no context argument, so it needs such a shared place; SetUp empties it so that an earlier
// case's boxes are not counted.
Boxes& boxes() {
  static Boxes b;
  return b;
}
int32_t record_box(const char* text, const char* caption, uint32_t) {
  std::lock_guard<std::mutex> g(boxes().lock);
  boxes().shown.emplace_back(text ? text : "", caption ? caption : "");
  boxes().changed.notify_all();
  return 1;
}
// Returns as soon as at_least boxes are there, or after ms with whatever has come. The predicate
// is also tested before the wait, so a box shown before the call is not missed. A case that
// expects no box passes 1 and so listens for the whole ms. The result is a copy taken under the
// lock.
std::vector<std::pair<std::string, std::string>> boxes_after(uint32_t ms, size_t at_least) {
  std::unique_lock<std::mutex> g(boxes().lock);
  boxes().changed.wait_for(g, std::chrono::milliseconds(ms),
                           [&] { return boxes().shown.size() >= at_least; });
  return boxes().shown;
}

// Byte i is (7i + seed) mod 256: with seed 3 the bytes run 3, 10, 17. They repeat after 256 bytes
// and 800 mod 256 is 32, so neighbouring 800-byte blocks differ and a swapped or repeated block
// shows. Blocks eight apart are equal (6400 = 25 * 256); there the load address tells them apart.
Bytes pattern(size_t n, unsigned seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

void write_file(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Cuts at the end of b instead of running past it: of 65536 bytes, slice(b, 64800, 800) is the
// last 736. A start at or past the end gives nothing.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  if (from >= b.size()) return {};
  return Bytes(b.begin() + from, b.begin() + std::min(b.size(), from + n));
}

// On the line: 10 02, the destination, 00 01, the command, the data length, the data, 10 03 and a
// check byte. Two-byte numbers go high byte first. In the frames written out here the check byte
// is FF minus the low byte of the sum of the bytes before it: 10+02+05+01+03+10+03 = 2E, and FF -
// 2E = D1.
const Bytes kEndFrame = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x03, 0x00, 0x00, 0x10, 0x03, 0xD1};
const Bytes kNack = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x07, 0x00, 0x00, 0x10, 0x03, 0xCD};

class Line : public testing::Test {
 protected:
  void SetUp() override {
    pty_ = sim::PtyPair::create();
    ASSERT_TRUE(pty_);
    testsupport::Sandbox::map_port(1, pty_->slave_path());
    {
      std::lock_guard<std::mutex> g(boxes().lock);
      boxes().shown.clear();
    }
    SetMessageBoxHandler(record_box);
    far_ = std::make_unique<FarTerminal>(*pty_);
  }
  // GoogleTest calls this after a fatal failure too, also one in SetUp, so started_ says whether
  // there is a service to end. The handler stays in place until EndCom has returned.
  void TearDown() override {
    if (started_) EndCom();
    SetMessageBoxHandler(nullptr);
  }

  // config is taken by value because the port is added here. The file has to be written before
  // StartCom. A failed ASSERT leaves only this helper, not the calling case, and started_ then
  // stays false so that TearDown does not call EndCom.
  void start(testsupport::ConfigFile config) {
    config.port(1, 0x3F8);
    config.write(sandbox_.dir() / "stalvo.cfg");
    ASSERT_EQ(StartCom(), 0);
    started_ = true;
  }
  void start_one(const std::string& app = "PROG.QEO") {
    start(testsupport::ConfigFile().terminal(0, kTerm, app).count(1));
  }

  // The request's reply: the next frame to the terminal that is not a poll.
  HostFrame exchange(uint8_t command, const Bytes& data, uint16_t address = kTerm) {
    // Both steps use EXPECT, so a missing ACK or reply marks the case as failed but lets it go on;
    // the caller then gets a default HostFrame, and the empty optional is not dereferenced.
    EXPECT_TRUE(far_->request(address, command, data)) << "no ACK for request " << int(command);
    auto f = far_->reply(address, 3000);
    EXPECT_TRUE(f) << "no reply to request " << int(command);
    return f ? *f : HostFrame{};
  }

  struct Download {
    std::vector<HostFrame> blocks;
    std::optional<HostFrame> end;
    std::vector<HostFrame> other;
  };
  // timeout_ms limits the wait for each frame, not for the whole transfer, so it need only exceed
  // the pause between two blocks. Silence ends the loop with end still empty. Frames that are
  // neither block nor end go to other, so that a case can claim there were none.
  Download download(uint8_t command, uint32_t timeout_ms = 5000) {
    Download d;
    EXPECT_TRUE(far_->request(kTerm, command, {}));
    for (;;) {
      auto f = far_->reply(kTerm, timeout_ms);
      if (!f) break;
      if (f->command() == 2) {
        d.blocks.push_back(*f);
      } else if (f->command() == 3) {
        d.end = *f;
        break;
      } else {
        d.other.push_back(*f);
      }
    }
    return d;
  }

  // Members are destroyed in reverse order: far_ goes before the pair it was built on, and the
  // sandbox goes last.
  testsupport::Sandbox sandbox_;
  std::unique_ptr<sim::PtyPair> pty_;
  std::unique_ptr<FarTerminal> far_;
  bool started_ = false;
};

struct Block {
  uint16_t load;
  Bytes file_bytes;
};

// The sizes are compared first so that got[i] exists for each i. A failed ASSERT returns from here
// only, so the caller still goes on to check the end frame.
void expect_blocks(const std::vector<HostFrame>& got, const std::vector<Block>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const HostFrame& f = got[i];
    ASSERT_GE(f.line.size(), 9u);
    // 03 22 is 802, the data length: two address bytes and 800 program bytes. A short last block
    // has the same length, filled up with zeros.
    EXPECT_EQ(Bytes(f.line.begin(), f.line.begin() + 9),
              (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x02, 0x03, 0x22}));
    EXPECT_TRUE(f.checksum_ok());
    auto data = f.data();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 802u);
    EXPECT_EQ((*data)[0], want[i].load >> 8);
    EXPECT_EQ((*data)[1], want[i].load & 0xFF);
    Bytes expected = want[i].file_bytes;
    expected.resize(800, 0x00);
    EXPECT_TRUE(Bytes(data->begin() + 2, data->end()) == expected);
  }
}

// The times are those of arrival at the far end, so 230 leaves 20 ms of jitter below the 250 ms
// pace. There is no upper bound here. With no blocks the loop and the last check do nothing.
void expect_pace(const std::vector<HostFrame>& blocks, const HostFrame& end) {
  for (size_t i = 1; i < blocks.size(); ++i)
    EXPECT_GE(ms_between(blocks[i - 1].when, blocks[i].when), 230) << "block " << i;
  if (!blocks.empty()) {
    EXPECT_GE(ms_between(blocks.back().when, end.when), 230);
  }
}

// --- small services -----------------------------------------------------------

TEST_F(Line, AcknowledgeIsAnsweredWithCommand14AndNoNack) {
  start_one();
  HostFrame f = exchange(14, {0x01, 0x02});
  EXPECT_EQ(f.line, (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x0E, 0x00, 0x00, 0x10, 0x03, 0xC6}));
  EXPECT_FALSE(far_->reply(kTerm, 600)) << "something followed the reply";
}

TEST_F(Line, UnservedRequestsAreRefusedWithNack) {
  start_one();
  for (uint8_t code : {3, 30, 50}) {
    SCOPED_TRACE(int(code));
    EXPECT_EQ(exchange(code, {}).line, kNack);
  }
}

// The data are the text's length as three digits, 00, the text and a closing 00. An empty slot
// thus still gives five bytes, and the length field says 00 05. The longest text gives 3 + 1 + 250
// + 1 = 255, the FF at the end of head.
TEST_F(Line, MessageRequestHandsOverThePostedTextOnce) {
  start_one();
  EXPECT_EQ(exchange(31, {}).line,
            (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1F, 0x00, 0x05, '0', '0', '0', 0x00, 0x00,
                   0x10, 0x03, 0x20}));

  std::string text;
  for (int i = 0; i < 250; ++i) text.push_back(static_cast<char>('A' + i % 26));
  ASSERT_EQ(SendToTerm(0, text.c_str()), 250);
  HostFrame full = exchange(31, {});
  Bytes head = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1F, 0x00, 0xFF};
  Bytes data = {'2', '5', '0', 0x00};
  data.insert(data.end(), text.begin(), text.end());
  data.push_back(0x00);
  Bytes expected = head;
  expected.insert(expected.end(), data.begin(), data.end());
  expected.push_back(0x10);
  expected.push_back(0x03);
  ASSERT_EQ(full.line.size(), expected.size() + 1);
  EXPECT_EQ(Bytes(full.line.begin(), full.line.end() - 1), expected);
  EXPECT_TRUE(full.checksum_ok());

  EXPECT_EQ(exchange(31, {}).line,
            (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1F, 0x00, 0x05, '0', '0', '0', 0x00, 0x00,
                   0x10, 0x03, 0x20}));
}

// A slot holds one text: the second SendToTerm replaces the first, and both calls report their own
// length. The reply's 00 08 is three digits, 00, three letters and 00.
TEST_F(Line, OnlyTheSecondOfTwoPostedTextsReachesTheTerminal) {
  start_one();
  ASSERT_EQ(SendToTerm(0, "primeiro"), 8);
  ASSERT_EQ(SendToTerm(0, "XYZ"), 3);
  HostFrame f = exchange(31, {});
  EXPECT_EQ(f.line, (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1F, 0x00, 0x08, '0', '0', '3', 0x00,
                           'X', 'Y', 'Z', 0x00, 0x10, 0x03, 0x0F}));
}

// A report is 19 leading bytes and then the text, which runs to a 00 or to the end of the data.
// The reply echoes the first five bytes. The 'x' behind the 00 in second must therefore not appear
// in what ReadFromTerm gives.
TEST_F(Line, TwoMessageReportsBeforeTheHostReadsLeaveTheSecond) {
  start_one();
  Bytes first = {'A', 'B', 'C', 'D', 'E', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  Bytes second = first;
  for (char c : std::string("primeiro")) first.push_back(static_cast<uint8_t>(c));
  for (char c : std::string("segundo")) second.push_back(static_cast<uint8_t>(c));
  second.push_back(0x00);
  second.push_back('x');
  const Bytes echo = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x22, 0x00, 0x05,
                      'A', 'B', 'C', 'D', 'E', 0x10, 0x03, 0x5E};
  EXPECT_EQ(exchange(34, first).line, echo);
  EXPECT_EQ(exchange(34, second).line, echo);
  char text[251];
  // The area is filled with a byte other than 0, so the string comparison holds only if
  // ReadFromTerm writes the closing 00 itself. 251 is the longest text, 250, plus that byte.
  std::memset(text, 0x7F, sizeof text);
  ASSERT_EQ(ReadFromTerm(0, text), 7);
  EXPECT_STREQ(text, "segundo");
}

// Of the 279 text bytes 250 are kept. The three-byte report that follows ends before the text
// position at byte 19, so it stores an empty text over the long one; its echo is still five bytes,
// filled up with 00.
TEST_F(Line, LongestReportIsCutTo250AndAShortOneEmptiesTheSlot) {
  start_one();
  Bytes report(19, 'h');
  report.insert(report.end(), 279, 'L');  // 298 bytes, the most the line delivers
  exchange(34, report);
  char text[251];
  ASSERT_EQ(ReadFromTerm(0, text), 250);
  EXPECT_EQ(std::string(text), std::string(250, 'L'));

  HostFrame f = exchange(34, {'a', 'b', 'c'});
  EXPECT_EQ(f.line, (Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x22, 0x00, 0x05, 'a', 'b', 'c', 0x00, 0x00,
                           0x10, 0x03, 0x87}));
  EXPECT_EQ(ReadFromTerm(0, text), 0);
}

// The slot is the number given to terminal(), not the terminal's place in the count: two terminals
// are declared, in slots 0 and 2. Address 7 goes into the frame, slot 2 into SendToTerm and
// ReadFromTerm, and slots 0 and 1 must stay empty.
TEST_F(Line, ATerminalInTheThirdSlotIsServedWithItsSlot) {
  start(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").terminal(2, 7, "OTRO.QEO").count(2));
  ASSERT_EQ(SendToTerm(2, "XYZ"), 3);
  HostFrame f = exchange(31, {}, 7);
  EXPECT_EQ(f.line, (Bytes{0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x1F, 0x00, 0x08, '0', '0', '3', 0x00,
                           'X', 'Y', 'Z', 0x00, 0x10, 0x03, 0x0D}));
  Bytes report(19, 0);
  for (char c : std::string("terceiro")) report.push_back(static_cast<uint8_t>(c));
  exchange(34, report, 7);
  char text[251] = {};
  EXPECT_EQ(ReadFromTerm(2, text), 8);
  EXPECT_STREQ(text, "terceiro");
  EXPECT_EQ(ReadFromTerm(1, text), 0);
  EXPECT_EQ(ReadFromTerm(0, text), 0);
}

// The reading that tells new texts apart. Slot 4 is used by no other case of
// this program, so its report count starts at 0 even when all cases share one
// process.
TEST_F(Line, ReadFromTermNewHandsEachReportOnceAndCountsThemAll) {
  constexpr uint16_t kTerm4 = 9;
  start(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").terminal(4, kTerm4, "OTRO.QEO").count(2));
  char text[251];
  uint32_t sequence = 77;
  auto fresh_area = [&] { std::memset(text, 0x7F, sizeof text); };
  auto untouched = [&] { return std::all_of(text, text + sizeof text, [](char c) { return c == 0x7F; }); };

  fresh_area();
  EXPECT_EQ(quorvan_ReadFromTermNew(4, text, &sequence), 0);
  EXPECT_EQ(sequence, 0u);
  EXPECT_TRUE(untouched());

  Bytes first(19, 'h'), second(19, 'h');
  for (char c : std::string("primeiro")) first.push_back(static_cast<uint8_t>(c));
  for (char c : std::string("segundo")) second.push_back(static_cast<uint8_t>(c));
  exchange(34, first, kTerm4);
  exchange(34, second, kTerm4);
  fresh_area();
  ASSERT_EQ(quorvan_ReadFromTermNew(4, text, &sequence), 7);
  EXPECT_STREQ(text, "segundo");
  EXPECT_EQ(sequence, 2u) << "the first report was replaced unread: the count shows it";

  fresh_area();
  sequence = 77;
  EXPECT_EQ(quorvan_ReadFromTermNew(4, text, &sequence), 0) << "nothing new since";
  EXPECT_EQ(sequence, 2u);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(ReadFromTerm(4, text), 7) << "the old reading still shows the last text";
  EXPECT_STREQ(text, "segundo");

  // A report too short to carry a text stores the empty text: new all the same.
  exchange(34, {'a', 'b', 'c'}, kTerm4);
  fresh_area();
  // The return value is 0 both for nothing new and for a new empty text. The difference shows in
  // the count, which moves from 2 to 3, and in text[0], which is now written.
  EXPECT_EQ(quorvan_ReadFromTermNew(4, text, &sequence), 0);
  EXPECT_EQ(sequence, 3u);
  EXPECT_EQ(text[0], '\0');
  EXPECT_TRUE(std::all_of(text + 1, text + sizeof text, [](char c) { return c == 0x7F; }));

  // Without a place for the count the text is handed over, and taken.
  Bytes third(19, 'h');
  for (char c : std::string("terceiro")) third.push_back(static_cast<uint8_t>(c));
  exchange(34, third, kTerm4);
  fresh_area();
  ASSERT_EQ(quorvan_ReadFromTermNew(4, text, nullptr), 8);
  EXPECT_STREQ(text, "terceiro");
  EXPECT_EQ(quorvan_ReadFromTermNew(4, text, &sequence), 0);
  EXPECT_EQ(sequence, 4u);

  // Other slots keep their own counts; no slot past 31.
  sequence = 77;
  EXPECT_EQ(quorvan_ReadFromTermNew(3, text, &sequence), 0);
  EXPECT_EQ(sequence, 0u);
  for (uint16_t bad : {uint16_t{32}, uint16_t{0xFFFF}}) {
    fresh_area();
    sequence = 77;
    EXPECT_EQ(quorvan_ReadFromTermNew(bad, text, &sequence), 0) << bad;
    EXPECT_EQ(sequence, 0u) << bad;
    EXPECT_TRUE(untouched()) << bad;
  }
}

// One thread posts T1 to at most T400, about 3 ms apart, while the terminal asks 15 times. Texts
// may replace each other unread, so gaps in the numbers are allowed; a number that repeats or
// falls back, or a missing last one, is not.
TEST_F(Line, TextsPostedDuringRequestsAreDeliveredOnceAndInOrder) {
  start_one();
  std::atomic<bool> stop{false};
  std::atomic<int> last_posted{0};
  std::thread host([&] {
    for (int i = 1; i <= 400 && !stop; ++i) {
      SendToTerm(0, ("T" + std::to_string(i)).c_str());
      last_posted = i;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<int> got;
  for (int round = 0; round < 15; ++round) {
    HostFrame f = exchange(31, {});
    auto data = f.data();
    ASSERT_TRUE(data);
    ASSERT_GE(data->size(), 5u);
    // Skips the three digits and the 00 in front and drops the 00 at the end; the size check above
    // keeps the range valid for the empty text, where it has no characters. substr(1) then drops
    // the T.
    std::string text(data->begin() + 4, data->end() - 1);
    if (!text.empty()) got.push_back(std::stoi(text.substr(1)));
  }
  stop = true;
  // After the join nothing more is posted, so one further request must take whatever is still
  // pending. If that is nothing, the last text was already taken in the loop and stands at the
  // back of got.
  host.join();
  HostFrame f = exchange(31, {});
  auto data = f.data();
  ASSERT_TRUE(data);
  std::string rest(data->begin() + 4, data->end() - 1);
  if (!rest.empty()) got.push_back(std::stoi(rest.substr(1)));
  ASSERT_FALSE(got.empty());
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]) << "delivered twice or out of order";
  EXPECT_EQ(got.back(), last_posted.load()) << "the last text was lost";
}

// --- downloads ------------------------------------------------------------------

struct FileCase {
  const char* name;
  Bytes file;
  std::vector<Block> blocks;
};

Bytes signed_file(const char* signature, const Bytes& program) {
  Bytes f(signature, signature + 7);
  for (uint8_t b : program) f.push_back(b);
  return f;
}

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Plain files load from 0x1600, signed ones from 0x9600 without their seven signature bytes, in
// upper or lower case. Each block adds 800 (0x320): 0x1600, 0x1920. A file of exactly 800 or 1600
// bytes must not bring an empty extra block, a signature alone gives no block at all, and QELDROS
// or QEL is ordinary program content.
std::vector<FileCase> file_cases() {
  Bytes p800 = pattern(800), p1600 = pattern(1600), p900 = pattern(900, 5);
  return {
      {"exactly_800", p800, {{0x1600, p800}}},
      {"exactly_1600", p1600, {{0x1600, slice(p1600, 0, 800)}, {0x1920, slice(p1600, 800, 800)}}},
      {"lower_case_signature", signed_file("qeldrox", p900),
       {{0x9600, slice(p900, 0, 800)}, {0x9920, slice(p900, 800, 800)}}},
      {"mixed_case_signature_only", signed_file("QelDroX", {}), {}},
      {"not_quite_signed", signed_file("QELDROS", {}), {{0x1600, Bytes{'Q', 'E', 'L', 'D', 'R', 'O', 'S'}}}},
      {"shorter_than_a_signature", Bytes{'Q', 'E', 'L'}, {{0x1600, Bytes{'Q', 'E', 'L'}}}},
  };
}

class Downloads : public Line, public testing::WithParamInterface<FileCase> {};

TEST_P(Downloads, SendEveryBlockOnceInOrderAtThePaceThenTheEndFrame) {
  write_file("PROG.QEO", GetParam().file);
  start_one();
  Download d = download(2);
  EXPECT_TRUE(d.other.empty());
  expect_blocks(d.blocks, GetParam().blocks);
  ASSERT_TRUE(d.end);
  EXPECT_EQ(d.end->line, kEndFrame);
  expect_pace(d.blocks, *d.end);
  EXPECT_TRUE(boxes_after(100, 1).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, Downloads, testing::ValuesIn(file_cases()),
                         [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// Request 5 takes the name with its last letter replaced by 1: PROG.QEO becomes PROG.QE1. Both
// files exist with different sizes and seeds, so sending the first one would show.
TEST_F(Line, SecondProgramFileIsSentForRequest5) {
  write_file("PROG.QEO", pattern(100, 1));
  Bytes second = pattern(1000, 2);
  write_file("PROG.QE1", second);
  start_one();
  Download d = download(5);
  expect_blocks(d.blocks, {{0x1600, slice(second, 0, 800)}, {0x1920, slice(second, 800, 800)}});
  ASSERT_TRUE(d.end);
  EXPECT_EQ(d.end->line, kEndFrame);
}

TEST_F(Line, TheServiceWaitsItsPauseAfterTheEndFrame) {
  write_file("PROG.QEO", pattern(10));
  start_one();
  Download d = download(2);
  ASSERT_TRUE(d.end);
  // The request goes out right after the end frame arrives, yet its reply comes only after the
  // pause that follows the end frame just as it follows a block.
  HostFrame f = exchange(14, {});
  EXPECT_EQ(f.command(), 14);
  EXPECT_GE(ms_between(d.end->when, f.when), 230);
}

// What stands at PROG.QEO before the start.
enum class Planted { Nothing, EmptyFile, Fifo, LinkToDevZero };

struct WarningCase {
  const char* name;
  const char* app;        // the slot's application name
  Planted planted;
  uint8_t request;
  const char* warning;
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class Warnings : public Line, public testing::WithParamInterface<WarningCase> {};

TEST_P(Warnings, EndFrameAloneAndOneBox) {
  const WarningCase& c = GetParam();
  switch (c.planted) {
    case Planted::Nothing: break;
    case Planted::EmptyFile: write_file("PROG.QEO", {}); break;
    case Planted::Fifo: ASSERT_EQ(mkfifo("PROG.QEO", 0644), 0); break;
    case Planted::LinkToDevZero: ASSERT_EQ(symlink("/dev/zero", "PROG.QEO"), 0); break;
  }
  // Another slot keeps the configuration usable when this one declares nothing.
  start(testsupport::ConfigFile().terminal(0, kTerm, c.app).terminal(1, 6, "OTRO.QEO").count(2));
  Download d = download(c.request);
  EXPECT_TRUE(d.blocks.empty());
  ASSERT_TRUE(d.end);
  EXPECT_EQ(d.end->line, kEndFrame);
  auto shown = boxes_after(2000, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, c.warning);
  EXPECT_EQ(shown[0].second, "Quorvan.dll");
  // The service thread is free again for the next request.
  EXPECT_EQ(exchange(14, {}).command(), 14);
}

// The text depends on what failed: an empty file is not valid, a missing one, a FIFO and a device
// do not exist as programs, and a bare extension means no application. The missing_second_file
// case plants an empty PROG.QEO to show that request 5 judges PROG.QE1 alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Warnings,
    testing::Values(WarningCase{"empty_file", "PROG.QEO", Planted::EmptyFile, 2,
                                "O arquivo PROG.QEO nao e valido."},
                    WarningCase{"missing_file", "PROG.QEO", Planted::Nothing, 2,
                                "O aplicativo PROG.QEO declarado para o terminal 5 nao existe."},
                    WarningCase{"missing_second_file", "PROG.QEO", Planted::EmptyFile, 5,
                                "O aplicativo PROG.QE1 declarado para o terminal 5 nao existe."},
                    WarningCase{"no_application", ".QEO", Planted::Nothing, 2,
                                "Nenhum aplicativo declarado para o terminal 5"},
                    WarningCase{"fifo", "PROG.QEO", Planted::Fifo, 2,
                                "O aplicativo PROG.QEO declarado para o terminal 5 nao existe."},
                    WarningCase{"link_to_a_device", "PROG.QEO", Planted::LinkToDevZero, 2,
                                "O aplicativo PROG.QEO declarado para o terminal 5 nao existe."}),
    [](const testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

TEST_F(Line, EndComDuringADownloadStopsAtABlockAndTheNextRequestStartsAgain) {
  Bytes program = pattern(8000);  // ten blocks, about 2.5 s
  write_file("PROG.QEO", program);
  start_one();
  ASSERT_TRUE(far_->request(kTerm, 2, {}));
  std::vector<HostFrame> cut;
  for (int i = 0; i < 3; ++i) {
    auto f = far_->reply(kTerm, 2000);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->command(), 2);
    cut.push_back(*f);
  }
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(EndCom(), 0);
  const int64_t took = ms_between(asked, Clock::now());
  started_ = false;
  // Only three of the ten blocks had been read when EndCom was called. The other seven need about
  // 1.75 s at the 250 ms pace, so a return within a second shows that the transfer was not sat
  // out.
  EXPECT_LT(took, 1000) << "EndCom waited for the transfer";
  // Whatever block was already on its way may still arrive; no end frame may.
  while (auto f = far_->reply(kTerm, 600)) {
    EXPECT_EQ(f->command(), 2) << "a cut program must not end with the end frame";
    cut.push_back(*f);
  }
  EXPECT_LT(cut.size(), 10u);
  const std::string log = sandbox_.read_file("excecoes.txt");
  EXPECT_EQ(log.find("nao respondeu"), std::string::npos) << log;
  // rfind with position 0 finds the text only at the very start of the log. The number of blocks
  // that follows is left open, since it depends on the moment at which EndCom took effect.
  EXPECT_EQ(log.rfind("Envio de PROG.QEO ao terminal 5 interrompido apos ", 0), 0u) << log;

  // The terminal's next request downloads the program from the start.
  start_one();
  Download d = download(2, 3000);
  std::vector<Block> want;
  for (size_t i = 0; i < 10; ++i)
    want.push_back({static_cast<uint16_t>(0x1600 + 800 * i), slice(program, 800 * i, 800)});
  expect_blocks(d.blocks, want);
  ASSERT_TRUE(d.end);
  EXPECT_EQ(d.end->line, kEndFrame);
}

// The largest plain program: its last byte lands at 0xFFFF.
TEST_F(Line, TheLargestProgramDownloadsWhileTheHostPumpsMessages) {
  Bytes program = pattern(65536 - 5632, 9);
  write_file("PROG.QEO", program);
  start_one();
  std::atomic<bool> done{false};
  Download d;
  std::thread terminal([&] {
    d = download(2, 3000);
    done = true;
  });
  while (!done) PumpMessages(50);
  terminal.join();

  ASSERT_EQ(d.blocks.size(), 75u);
  std::vector<Block> want;
  for (size_t i = 0; i < 75; ++i)
    want.push_back({static_cast<uint16_t>(0x1600 + 800 * i), slice(program, 800 * i, 800)});
  EXPECT_EQ(want[74].load, 0xFD40);  // 64832, and its 704 bytes end at 0xFFFF
  expect_blocks(d.blocks, want);
  ASSERT_TRUE(d.end);
  EXPECT_EQ(d.end->line, kEndFrame);
  expect_pace(d.blocks, *d.end);
  int64_t total = ms_between(d.blocks.front().when, d.end->when);
  EXPECT_GE(total, 75 * 250 - 50);
  EXPECT_LE(total, 75 * 250 + 3000);
  std::string log = sandbox_.read_file("excecoes.txt");
  EXPECT_EQ(log.find("atual:"), std::string::npos) << log;
}

}  // namespace

// --- nothing handed over is lost ---------------------------------------------

// A host thread that queues frames to another address while the terminal is
// served; it numbers what EscrevePorta accepted in the frame's first two bytes.
class HostWriter {
 public:
  HostWriter(uint16_t address, uint8_t command, size_t length)
      : address_(address), command_(command), length_(length) {}
  // A std::thread destroyed while still joinable ends the process, so a case that leaves by a
  // failed ASSERT needs this join.
  ~HostWriter() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      Bytes data(length_, 0x10);  // all DLE: the longest frame there is
      while (!stop_) {
        data[0] = static_cast<uint8_t>(accepted_ >> 8);
        data[1] = static_cast<uint8_t>(accepted_ & 0xFF);
        // A refused frame is tried again with the same number, because only a 0 from EscrevePorta
        // moves accepted_ on. The accepted frames are thus numbered 0, 1, 2 without gaps.
        if (EscrevePorta(address_, data.data(), command_, static_cast<int16_t>(length_)) == 0) ++accepted_;
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int accepted() const { return accepted_; }

 private:
  uint16_t address_;
  uint8_t command_;
  size_t length_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Everything the far end reads until the line has been quiet of non-polls for quiet_ms.
std::vector<HostFrame> frames_until_quiet(FarTerminal& far, uint32_t quiet_ms) {
  std::vector<HostFrame> got;
  auto last = Clock::now();
  // A frame that is not a poll restarts the wait, so a HostWriter has to be stopped first or the
  // loop may go on and on. The 50 ms steps let the time be checked while nothing comes.
  while (ms_between(last, Clock::now()) < quiet_ms) {
    auto f = far.next(50);
    if (!f || f->is_poll()) continue;
    got.push_back(*f);
    last = Clock::now();
  }
  return got;
}

TEST_F(Line, DownloadBesideAHostWriterAndAStalledReaderSendsEveryBlockOnce) {
  Bytes program = pattern(24 * 800, 5);
  write_file("PROG.QEO", program);
  start_one();
  HostWriter writer(99, 0x0E, 2042);
  ASSERT_TRUE(far_->request(kTerm, 2, {}));
  writer.start();
  std::vector<HostFrame> seen;
  for (int i = 0; i < 4; ++i) {
    auto f = far_->next(3000);
    ASSERT_TRUE(f);
    seen.push_back(*f);
  }
  // The terminal stops reading for 4 s: the line backs up under the blocks.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (;;) {
    auto f = far_->next(6000);
    ASSERT_TRUE(f) << "the transfer stopped";
    seen.push_back(*f);
    if (f->destination() == kTerm && f->command() == 3) break;
  }
  writer.stop();
  for (const HostFrame& f : frames_until_quiet(*far_, 1500)) seen.push_back(f);

  std::vector<HostFrame> blocks;
  size_t end_at = 0, first_block_at = seen.size();
  std::vector<int> host_numbers;
  for (size_t i = 0; i < seen.size(); ++i) {
    const HostFrame& f = seen[i];
    if (f.destination() == kTerm && f.command() == 2) {
      first_block_at = std::min(first_block_at, i);
      blocks.push_back(f);
    } else if (f.destination() == kTerm && f.command() == 3) {
      end_at = i;
    } else if (f.destination() == 99) {
      auto data = f.data();
      ASSERT_TRUE(data && data->size() == 2042) << "a host frame was cut";
      host_numbers.push_back((*data)[0] << 8 | (*data)[1]);
      EXPECT_TRUE(i < first_block_at || i > end_at || end_at == 0) << "a host frame between the blocks";
    }
  }
  // Both ends of the transfer are known now, so each frame from the first block up to the end
  // frame is checked to be addressed to the terminal.
  for (size_t i = first_block_at; i < end_at; ++i)
    EXPECT_EQ(seen[i].destination(), kTerm) << "frame " << i << " inside the transfer";
  std::vector<Block> want;
  for (size_t i = 0; i < 24; ++i)
    want.push_back({static_cast<uint16_t>(0x1600 + 800 * i), slice(program, 800 * i, 800)});
  expect_blocks(blocks, want);
  EXPECT_EQ(seen[end_at].line, kEndFrame);
  // Every frame EscrevePorta accepted reached the line, once, in order.
  std::vector<int> expected(static_cast<size_t>(writer.accepted()));
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
  EXPECT_EQ(host_numbers, expected);
  EXPECT_EQ(sandbox_.read_file("excecoes.txt"), "");
}

TEST_F(Line, AHostFrameWithTheEndCommandNeitherEndsNorEntersADownload) {
  Bytes program = pattern(6 * 800, 6);
  write_file("PROG.QEO", program);
  start_one();
  ASSERT_TRUE(far_->request(kTerm, 2, {}));
  std::vector<HostFrame> seen;
  auto first = far_->next(3000);
  ASSERT_TRUE(first);
  seen.push_back(*first);
  // This frame has command 3 like the end frame but goes to address 99. It is accepted and held
  // back until the transfer is over, so the next attempt finds the place taken and gets 1. The
  // loop below therefore tests destination and command together.
  EXPECT_EQ(EscrevePorta(99, nullptr, 3, 0), 0) << "the host's buffer is free";
  EXPECT_EQ(EscrevePorta(99, nullptr, 3, 0), 1) << "a second frame finds it busy while the transfer runs";
  for (;;) {
    auto f = far_->next(3000);
    ASSERT_TRUE(f);
    if (f->is_poll()) continue;
    seen.push_back(*f);
    if (f->destination() == kTerm && f->command() == 3) break;
  }
  for (const HostFrame& f : frames_until_quiet(*far_, 800)) seen.push_back(f);
  ASSERT_EQ(seen.size(), 8u);  // six blocks, the end frame, then the host's frame
  std::vector<HostFrame> blocks(seen.begin(), seen.begin() + 6);
  std::vector<Block> want;
  for (size_t i = 0; i < 6; ++i)
    want.push_back({static_cast<uint16_t>(0x1600 + 800 * i), slice(program, 800 * i, 800)});
  expect_blocks(blocks, want);
  EXPECT_EQ(seen[6].line, kEndFrame);
  EXPECT_EQ(seen[7].line, (Bytes{0x10, 0x02, 0x00, 0x63, 0x00, 0x01, 0x03, 0x00, 0x00, 0x10, 0x03, 0x73}));
}

TEST_F(Line, MessageRequestsBesideAHostWriterDeliverEveryText) {
  start_one();
  HostWriter writer(99, 0x0E, 40);
  writer.start();
  for (int i = 0; i < 10; ++i) {
    const std::string text = "texto " + std::to_string(i);
    ASSERT_EQ(SendToTerm(0, text.c_str()), static_cast<int32_t>(text.size()));
    HostFrame f = exchange(31, {});
    ASSERT_EQ(f.command(), 31) << "request " << i << " was answered by another frame";
    // The texts run from "texto 0" to "texto 9", seven characters each, so a single digit holds
    // the length and the data begin with 0 0 7.
    Bytes want = {'0', '0', static_cast<uint8_t>('0' + text.size()), 0};
    want.insert(want.end(), text.begin(), text.end());
    want.push_back(0);
    EXPECT_EQ(f.data(), want) << "request " << i;
  }
  HostFrame none = exchange(31, {});
  EXPECT_EQ(none.data(), (Bytes{'0', '0', '0', 0, 0}));
  writer.stop();
}

TEST_F(Line, ASuspendedDownloadIsEndedByTheRestartAndLeavesNothingOpen) {
  Bytes program = pattern(24 * 800, 7);
  write_file("PROG.QEO", program);
  start_one();
  // Settled: the service thread is up and the line is polled.
  ASSERT_TRUE(exchange(14, {}).command() == 14);
  // Counted after a served request, when threads and port are in place, so that equal counts after
  // the restart mean that the old threads have ended and the program file is closed.
  const size_t threads = testsupport::count_entries("/proc/self/task");
  const size_t descriptors = testsupport::count_entries("/proc/self/fd");
  ASSERT_TRUE(far_->request(kTerm, 2, {}));
  ASSERT_TRUE(far_->reply(kTerm, 3000));
  ASSERT_EQ(Suspende(), 0);
  // The watchdog runs on this thread: two ticks without progress restart.
  const auto suspended = Clock::now();
  bool restarted = false;
  while (!restarted && ms_between(suspended, Clock::now()) < 15000) {
    PumpMessages(50);
    restarted = sandbox_.read_file("excecoes.txt").find("atual: ") != std::string::npos;
  }
  ASSERT_TRUE(restarted);
  const auto restart = Clock::now();
  bool polled = false;
  while (!polled && ms_between(restart, Clock::now()) < 3000) {
    PumpMessages(10);
    auto f = far_->next(10);
    polled = f && f->is_poll();
  }
  EXPECT_TRUE(polled);
  EXPECT_LT(ms_between(restart, Clock::now()), 1500) << "the restart waited for the old threads";
  EXPECT_EQ(testsupport::count_entries("/proc/self/task"), threads) << "the old threads ended";
  EXPECT_EQ(testsupport::count_entries("/proc/self/fd"), descriptors) << "the program file is closed";
  const std::string log = sandbox_.read_file("excecoes.txt");
  EXPECT_EQ(log.find("nao respondeu"), std::string::npos) << log;
  // The terminal asks again and gets the whole program.
  Download d = download(2, 3000);
  ASSERT_EQ(d.blocks.size(), 24u);
  ASSERT_TRUE(d.end);
}
