// SPDX-License-Identifier: MIT
// AtendeComando and EnviaAplicativo on their own: the frames they hand to
// EscrevePorta, the text slots they touch and the warnings they raise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/local_time.h"
#include "quorvan/command_service.h"
#include "quorvan/download.h"
#include "tests/quorvan_service/recording_host.h"
#include "tests/support/blackbox.h"

namespace {

using Bytes = std::vector<uint8_t>;
using servicetest::QueuedFrame;

constexpr uint16_t kTerm = 5;
// The reader that took the request; the recording host stands in for its engine.
const quorvan::Reader kReader{};

// memcpy takes config.bytes.size() bytes, so file.bytes must be at least that long.
quorvan::NetworkConfig config_from(const testsupport::ConfigFile& file) {
  quorvan::NetworkConfig config;
  std::memcpy(config.bytes.data(), file.bytes.data(), config.bytes.size());
  return config;
}

void write_file(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes pattern(size_t n, unsigned seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// The clock the repeated download warnings are timed by. Every case starts
// well over a minute after the one before, so that no case sees the warnings
// of another held back.
int64_t g_warning_now = 0;
int64_t WarningNow() { return g_warning_now; }
void NextWarningMinute() {
  g_warning_now += 2 * quorvan::kWarningRepeatMs;
  quorvan::SetWarningClock(&WarningNow);
}

class Service : public testing::Test {
 protected:
  void SetUp() override {
    servicetest::reset_recording_host();
    work_.assign(quorvan::kWorkBufferSize, 0xEE);
    NextWarningMinute();
  }
  void TearDown() override {
    platform::set_clock_source(nullptr);
    quorvan::SetWarningClock(nullptr);
  }

  void configure(const testsupport::ConfigFile& file) { servicetest::set_config(config_from(file)); }

  bool serve(int8_t command, const Bytes& request, int index = 0, int claimed = -1) {
    std::copy(request.begin(), request.end(), work_.begin());
    uint16_t length = claimed < 0 ? static_cast<uint16_t>(request.size()) : static_cast<uint16_t>(claimed);
    return quorvan::AtendeComando(kReader, kTerm, work_.data(), command, length, index);
  }

  testsupport::Sandbox sandbox_;
  // Exactly the work buffer's size, so that a read or write beyond it shows
  // under the address sanitizer.
  std::vector<uint8_t> work_;
};

TEST_F(Service, TimeOfDayBeforeTenLeadsWithASpace) {
  platform::set_clock_source([] { return platform::LocalTime{2004, 3, 2, 9, 5, 7, 2}; });
  ASSERT_TRUE(serve(27, {}));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].address, kTerm);
  EXPECT_EQ(frames[0].command, 27);
  // The time is 9:05:07: the hour is padded with a space (0x20), minutes and seconds with zeros,
  // so the text has eight characters as it has at ten o'clock.
  EXPECT_EQ(frames[0].data, (Bytes{0x20, 0x39, 0x3A, 0x30, 0x35, 0x3A, 0x30, 0x37}));
}

TEST_F(Service, TimeOfDayFromTenOnIsAllDigits) {
  platform::set_clock_source([] { return platform::LocalTime{2004, 3, 2, 10, 0, 0, 2}; });
  ASSERT_TRUE(serve(27, {}));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, (Bytes{'1', '0', ':', '0', '0', ':', '0', '0'}));
}

TEST_F(Service, DateIsYearMonthDayWithoutSeparators) {
  platform::set_clock_source([] { return platform::LocalTime{2004, 3, 2, 9, 5, 7, 2}; });
  ASSERT_TRUE(serve(28, {}));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 28);
  EXPECT_EQ(frames[0].data, (Bytes{'2', '0', '0', '4', '0', '3', '0', '2'}));
}

