// SPDX-License-Identifier: MIT
// What stands at a configuration or program name: only a regular file opens,
// and nothing else may hold the caller. Every refusal runs in a child with a
// short bound, so that an open or read that waits shows as a failure, not a
// hung suite.
#include "platform/os/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/blackbox.h"

namespace {

using platform::FileAccess;
using platform::RegularFile;
using Bytes = std::vector<uint8_t>;

// Checks which names RegularFile::open accepts and how the object it returns reads, seeks, reports
// its length and turns into a stdio stream. Tests that need files make a Sandbox first and then
// use relative names in it. Where an open must fail, or must run as another user, it happens in a
// child process whose exit code tells which step went wrong. The remaining tests write kContent
// and compare what they read against it, so the offsets and counts below depend on its 11 bytes
// and their order.
const Bytes kContent = {'Q', 'E', 'L', 'D', 'R', 'O', 'X', 0x00, 0x10, 0xFF, 'a'};

void WriteContent(const char* name) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(kContent.data()), static_cast<std::streamsize>(kContent.size()));
}

struct Refused {
  const char* name;
  std::function<bool()> plant;  // puts it at "target"; false when that failed
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class NotARegularFile : public ::testing::TestWithParam<Refused> {};

TEST_P(NotARegularFile, IsRefusedAtOnceForEitherAccess) {
  testsupport::Sandbox box;
  ASSERT_TRUE(GetParam().plant());
  // The child stops at the first open that succeeds, so code 2 also means that the read-write open
  // was refused.
  const auto child = testsupport::run_in_child(
      [] {
        if (RegularFile::open("target", FileAccess::ReadWrite)) return 1;
        // On Linux a plain read-only open of a FIFO waits for a writer, while a read-write one
        // returns at once, so this is the access more likely to hang.
        if (RegularFile::open("target", FileAccess::ReadOnly)) return 2;
        return 0;
      },
      5);
  EXPECT_TRUE(child.exited) << "the open did not come back (killed by signal " << child.signal << ")";
  EXPECT_EQ(child.exit_code, 0) << "1: opened for reading and writing, 2: opened for reading";
}

// The plants run in the parent, inside the sandbox, before the fork. "Missing" plants nothing and
// returns true so that the setup check passes.
INSTANTIATE_TEST_SUITE_P(
    RegularFile, NotARegularFile,
    ::testing::Values(
        Refused{"Fifo", [] { return ::mkfifo("target", 0644) == 0; }},
        Refused{"LinkToFifo",
                [] { return ::mkfifo("fifo", 0644) == 0 && ::symlink("fifo", "target") == 0; }},
        Refused{"Directory", [] { return ::mkdir("target", 0755) == 0; }},
        Refused{"LinkToDevNull", [] { return ::symlink("/dev/null", "target") == 0; }},
        Refused{"LinkToDevZero", [] { return ::symlink("/dev/zero", "target") == 0; }},
        Refused{"DanglingLink", [] { return ::symlink("nowhere", "target") == 0; }},
        Refused{"Missing", [] { return true; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegularFile, DeviceByItsOwnNameIsRefused) {
  EXPECT_FALSE(RegularFile::open("/dev/zero", FileAccess::ReadOnly));
  EXPECT_FALSE(RegularFile::open(nullptr, FileAccess::ReadOnly));
}

// A link to a regular file is what it names.
TEST(RegularFile, ReadsSeeksAndMeasuresAFileOrALinkToIt) {
  testsupport::Sandbox box;
  WriteContent("file");
  ASSERT_EQ(::symlink("file", "link"), 0);
  for (const char* name : {"file", "link"}) {
    for (FileAccess access : {FileAccess::ReadWrite, FileAccess::ReadOnly}) {
      SCOPED_TRACE(std::string(name) + (access == FileAccess::ReadWrite ? " read-write" : " read-only"));
      auto file = RegularFile::open(name, access);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->length(), kContent.size());
      // Five bytes longer than the file, so the read must come back short with 11, and 0xEE, a
      // value not in kContent, must survive at index 15.
      Bytes all(kContent.size() + 5, 0xEE);
      EXPECT_EQ(file->read(all), kContent.size());
      EXPECT_EQ(Bytes(all.begin(), all.begin() + static_cast<long>(kContent.size())), kContent);
      EXPECT_EQ(all.back(), 0xEE);  // nothing written behind what was read
      // The read above left the position at 11, so the offset counts from the start: index 8 holds
      // 0x10 and index 9 holds 0xFF.
      ASSERT_TRUE(file->seek(8));
      Bytes tail(2);
      EXPECT_EQ(file->read(tail), 2u);
      EXPECT_EQ(tail, (Bytes{0x10, 0xFF}));
    }
  }
}

TEST(RegularFile, EmptyFileHasLengthZeroAndReadsNothing) {
  testsupport::Sandbox box;
  // Opening the temporary stream for output is enough to create the file with no bytes in it.
  std::ofstream("empty").close();
  auto file = RegularFile::open("empty", FileAccess::ReadOnly);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->length(), 0u);
  Bytes b(4);
  EXPECT_EQ(file->read(b), 0u);
}

// Root may write any file, so the check runs as nobody.
TEST(RegularFile, ReadOnlyFileOpensOnlyForReading) {
  testsupport::Sandbox box;
  WriteContent("file");
  ASSERT_EQ(::chmod("file", 0444), 0);
  // After the user switch the child must still be able to reach "file" through this directory, or
  // even the read-only open would fail.
  ASSERT_EQ(::chmod(box.dir().c_str(), 0755), 0);
  const auto child = testsupport::run_in_child([] {
    // The group goes first, since a process that has given up root may no longer change it. A run
    // that is not root keeps its user, whom mode 0444 already denies writing.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 20;
    if (RegularFile::open("file", FileAccess::ReadWrite)) return 1;
    if (!RegularFile::open("file", FileAccess::ReadOnly)) return 2;
    return 0;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0) << "20: no user switch, 1: opened for writing, 2: not opened for reading";
}

TEST(RegularFile, StreamReadsTheSameFileFromWhereItStood) {
  testsupport::Sandbox box;
  WriteContent("file");
  auto file = RegularFile::open("file", FileAccess::ReadWrite);
  ASSERT_TRUE(file);
  // Moves the position to 2, which is where the stream has to carry on: 'L' is kContent[2].
  Bytes head(2);
  ASSERT_EQ(file->read(head), 2u);
  std::FILE* stream = file->release_as_stream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(file->read(head), 0u);  // the object gave the file away
  EXPECT_EQ(file->release_as_stream(), nullptr);
  uint8_t c = 0;
  ASSERT_EQ(std::fread(&c, 1, 1, stream), 1u);
  EXPECT_EQ(c, 'L');
  // Going back to 'Q' shows that the stream covers the whole file, not just the part behind the
  // handover point.
  std::rewind(stream);
  ASSERT_EQ(std::fread(&c, 1, 1, stream), 1u);
  EXPECT_EQ(c, 'Q');
  ASSERT_EQ(std::fseek(stream, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(stream), static_cast<long>(kContent.size()));
  // The stream belongs to the caller after the release, so it is closed here.
  std::fclose(stream);
}

}  // namespace
