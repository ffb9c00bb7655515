// SPDX-License-Identifier: MIT
// The shared block is the user's own, and nothing that comes in on the line
// reaches a format string or a file name: texts with conversion specifiers
// travel literally both ways, and a program request names no file.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "tests/reliability/child_checks.h"
#include "quorvan.h"
#include "sim/device_frame.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

constexpr uid_t kNobody = 65534;

TEST(SharedBlock, OtherUsersCannotOpenIt) {
  Sandbox sandbox;
  // A process of ours creates the block.
  ExpectChildPassed(testsupport::run_in_child([] {
    return Checked([] { EXPECT_EQ(NTerm(), 0); });
  }));
  const std::string path = "/dev/shm" + sandbox.shm_name();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";

  const std::string name = sandbox.shm_name();
  ExpectChildPassed(testsupport::run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 5;
    return Checked([&] {
      ASSERT_EQ(::geteuid(), kNobody);
      errno = 0;
      EXPECT_EQ(::open(path.c_str(), O_RDWR), -1);
      EXPECT_EQ(errno, EACCES);
      errno = 0;
      EXPECT_EQ(::open(path.c_str(), O_RDONLY), -1);
      EXPECT_EQ(errno, EACCES);
      errno = 0;
      EXPECT_EQ(::shm_open(name.c_str(), O_RDWR, 0), -1);
      EXPECT_EQ(errno, EACCES);
      errno = 0;
      EXPECT_EQ(::shm_open(name.c_str(), O_RDONLY, 0), -1);
      EXPECT_EQ(errno, EACCES);
      // The library itself, loaded by that user with the same block name,
      // neither sees nor touches the owner's block, and does not crash.
      EXPECT_EQ(NTerm(), 0);
      EXPECT_EQ(CommError(), 0);
      EXPECT_EQ(EndCom(), 1);
    });
  }));
}

// Terminal 5 reports the text "%s%n%x%p%%" (request 34).
const Bytes kFormatReportFrom5 = {
    0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x22, 0x00, 0x1E,                    // header, 30 data bytes
    'a',  'b',  'c',  'd',  'e',                                             // echoed
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0,  // unused
    '%',  's',  '%',  'n',  '%',  'x',  '%',  'p',  '%',  '%',  0x00,        // the text
    0x10, 0x03, 0xFE};
const Bytes kReply34To5 = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x22, 0x00, 0x05,
                           'a',  'b',  'c',  'd',  'e',  0x10, 0x03, 0xBE};
// Terminal 5 asks for its text (request 31); the host's reply with "%s%n%x".
const Bytes kRequest31From5 = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x1F, 0x00, 0x00, 0x10, 0x03, 0xB5};
const Bytes kReply31FormatTo5 = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x1F, 0x00, 0x0B, '0', '0', '6', 0x00,
                                 '%',  's',  '%',  'n',  '%',  'x',  0x00, 0x10, 0x03, 0x4C};

void Exchange(sim::PtyPair& line, const Bytes& request, const Bytes& reply) {
  ASSERT_TRUE(AwaitFrame(line, kPollTo5, 2000));
  ASSERT_TRUE(line.write(request));
  ASSERT_EQ(line.read_frame(1000), kAckTo5);
  EXPECT_EQ(line.read_frame(2000), reply);
}

TEST(LineInput, ConversionSpecifiersTravelLiterally) {
  Sandbox sandbox;
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  WriteConfig({{0, 5}});
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      Exchange(*line, kFormatReportFrom5, kReply34To5);
      char text[251] = {};
      EXPECT_EQ(ReadFromTerm(0, text), 10);
      EXPECT_STREQ(text, "%s%n%x%p%%");

      EXPECT_EQ(SendToTerm(0, "%s%n%x"), 6);
      Exchange(*line, kRequest31From5, kReply31FormatTo5);
      EXPECT_EQ(EndCom(), 0);
      EXPECT_EQ(ReadFile("excecoes.txt"), "");
    });
  }));
}

// Terminal 5 asks for its program (request 2) with a file name of its own in
// the data. The driver downloads the file its configuration names, and only
// that one: the request's data are never read as a name.
const Bytes kProgramRequestNamingAFileFrom5 = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x02, 0x00, 0x08, 'E',
                                               'V',  'I',  'L',  '.',  'Q',  'E',  'O',  0x10, 0x03, 0x87};

TEST(LineInput, ProgramFileNameComesFromTheConfigurationOnly) {
  Sandbox sandbox;
  auto line = sim::PtyPair::create();
  ASSERT_TRUE(line);
  Sandbox::map_port(1, line->slave_path());
  WriteConfig({{0, 5}});
  std::ofstream("TERM.QEO", std::ios::binary) << "GOOD-PROGRAM";
  std::ofstream("EVIL.QEO", std::ios::binary) << "EVIL-PROGRAM";
  ExpectChildPassed(testsupport::run_in_child([&] {
    return Checked([&] {
      ASSERT_EQ(StartCom(), 0);
      ASSERT_TRUE(AwaitFrame(*line, kPollTo5, 2000));
      ASSERT_TRUE(line->write(kProgramRequestNamingAFileFrom5));
      ASSERT_EQ(line->read_frame(1000), kAckTo5);
      sim::HostFrameParser parser;
      std::vector<sim::HostFrame> frames;
      for (uint8_t b : line->read_frame(3000))
        if (auto f = parser.feed(b)) frames.push_back(*f);
      for (uint8_t b : line->read_frame(3000))
        if (auto f = parser.feed(b)) frames.push_back(*f);
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].command, 2);
      ASSERT_EQ(frames[0].data.size(), 802u);
      EXPECT_EQ(frames[0].data[0], 0x16);  // loads at 5632
      EXPECT_EQ(frames[0].data[1], 0x00);
      EXPECT_EQ(std::string(frames[0].data.begin() + 2, frames[0].data.begin() + 14), "GOOD-PROGRAM");
      EXPECT_EQ(frames[1].command, 3);
      EXPECT_EQ(EndCom(), 0);
    });
  }));
}

}  // namespace