TEST_F(Service, ClockIsReadOncePerRequest) {
  int reads = 0;
  platform::set_clock_source([&reads] {
    ++reads;
    return platform::LocalTime{2004, 3, 2, 9, 5, 7, 2};
  });
  ASSERT_TRUE(serve(14, {}));
  ASSERT_TRUE(serve(27, {}));
  // Two requests, two reads: the fields of one answer come from a single reading and cannot
  // straddle a change of minute.
  EXPECT_EQ(reads, 2);
}

TEST_F(Service, StageTextNamesTheRequest) {
  ASSERT_TRUE(serve(14, {1, 2, 3}, 2));
  // Term is the address, i the slot and Size the data length. The space after \xBA also ends the
  // hex escape, which would otherwise take in further hex digits.
  EXPECT_EQ(servicetest::laco_stage(), "dentro de atende comando n\xBA 14.\r\nTerm=5 i=2 Size=3");
}

TEST_F(Service, AcknowledgeIsCommand14WithoutData) {
  ASSERT_TRUE(serve(14, {9, 9}));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 14);
  EXPECT_TRUE(frames[0].data.empty());
}

class Refused : public testing::TestWithParam<int> {};

TEST_P(Refused, CodesAreLeftToTheCallersRefusal) {
  servicetest::reset_recording_host();
  std::vector<uint8_t> work(quorvan::kWorkBufferSize, 0);
  EXPECT_FALSE(quorvan::AtendeComando(kReader, kTerm, work.data(), static_cast<int8_t>(GetParam()), 0, 0));
  EXPECT_TRUE(servicetest::queued_frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, Refused, testing::Values(0, 1, 3, 4, 6, 7, 8, 9, 13, 15, 26, 29, 30, 32,
                                                         33, 35, 50, 51, 127, -1, -128),
                         [](const testing::TestParamInfo<int>& info) {
                           return (info.param < 0 ? "CodeMinus" : "Code") + std::to_string(std::abs(info.param));
                         });

TEST_F(Service, MessageRequestWithNothingPending) {
  ASSERT_TRUE(serve(31, {}));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 31);
  EXPECT_EQ(frames[0].data, (Bytes{'0', '0', '0', 0x00, 0x00}));
}

TEST_F(Service, MessageRequestTakesAFullSlotOnce) {
  std::string text;
  for (int i = 0; i < 250; ++i) text.push_back(static_cast<char>('A' + i % 26));
  servicetest::set_to_term_text(3, text);
  ASSERT_TRUE(serve(31, {}, 3));
  ASSERT_TRUE(serve(31, {}, 3));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 2u);
  // Three digits, 00, 250 characters and 00 make 255 bytes. The second request finds the slot
  // emptied, since a reply that was queued takes the text with it.
  Bytes expected = {'2', '5', '0', 0x00};
  expected.insert(expected.end(), text.begin(), text.end());
  expected.push_back(0x00);
  ASSERT_EQ(frames[0].data.size(), 255u);
  EXPECT_EQ(frames[0].data, expected);
  EXPECT_EQ(frames[1].data, (Bytes{'0', '0', '0', 0x00, 0x00}));
  EXPECT_EQ(servicetest::to_term_text(3), "");
}

