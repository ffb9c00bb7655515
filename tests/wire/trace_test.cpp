// SPDX-License-Identifier: MIT
// The frame trace's lines for frames sent and answers received, whole,
// damaged and cut, and its file: a line per frame, nothing for silence,
// nothing but lost lines where the file cannot be written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/os/shared_block.h"
#include "wire/frame.h"
#include "wire/trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Received {
  wire::ReceiveReport report;
  std::array<uint8_t, wire::kFrameBufferSize> buffer{};
};

Received receive(const Bytes& line, uint16_t source, wire::OwnFrames own = wire::OwnFrames::TakeAsAnswer) {
  std::deque<uint8_t> left(line.begin(), line.end());
  Received r;
  r.report = wire::ReceiveFrame(source, 20,
                                [&](uint8_t& b, uint32_t, wire::ReceiveStage) {
                                  if (left.empty()) return false;
                                  b = left.front();
                                  left.pop_front();
                                  return true;
                                },
                                r.buffer, {}, {}, own);
  return r;
}

TEST(FrameTrace, SentFramesWithTheirFieldsAndChecksumVerdict) {
  // A poll to terminal 21: 255 minus the byte sum 0x3C is 0xC3.
  EXPECT_EQ(wire::FrameTrace::sent_line(7, Bytes{0x10, 0x02, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xC3}),
            "7 TX 10 02 00 15 00 01 01 00 00 10 03 C3 | to 21 from 1 cmd 1 len 0 checksum ok");
  EXPECT_EQ(wire::FrameTrace::sent_line(8, Bytes{0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x0A, 0x00, 0x02, 0x00, 0x00,
                                                 0x10, 0x03, 0xC9}),
            "8 TX 10 02 00 05 00 01 0A 00 02 00 00 10 03 C9 | to 5 from 1 cmd 10 len 2 checksum bad");
}

TEST(FrameTrace, AnswersWithTheReceiversOutcome) {
  struct Case {
    const char* name;
    Bytes line;
    const char* want;
  };
  const Case cases[] = {
      {"whole", {0x10, 0x02, 0x00, 0x01, 0x00, 0x15, 0x09, 0x00, 0x00, 0x10, 0x03, 0xBB},
       "5 RX 10 02 00 01 00 15 09 00 00 10 03 BB | to 1 from 21 cmd 9 len 0 checksum ok | accepted"},
      {"damaged", {0x10, 0x02, 0x00, 0x01, 0x00, 0x15, 0x09, 0x00, 0x00, 0x10, 0x03, 0xBC},
       "5 RX 10 02 00 01 00 15 09 00 00 10 03 BC | to 1 from 21 cmd 9 len 0 checksum bad | damaged: checksum wrong"},
      {"other address", {0x10, 0x02, 0x00, 0x01, 0x00, 0x16, 0x09, 0x00, 0x00, 0x10, 0x03, 0xBA},
       "5 RX 10 02 00 01 00 16 09 00 00 10 03 BA | to 1 from 22 cmd 9 len 0 checksum ok | refused: from another address"},
      {"no checksum byte", {0x10, 0x02, 0x00, 0x01, 0x00, 0x15, 0x09, 0x00, 0x00, 0x10, 0x03},
       "5 RX 10 02 00 01 00 15 09 00 00 10 03 | to 1 from 21 cmd 9 len 0 checksum missing | cut: the checksum byte did not come"},
  };
  for (const auto& c : cases) {
    const Received r = receive(c.line, 21);
    EXPECT_EQ(wire::FrameTrace::received_line(5, r.buffer, r.report), c.want) << c.name;
  }
  // The poll read back ahead of the answer, passed over.
  const Received behind = receive({0x10, 0x02, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xC3,
                                   0x10, 0x02, 0x00, 0x01, 0x00, 0x15, 0x09, 0x00, 0x00, 0x10, 0x03, 0xBB},
                                  21, wire::OwnFrames::PassOver);
  EXPECT_EQ(wire::FrameTrace::received_line(5, behind.buffer, behind.report),
            "5 RX 10 02 00 01 00 15 09 00 00 10 03 BB | to 1 from 21 cmd 9 len 0 checksum ok | accepted, after 1 of "
            "the host's own read back");
  // Cut in its data: the header and what data came, and no verdict.
  const Received cut = receive({0x10, 0x02, 0x00, 0x01, 0x00, 0x15, 0x1B, 0x00, 0x03, 0x41, 0x42}, 21);
  ASSERT_EQ(cut.report.outcome, wire::ReceiveOutcome::NoEnd);
  const std::string line = wire::FrameTrace::received_line(5, cut.buffer, cut.report);
  EXPECT_EQ(line.rfind("5 RX 10 02 00 01 00 15 1B 00 03", 0), 0u) << line;
  EXPECT_NE(line.find("| to 1 from 21 cmd 27 len 3 checksum missing | cut: the data stopped"), std::string::npos) << line;
}