TEST_F(Service, MessageReportsKeepOnlyTheLastText) {
  // This text ends at its 00, the second one at the end of its 26 bytes. The buffer then still
  // holds the last o of the first text at byte 26, so a service that ignored the length would
  // store "Segundoo".
  Bytes first = {'a', 'b', 'c', 'd', 'e', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                 'P', 'r', 'i', 'm', 'e', 'i', 'r', 'o', 0x00, 'x'};
  Bytes second = {'v', 'w', 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                  'S', 'e', 'g', 'u', 'n', 'd', 'o'};
  ASSERT_TRUE(serve(34, first, 4));
  ASSERT_TRUE(serve(34, second, 4));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].command, 34);
  EXPECT_EQ(frames[0].data, (Bytes{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(frames[1].data, (Bytes{'v', 'w', 'x', 'y', 'z'}));
  EXPECT_EQ(servicetest::from_term_text(4), "Segundo");
}

TEST_F(Service, MessageReportWithoutTextPositionStoresTheEmptyText) {
  ASSERT_TRUE(serve(34, Bytes(19, 'k'), 1));
  ASSERT_EQ(servicetest::from_term_text(1), "");
  Bytes with_text(19, 'k');
  with_text.push_back('T');
  ASSERT_TRUE(serve(34, with_text, 1));
  ASSERT_EQ(servicetest::from_term_text(1), "T");
  // The T of the report before still stands at byte 19, but 18 bytes do not reach it, so the slot
  // is emptied. A report of 19 bytes ends just before the text position, and one of 20 carries one
  // character.
  ASSERT_TRUE(serve(34, Bytes(18, 'k'), 1));
  EXPECT_EQ(servicetest::from_term_text(1), "");
}

TEST_F(Service, MessageReportShorterThanItsEchoSendsZerosNotStaleBytes) {
  // Bytes 2 to 4 of the buffer hold 0xEE here. The echo is five bytes whatever the length, and the
  // ones the report did not bring go out as 00.
  ASSERT_TRUE(serve(34, {'Q', 'R'}, 1));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, (Bytes{'Q', 'R', 0x00, 0x00, 0x00}));
}

TEST_F(Service, MessageReportTextIsCutTo250) {
  Bytes report(19, 'h');
  report.insert(report.end(), 279, 'L');
  ASSERT_EQ(report.size(), 298u);
  ASSERT_TRUE(serve(34, report, 0));
  EXPECT_EQ(servicetest::from_term_text(0), std::string(250, 'L'));
}

TEST_F(Service, AClaimedLengthBeyondTheWorkBufferReadsNothingPastIt) {
  // No zero anywhere: the text would run on past the buffer if the claim were trusted.
  std::fill(work_.begin(), work_.end(), 'M');
  ASSERT_TRUE(quorvan::AtendeComando(kReader, kTerm, work_.data(), 34, 65535, 0));
  EXPECT_EQ(servicetest::from_term_text(0), std::string(250, 'M'));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Bytes(5, 'M'));
}

TEST_F(Service, TextServicesWithoutASlotAreRefused) {
  servicetest::set_to_term_text(0, "pendente");
  // Slots run from 0 to 31, so -1 and 32 lie just outside on either side. The text pending in slot
  // 0 must stay, which shows that a bad index is not bent to a valid one.
  EXPECT_FALSE(serve(31, {}, -1));
  EXPECT_FALSE(serve(34, Bytes(25, 'z'), 32));
  EXPECT_TRUE(servicetest::queued_frames().empty());
  EXPECT_EQ(servicetest::to_term_text(0), "pendente");
  // Time, date and acknowledge need no slot.
  EXPECT_TRUE(serve(14, {}, -1));
  EXPECT_TRUE(serve(27, {}, -1));
  EXPECT_TRUE(serve(28, {}, -1));
}

// --- downloads ---------------------------------------------------------------

struct Block {
  uint16_t load;
  Bytes file_bytes;  // up to 800; the rest of the block must be zeros
};

// The recorded data come without header or check byte: two address bytes, high byte first, and 800
// of program. The count includes the end frame, so back() is valid even when no block is expected.
void expect_download(const std::vector<QueuedFrame>& frames, const std::vector<Block>& blocks) {
  ASSERT_EQ(frames.size(), blocks.size() + 1);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_EQ(frames[i].address, kTerm);
    EXPECT_EQ(frames[i].command, 2);
    ASSERT_EQ(frames[i].data.size(), 802u);
    EXPECT_EQ(frames[i].data[0], blocks[i].load >> 8);
    EXPECT_EQ(frames[i].data[1], blocks[i].load & 0xFF);
    Bytes body(frames[i].data.begin() + 2, frames[i].data.end());
    Bytes expected = blocks[i].file_bytes;
    expected.resize(800, 0x00);
    EXPECT_EQ(body, expected);
  }
  EXPECT_EQ(frames.back().command, 3);
  EXPECT_TRUE(frames.back().data.empty());
}

// from must not lie past the end of b; a range that runs beyond it is cut there.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + std::min(b.size(), from + n));
}

TEST_F(Service, ShortLastBlockCarriesZerosNotThePreviousBlock) {
  configure(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1));
  // 1601 = 2 * 800 + 1, so the third block has one file byte and 799 zeros. A buffer not cleared
  // between blocks would show the second block's bytes there.
  Bytes file = pattern(1601);
  write_file("PROG.QEO", file);
  ASSERT_TRUE(serve(2, {}));
  expect_download(servicetest::queued_frames(), {{0x1600, slice(file, 0, 800)},
                                                  {0x1920, slice(file, 800, 800)},
                                                  {0x1C40, slice(file, 1600, 1)}});
  EXPECT_TRUE(servicetest::warnings().empty());
}

TEST_F(Service, BlocksArePaced250MsAndTheEndFrameIsFollowedByAPause) {
  configure(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1));
  write_file("PROG.QEO", pattern(1600));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(serve(2, {}));
  auto done = std::chrono::steady_clock::now();
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 3u);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The first block goes out at once, and a pause of 250 ms follows each frame, the end frame
  // included: two blocks and the end frame take at least 750 ms. Times are taken on the queueing
  // side, not at the far end of a line, so the full 250 can be asked for.
  EXPECT_LT(ms(frames[0].when - start), 100);
  EXPECT_GE(ms(frames[1].when - frames[0].when), 250);
  EXPECT_GE(ms(frames[2].when - frames[1].when), 250);
  EXPECT_GE(ms(done - frames[2].when), 250);
}

Bytes signed_file(const Bytes& program) {
  static const char kSignature[] = "QELDROX";
  Bytes file(kSignature, kSignature + 7);
  file.resize(7 + program.size());
  std::copy(program.begin(), program.end(), file.begin() + 7);
  return file;
}

// The load address is 16 bits: a program that would pass 0xFFFF is refused
// whole (the end frame and the invalid-file warning), plain from 5632 and
// signed from 38400 alike, instead of wrapping over the terminal's low memory.
TEST_F(Service, ProgramPastTheTopOfTheAddressRangeIsRefusedWhole) {
  struct Case {
    const char* what;
    Bytes file;
  };
  const Case cases[] = {
      {"plain, one byte past 0xFFFF", pattern(65536 - 5632 + 1)},
      {"signed, one byte past 0xFFFF", signed_file(pattern(65536 - 38400 + 1, 11))},
      {"signed, a megabyte", signed_file(pattern(1 << 20, 5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    servicetest::reset_recording_host();
    NextWarningMinute();
    configure(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1));
    write_file("PROG.QEO", c.file);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(serve(2, {}));
    const auto frames = servicetest::queued_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, 3);
    EXPECT_TRUE(frames[0].data.empty());
    EXPECT_EQ(servicetest::warnings(), std::vector<std::string>{"O arquivo PROG.QEO nao e valido."});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "blocks were paced";
  }
}

TEST_F(Service, SignedProgramEndingAtTheTopOfTheAddressRangeGoesWhole) {
  configure(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1));
  // 27136 bytes after the signature take the load address from 38400 to 65536.
  Bytes program = pattern(65536 - 38400, 11);
  write_file("PROG.QEO", signed_file(program));
  ASSERT_TRUE(serve(2, {}));
  std::vector<Block> expected;
  for (size_t i = 0; i < 34; ++i) expected.push_back({0, slice(program, i * 800, 800)});
  expected[0].load = 0x9600;
  expected[1].load = 0x9920;
  for (size_t i = 2; i < 34; ++i) expected[i].load = static_cast<uint16_t>(0x9600 + 800 * i);
  expected[33].load = 0xFD20;  // 64800: its 736 bytes end at 0xFFFF
  expect_download(servicetest::queued_frames(), expected);
  EXPECT_TRUE(servicetest::warnings().empty());
}