TEST(FrameTrace, OneLineAFrameInTheFileNamedByTheVariable) {
  const auto dir = std::filesystem::temp_directory_path() / ("trace-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "line.trace";
  setenv("TEST_FRAME_TRACE", path.c_str(), 1);
  wire::FrameTrace trace("TEST_FRAME_TRACE");
  ASSERT_TRUE(trace.on());
  const Bytes poll{0x10, 0x02, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xC3};
  trace.sent(poll);
  const Received silent = receive({}, 21);
  trace.received(silent.buffer, silent.report);  // nothing came: no line
  const Received answer = receive({0x10, 0x02, 0x00, 0x01, 0x00, 0x15, 0x09, 0x00, 0x00, 0x10, 0x03, 0xBB}, 21);
  trace.received(answer.buffer, answer.report);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" TX 10 02 00 15 00 01 01 00 00 10 03 C3 | to 21"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" RX 10 02 00 01 00 15 09 00 00 10 03 BB | to 1 from 21"), std::string::npos) << lines[1];
  // Monotonic microseconds: the answer is not stamped before the poll.
  EXPECT_LE(std::stoull(lines[0]), std::stoull(lines[1]));

  // A name that is a folder, or a device that is always full: lines are lost, calls return.
  for (const std::string& bad : {dir.string(), std::string("/dev/full")}) {
    setenv("TEST_FRAME_TRACE", bad.c_str(), 1);
    wire::FrameTrace lost("TEST_FRAME_TRACE");
    lost.sent(poll);
    lost.received(answer.buffer, answer.report);
  }
  unsetenv("TEST_FRAME_TRACE");
  EXPECT_FALSE(wire::FrameTrace("TEST_FRAME_TRACE").on());
  std::filesystem::remove_all(dir);
}

// What an adapter that hears itself gave back of a poll to terminal 21.
TEST(FrameTrace, EchoApartFromTheAnswer) {
  const Bytes poll{0x10, 0x02, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xC3};
  struct Case {
    Bytes echo;
    const char* line;
  } cases[] = {
      {poll, "9 EC 10 02 00 15 00 01 01 00 00 10 03 C3 | echo ok"},
      {{0x10, 0x02, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0x3C},
       "9 EC 10 02 00 15 00 01 01 00 00 10 03 3C | echo differs at byte 11"},
      {{0x10, 0x02, 0x00, 0x14}, "9 EC 10 02 00 14 | echo differs at byte 3"},
      {{0x10, 0x02, 0x00}, "9 EC 10 02 00 | echo short by 9"},
      {{}, "9 EC  | echo short by 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::FrameTrace::echo_line(9, poll, c.echo), c.line);
}

// Files that pass for regular ones but are the kernel's views (procfs,
// sysfs), and the network engine's own block: no trace is written to them,
// and standard error says why, naming the variable and the file.
TEST(FrameTrace, RefusesTheKernelsFilesAndTheEnginesBlock) {
  const std::string block_name = "/qvtrace-" + std::to_string(getpid());
  setenv("QUORVAN_SHM", block_name.c_str(), 1);
  platform::SharedBlock block;
  ASSERT_EQ(block.open(block_name, 512, [](void*) {}), 0);
  const std::string block_file = "/dev/shm" + block_name;
  const auto block_size = std::filesystem::file_size(block_file);
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {"/proc/self/mem", "a file of procfs"},
      {"/proc/self/comm", "a file of procfs"},
      {"/proc/self/no-such-trace", "a file of procfs"},
      {"/sys/kernel/uevent_seqnum", "a file of sysfs"},
      {block_file, "the network engine's shared block"},
  };
  const Bytes poll{0x10, 0x02, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0xC3};
  const std::string comm_before = [] {
    std::ifstream in("/proc/self/comm");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("TEST_FRAME_TRACE", c.path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    wire::FrameTrace trace("TEST_FRAME_TRACE");
    EXPECT_FALSE(trace.on());
    trace.sent(poll);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "TEST_FRAME_TRACE=" + c.path + ": " + c.why + ", no trace is written\n");
  }
  std::ifstream comm("/proc/self/comm");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(comm), {}), comm_before);
  EXPECT_EQ(std::filesystem::file_size(block_file), block_size);
  // Another block's name leaves an ordinary file alone.
  const std::string plain = "/tmp/qvtrace-" + std::to_string(getpid()) + ".txt";
  setenv("TEST_FRAME_TRACE", plain.c_str(), 1);
  EXPECT_TRUE(wire::FrameTrace("TEST_FRAME_TRACE").on());
  unsetenv("TEST_FRAME_TRACE");
  unsetenv("QUORVAN_SHM");
  platform::SharedBlock::unlink(block_name);
  std::filesystem::remove(plain);
}

}  // namespace