TEST_F(Service, ReadOnlyProgramStillDownloads) {
  configure(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1));
  Bytes file = pattern(10);
  write_file("PROG.QEO", file);
  ASSERT_EQ(chmod("PROG.QEO", 0444), 0);
  auto body = [&] {
    ASSERT_TRUE(serve(2, {}));
    expect_download(servicetest::queued_frames(), {{0x1600, file}});
    EXPECT_TRUE(servicetest::warnings().empty());
  };
  if (geteuid() != 0) return body();
  // Root may write any file: the download runs as nobody in a child instead.
  ASSERT_EQ(chmod(sandbox_.dir().c_str(), 0755), 0);
  auto child = testsupport::run_in_child([&] {
    // The group is dropped before the user: once the process is no longer root, setgid would be
    // refused. 97 stands for a failed drop and 96 for a file that is still writable, which keeps
    // both apart from a failed check, 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 97;
    if (access("PROG.QEO", W_OK) == 0) return 96;
    body();
    // Failures recorded in the child do not reach the parent's test result, so they travel as the
    // exit code.
    return testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(Service, SecondProgramIsTheDerivedNameWithItsDot) {
  // The terminal's program is declared in slot 2 and slot 0 belongs to another terminal, so the
  // name must come from the given index. Both files exist, and PROG.QE1 alone may be sent.
  configure(testsupport::ConfigFile().terminal(0, 7, "X.QEO").terminal(2, kTerm, "PROG.QEO").count(2));
  Bytes first = pattern(30, 1), second = pattern(40, 2);
  write_file("PROG.QEO", first);
  write_file("PROG.QE1", second);
  ASSERT_TRUE(serve(5, {}, 2));
  expect_download(servicetest::queued_frames(), {{0x1600, second}});
}

TEST_F(Service, SecondProgramOfASlotWithoutApplicationIsReportedMissing) {
  // A bare extension counts as no application for request 2, but request 5 derives .QE1 from it
  // and reports that file as missing.
  configure(testsupport::ConfigFile().terminal(0, kTerm, ".QEO").count(1));
  ASSERT_TRUE(serve(5, {}));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 3);
  EXPECT_EQ(servicetest::warnings(),
            std::vector<std::string>{"O aplicativo .QE1 declarado para o terminal 5 nao existe."});
}

TEST_F(Service, DownloadForATerminalWithoutASlotEndsAtOnce) {
  configure(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1));
  write_file("PROG.QEO", pattern(100));
  // PROG.QEO exists and is declared for this address, yet index -1 names no slot: the address
  // alone is not used to look the program up.
  ASSERT_TRUE(serve(2, {}, -1));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 3);
  EXPECT_EQ(servicetest::warnings(),
            std::vector<std::string>{"Nenhum aplicativo declarado para o terminal 5"});
}

TEST_F(Service, ANameFillingItsWholeFieldIsCutAtSixtyThreeCharacters) {
  // 64 characters leave no room for a closing 00 in the field, so the name is taken as its first
  // 63, and the file is planted under that shorter name.
  std::string name(64, 'N');
  configure(testsupport::ConfigFile().terminal(0, kTerm, name).count(1));
  write_file(std::string(63, 'N'), pattern(20));
  ASSERT_TRUE(serve(2, {}));
  expect_download(servicetest::queued_frames(), {{0x1600, pattern(20)}});
}

TEST_F(Service, ADirectoryIsNoProgram) {
  configure(testsupport::ConfigFile().terminal(0, kTerm, "DIR.QEO").count(1));
  // On Linux a directory can be opened for reading, so a successful open does not prove a program;
  // it is reported like a missing file.
  ASSERT_EQ(mkdir("DIR.QEO", 0755), 0);
  ASSERT_TRUE(serve(2, {}));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 3);
  EXPECT_EQ(servicetest::warnings(),
            std::vector<std::string>{"O aplicativo DIR.QEO declarado para o terminal 5 nao existe."});
}

// Neither a FIFO (its first read would hold the service thread for ever) nor
// a device (blocks without end) is a program, whether named directly or
// through a link. Each runs in a child with a short bound, so that a download
// that waits fails the case.
struct NotAProgram {
  const char* name;
  std::function<bool()> plant;  // puts it at "PROG.QEO"; false when that failed
};
void PrintTo(const NotAProgram& c, std::ostream* os) { *os << c.name; }

class NotAProgramFile : public testing::TestWithParam<NotAProgram> {
 protected:
  void SetUp() override {
    servicetest::reset_recording_host();
    NextWarningMinute();
  }
  void TearDown() override { quorvan::SetWarningClock(nullptr); }
  testsupport::Sandbox sandbox_;
};

TEST_P(NotAProgramFile, EndFrameAloneAndTheMissingFileWarning) {
  servicetest::set_config(config_from(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1)));
  ASSERT_TRUE(GetParam().plant());
  auto child = testsupport::run_in_child(
      [] {
        std::vector<uint8_t> work(quorvan::kWorkBufferSize, 0xEE);
        EXPECT_TRUE(quorvan::AtendeComando(kReader, kTerm, work.data(), 2, 0, 0));
        auto frames = servicetest::queued_frames();
        EXPECT_EQ(frames.size(), 1u);
        if (!frames.empty()) {
          EXPECT_EQ(frames[0].command, 3);
          EXPECT_TRUE(frames[0].data.empty());
        }
        EXPECT_EQ(servicetest::warnings(),
                  std::vector<std::string>{"O aplicativo PROG.QEO declarado para o terminal 5 nao existe."});
        return testing::Test::HasFailure() ? 1 : 0;
      },
      5);
  EXPECT_TRUE(child.exited) << "the download did not come back (signal " << child.signal << ")";
  EXPECT_EQ(child.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Download, NotAProgramFile,
    testing::Values(NotAProgram{"Fifo", [] { return mkfifo("PROG.QEO", 0644) == 0; }},
                    NotAProgram{"LinkToFifo",
                                [] { return mkfifo("pipe", 0644) == 0 && symlink("pipe", "PROG.QEO") == 0; }},
                    NotAProgram{"LinkToDevZero", [] { return symlink("/dev/zero", "PROG.QEO") == 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A name that leaves the working folder is a program that is not there, even
// when a file answers to it: the end frame alone and the missing-file warning
// with the name as declared. Each file is planted so that it would download.
struct OutsideName {
  const char* what;
  std::string name;  // a leading "@" stands for the sandbox's absolute path, "%" for ../<the sandbox>
  std::string plant;  // the file to create, relative to the sandbox
};
void PrintTo(const OutsideName& c, std::ostream* os) { *os << c.what; }

class ProgramName : public Service, public testing::WithParamInterface<OutsideName> {};

TEST_P(ProgramName, OutsideTheWorkingFolderIsReportedMissing) {
  std::string name = GetParam().name;
  if (name[0] == '@') name = sandbox_.dir().string() + name.substr(1);
  if (name[0] == '%') name = "../" + sandbox_.dir().filename().string() + name.substr(1);
  ASSERT_LT(name.size(), 64u);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  const std::filesystem::path plant(GetParam().plant);
  if (plant.has_parent_path()) std::filesystem::create_directories(plant.parent_path());
  write_file(GetParam().plant, pattern(20));
  configure(testsupport::ConfigFile().terminal(0, kTerm, name).count(1));
  ASSERT_TRUE(serve(2, {}));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 3);
  EXPECT_EQ(servicetest::warnings(),
            std::vector<std::string>{"O aplicativo " + name + " declarado para o terminal 5 nao existe."});
}

INSTANTIATE_TEST_SUITE_P(
    Download, ProgramName,
    testing::Values(OutsideName{"Absolute", "@/PROG.QEO", "PROG.QEO"},
                    OutsideName{"DotDot", "sub/../PROG.QEO", "PROG.QEO"},
                    OutsideName{"LeadingDotDot", "%/PROG.QEO", "PROG.QEO"},
                    OutsideName{"Backslash", "\\PROG.QEO", "\\PROG.QEO"},
                    OutsideName{"BackslashDotDot", "sub\\..\\PROG.QEO", "sub\\..\\PROG.QEO"},
                    OutsideName{"Drive", "C:PROG.QEO", "C:PROG.QEO"},
                    OutsideName{"DriveRoot", "c:\\PROG.QEO", "c:\\PROG.QEO"},
                    OutsideName{"DotsAndSpace", "sub/.. /PROG.QEO", "sub/.. /PROG.QEO"},
                    OutsideName{"ThreeDots", ".../PROG.QEO", ".../PROG.QEO"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Service, NamesInsideTheFolderStillDownload) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  for (const char* name : {"sub/PROG.QEO", "./sub/..PROG.QEO", "..PROG.QEO"}) {
    SCOPED_TRACE(name);
    servicetest::reset_recording_host();
    write_file(name, pattern(20));
    configure(testsupport::ConfigFile().terminal(0, kTerm, name).count(1));
    ASSERT_TRUE(serve(2, {}));
    expect_download(servicetest::queued_frames(), {{0x1600, pattern(20)}});
    EXPECT_TRUE(servicetest::warnings().empty());
  }
}

// A terminal that asks for a missing program at every poll gets the end frame
// each time, and the user the same warning once a minute for that slot and
// file, also when it asks for its two files in turn; another file or another
// slot is told at once.
TEST_F(Service, TheSameMissingProgramIsReportedOnceAMinute) {
  configure(testsupport::ConfigFile().terminal(0, kTerm, "GONE.QEO").terminal(1, 7, "GONE.QEO").count(2));
  const std::string gone = "O aplicativo GONE.QEO declarado para o terminal 5 nao existe.";
  const std::string gone_second = "O aplicativo GONE.QE1 declarado para o terminal 5 nao existe.";
  const std::string other_slot = "O aplicativo GONE.QEO declarado para o terminal 5 nao existe.";
  const int64_t start = g_warning_now;
  ASSERT_TRUE(serve(2, {}));                       // shown
  g_warning_now = start + 1000;
  ASSERT_TRUE(serve(2, {}));                       // held back
  g_warning_now = start + quorvan::kWarningRepeatMs - 1;
  ASSERT_TRUE(serve(2, {}));                       // held back
  ASSERT_TRUE(serve(2, {}, 1));                    // another slot: shown
  ASSERT_TRUE(serve(5, {}));                       // another file of slot 0: shown
  ASSERT_TRUE(serve(2, {}));                       // the first file again, within its minute
  g_warning_now = start + quorvan::kWarningRepeatMs + 1;
  ASSERT_TRUE(serve(5, {}));                       // the second file again, within its minute
  ASSERT_TRUE(serve(2, {}));                       // slot 0's first file: a minute after it was last shown
  EXPECT_EQ(servicetest::warnings(), (std::vector<std::string>{gone, other_slot, gone_second, gone}));
  const auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 8u);
  for (const auto& f : frames) EXPECT_EQ(f.command, 3);
}

TEST_F(Service, ALinkToAProgramDownloadsWhatItNames) {
  configure(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1));
  Bytes file = pattern(30);
  write_file("real.bin", file);
  ASSERT_EQ(symlink("real.bin", "PROG.QEO"), 0);
  ASSERT_TRUE(serve(2, {}));
  expect_download(servicetest::queued_frames(), {{0x1600, file}});
  EXPECT_TRUE(servicetest::warnings().empty());
}

}  // namespace

namespace {

TEST_F(Service, AMessageRequestWhoseReplyIsNotQueuedLeavesTheTextPending) {
  servicetest::set_to_term_text(2, "fica");
  // The next attempt to queue a frame is answered busy. AtendeComando still returns true, so this
  // is no refusal, and the text is cleared only once its reply is queued; clearing it earlier
  // would lose it.
  servicetest::answer_busy(1);
  ASSERT_TRUE(serve(31, {}, 2));
  EXPECT_TRUE(servicetest::queued_frames().empty());
  EXPECT_EQ(servicetest::to_term_text(2), "fica") << "the text must wait for the next request";
  ASSERT_TRUE(serve(31, {}, 2));
  auto frames = servicetest::queued_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, (Bytes{'0', '0', '4', 0x00, 'f', 'i', 'c', 'a', 0x00}));
  EXPECT_EQ(servicetest::to_term_text(2), "");
}

// A busy TXBuffer delays a block; a transfer that cannot go on ends without
// its end frame and with one record.
struct TransferCase {
  const char* name;
  int busy;           // queue attempts answered "busy" first
  int frames_open;    // frames the transfer takes before it is closed (-1: all)
  size_t blocks_out;  // blocks that went out
  bool end_frame;
  const char* record;  // "" for none
};
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class Transfer : public Service, public testing::WithParamInterface<TransferCase> {};

TEST_P(Transfer, NeverSkipsABlockAndNeverEndsACutOne) {
  const TransferCase& c = GetParam();
  configure(testsupport::ConfigFile().terminal(0, kTerm, "PROG.QEO").count(1));
  // 4000 bytes are exactly five blocks, so none needs filling up. Their addresses run from 0x1600
  // to 0x2280, without a wrap.
  Bytes file = pattern(4000);
  write_file("PROG.QEO", file);
  servicetest::answer_busy(c.busy);
  servicetest::end_transfer_after(c.frames_open);
  ASSERT_TRUE(serve(2, {}));
  auto frames = servicetest::queued_frames();
  // A cut transfer must leave no command 3 frame, for the terminal would take it as the end of a
  // whole program.
  ASSERT_EQ(frames.size(), c.blocks_out + (c.end_frame ? 1 : 0));
  for (size_t i = 0; i < c.blocks_out; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    ASSERT_EQ(frames[i].command, 2);
    const uint32_t load = 0x1600 + 800 * i;
    EXPECT_EQ(frames[i].data[0], load >> 8);
    EXPECT_EQ(frames[i].data[1], load & 0xFF);
    EXPECT_EQ(Bytes(frames[i].data.begin() + 2, frames[i].data.end()), slice(file, 800 * i, 800));
  }
  if (c.end_frame) {
    EXPECT_EQ(frames.back().command, 3);
  }
  const auto events = servicetest::events();
  if (c.record[0] == '\0') {
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], c.record);
  }
  EXPECT_GE(servicetest::busy_given(), std::min(c.busy, 20));
}

// 19 and 20 stand on both sides of the limit: 19 busy answers delay the first block, the twentieth
// ends the transfer. In ClosedBeforeTheEndFrame all five blocks have gone out but the end frame
// has not, so the record still says interrupted, after 5 of 5.
INSTANTIATE_TEST_SUITE_P(
    Service, Transfer,
    testing::Values(
        TransferCase{"BusyBufferDelaysTheFirstBlock", 5, -1, 5, true, ""},
        TransferCase{"BusyFor19TriesStillGoesOn", 19, -1, 5, true, ""},
        TransferCase{"BusyFor20TriesIsGivenUp", 20, -1, 0, false,
                     "Envio de PROG.QEO ao terminal 5 interrompido apos 0 de 5 blocos"},
        TransferCase{"ClosedAfterThreeBlocks", 0, 3, 3, false,
                     "Envio de PROG.QEO ao terminal 5 interrompido apos 3 de 5 blocos"},
        TransferCase{"ClosedBeforeTheEndFrame", 0, 5, 5, false,
                     "Envio de PROG.QEO ao terminal 5 interrompido apos 5 de 5 blocos"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
