// SPDX-License-Identifier: MIT
// The configuration reader against files built byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "quorvan/config.h"
#include "tests/support/blackbox.h"

namespace {

using testsupport::ConfigFile;
using testsupport::Sandbox;

// The four texts are compared in full, so a change of one letter in the reader's wording fails the
// cases below. The engine's black-box cases spell the same texts out as literals, and both places
// must change together.
const std::string kNoFile = "Nao Existe o Arquivo de Configuracao 'STALVO.CFG'!";
const std::string kShortRead = "Erro ao Ler Arquivo de Configuracao!";
const std::string kNoTerminal = "Nenhum Terminal Foi Declarado!";
const std::string kNoApplication = "Nenhum Aplicativo Foi Declarado Para Um Terminal!";

// Slot 0 with address 1, a count of 1 and port 1 flagged: the name alone decides whether the
// reader accepts it.
ConfigFile OneTerminal(const std::string& app_name) {
  ConfigFile f;
  f.terminal(0, 1, app_name).count(1).port(1, 0x3F8);
  return f;
}

struct ReadCase {
  const char* name;
  std::function<ConfigFile()> build;
  size_t file_size;
  bool usable;
  std::string message;  // empty when usable
};

class ReaderCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderCases, GivesTheOutcomeAndTheExactText) {
  const ReadCase& c = GetParam();
  Sandbox box;
  c.build().write(box.dir() / "stalvo.cfg", c.file_size);

  quorvan::NetworkConfig config;
  char message[128];
  // The filling makes the comparison below cover the closing zero as well: a text left without one
  // would run on into the X's.
  std::memset(message, 'X', sizeof message);
  const bool usable = quorvan::ReadConfig(config, message, sizeof message);
  EXPECT_EQ(usable, c.usable);
  if (!c.usable) {
    EXPECT_EQ(std::string(message), c.message);
  }
}

// Slot 31 is the last of the 32, and 64 characters fill its name field completely. The reader must
// count this as an application although no zero ends it.
ConfigFile FullNameWithoutZero() {
  ConfigFile f;
  f.terminal(31, 0x0203, std::string(64, 'N')).count(1);
  return f;
}

// The table fixes the order of the checks: size first, then the count, then the applications. A
// count of zero in a 100-byte file is a short read, and an empty image of full size reports the
// count. It also fixes the shortest name: "A.QEO" with five characters passes, ".QEO" with four
// does not.
INSTANTIATE_TEST_SUITE_P(
    ConfigReader, ReaderCases,
    ::testing::Values(
        ReadCase{"ExactSizeFiveCharacterName", [] { return OneTerminal("A.QEO"); }, 4125, true, ""},
        ReadCase{"FourCharacterName", [] { return OneTerminal(".QEO"); }, 4125, false, kNoApplication},
        ReadCase{"OneByteShort", [] { return OneTerminal("A.QEO"); }, 4124, false, kShortRead},
        ReadCase{"EmptyFile", [] { return OneTerminal("A.QEO"); }, 0, false, kShortRead},
        ReadCase{"LongerFileAccepted", [] { return OneTerminal("A.QEO"); }, 5000, true, ""},
        ReadCase{"CountZero",
                 [] { return OneTerminal("PROG1.QEO").count(0); }, 4125, false, kNoTerminal},
        ReadCase{"CountZeroOnShortFileIsAShortRead",
                 [] { return OneTerminal("PROG1.QEO").count(0); }, 100, false, kShortRead},
        ReadCase{"NameWithoutAddressDoesNotCount",
                 [] {
                   ConfigFile f;
                   // Slot 0 has a name but address 0, and slot 1 has an address but a
                   // four-character name. Both halves must be met in one slot, so a reader that
                   // looked for them separately would accept this file.
                   f.terminal(0, 0, "PROG1.QEO").terminal(1, 5, ".QEO").count(1);
                   return f;
                 },
                 4125, false, kNoApplication},
        ReadCase{"LaterSlotQualifies",
                 [] {
                   ConfigFile f;
                   // One slot that qualifies is enough, and the search is not bounded by the
                   // count: slot 31 is found although the count is 2.
                   f.terminal(0, 0, "PROG1.QEO").terminal(1, 5, "").terminal(31, 9, "LAST1.QEO").count(2);
                   return f;
                 },
                 4125, true, ""},
        ReadCase{"NegativeCountIsNotZero", [] { return OneTerminal("A.QEO").count(-3); }, 4125, true, ""},
        ReadCase{"NoTerminalAndNoApplicationReportsTheCount",
                 [] { return ConfigFile{}; }, 4125, false, kNoTerminal},
        ReadCase{"NameFillingItsFieldWithoutZero", FullNameWithoutZero, 4125, true, ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ConfigReader, KeepsTheBytesAsRead) {
  Sandbox box;
  ConfigFile f = OneTerminal("PROG1.QEO");
  f.terminal(2, 0x1234, "").port(2, 0x2F8).port(4, 0x2E8);
  f.bytes[100] = 0xA5;   // reserved range
  f.bytes[4124] = 0x5A;  // last byte
  f.write(box.dir() / "stalvo.cfg", 4200);

  quorvan::NetworkConfig config;
  char message[64];
  ASSERT_TRUE(quorvan::ReadConfig(config, message, sizeof message));
  EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), config.bytes.begin()));
  EXPECT_EQ(config.address(0), 1);
  EXPECT_EQ(config.address(2), 0x1234);
  EXPECT_EQ(config.terminal_count(), 1);
  // The builder numbers the ports from 1 and the accessors from 0: port(2, 0x2F8) is read back as
  // port_flag(1) and uart_base(1), and index 2 is port 3, which was not flagged.
  EXPECT_FALSE(config.port_flag(2));
  EXPECT_TRUE(config.port_flag(1));
  EXPECT_TRUE(config.port_flag(3));
  EXPECT_EQ(config.uart_base(1), 0x2F8);
  EXPECT_EQ(config.uart_base(3), 0x2E8);
  EXPECT_EQ(config.app_name(0), "PROG1.QEO");
  EXPECT_EQ(config.app_name(2), "");
}

TEST(ConfigReader, NameWithoutZeroStopsAtSixtyThreeCharacters) {
  quorvan::NetworkConfig config;
  // With the name fields full, the byte after slot 0's field is the first N of slot 1, so a name
  // that ran past its field would come out longer than 63. The fields start at 2053 and the last
  // one ends at 2053 + 32 * 64 - 1 = 4100.
  for (int slot = 0; slot < quorvan::kSlots; ++slot)
    std::memset(&config.bytes[2053 + slot * 64], 'N', 64);
  config.bytes[4101] = 'R';  // the reserved byte right behind the last name
  EXPECT_EQ(config.app_name(31), std::string(63, 'N'));
  EXPECT_EQ(config.app_name(0), std::string(63, 'N'));
}

TEST(ConfigReader, MessageIsCutToTheCallersBuffer) {
  Sandbox box;
  OneTerminal("PROG1.QEO").count(0).write(box.dir() / "stalvo.cfg");
  quorvan::NetworkConfig config;
  char message[16];
  std::memset(message, 'X', sizeof message);
  // The reader is told 8 bytes of an array of 16, so a write past the limit lands inside the array
  // and shows at message[8]. Seven characters and the zero fit: "Nenhum " with its space.
  EXPECT_FALSE(quorvan::ReadConfig(config, message, 8));
  EXPECT_EQ(std::string(message), "Nenhum ");
  EXPECT_EQ(message[8], 'X');
}

// Both attempts fail, 100 ms apart.
TEST(ConfigReader, MissingFileIsRetriedOnceThenRefused) {
  Sandbox box;
  quorvan::NetworkConfig config;
  char message[64];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quorvan::ReadConfig(config, message, sizeof message));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(std::string(message), kNoFile);
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
}

TEST(ConfigReader, FileThatAppearsBeforeTheRetryIsRead) {
  Sandbox box;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Written under another name and then renamed, which is atomic within one directory: the
    // reader sees no file or the whole one, not a part that would give the short-read text.
    OneTerminal("A.QEO").write(box.dir() / "stalvo.cfg.tmp");
    std::filesystem::rename(box.dir() / "stalvo.cfg.tmp", box.dir() / "stalvo.cfg");
  });
  quorvan::NetworkConfig config;
  char message[64];
  const bool usable = quorvan::ReadConfig(config, message, sizeof message);
  writer.join();
  EXPECT_TRUE(usable) << message;
}

// Something by that name that is no file to read.
TEST(ConfigReader, DirectoryOfThatNameCountsAsMissing) {
  Sandbox box;
  // On Linux a directory can be opened for reading and fails when it is read, so without a check
  // of its type it would come out as a read error instead of a missing file.
  std::filesystem::create_directory(box.dir() / "stalvo.cfg");
  quorvan::NetworkConfig config;
  char message[64];
  EXPECT_FALSE(quorvan::ReadConfig(config, message, sizeof message));
  EXPECT_EQ(std::string(message), kNoFile);
}

// What stands at the name may hold a reader for ever (a FIFO without a
// writer) or never end (a device); none of it is a configuration. Each case
// runs in a child with a short bound, so that a reader that waits fails the
// case instead of hanging the suite.
struct NotAFileCase {
  const char* name;
  std::function<bool()> plant;  // puts it at "stalvo.cfg"; false when that failed
};
void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class NotARegularFile : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(NotARegularFile, CountsAsMissingWithoutWaiting) {
  Sandbox box;
  ASSERT_TRUE(GetParam().plant());
  const auto result = testsupport::run_in_child(
      [] {
        quorvan::NetworkConfig config;
        char message[64];
        if (quorvan::ReadConfig(config, message, sizeof message)) return 1;
        return std::string(message) == kNoFile ? 0 : 2;
      },
      5);
  EXPECT_TRUE(result.exited) << "the reader did not come back (signal " << result.signal << ")";
  EXPECT_EQ(result.exit_code, 0) << "1: accepted, 2: another text";
}

// The links show that the target's type decides. Read as plain files, /dev/null would give no
// bytes and the short-read text, and /dev/zero a full image whose count is zero; both would end as
// exit code 2.
INSTANTIATE_TEST_SUITE_P(
    ConfigReader, NotARegularFile,
    ::testing::Values(
        NotAFileCase{"Fifo", [] { return ::mkfifo("stalvo.cfg", 0644) == 0; }},
        NotAFileCase{"LinkToFifo",
                     [] { return ::mkfifo("pipe", 0644) == 0 && ::symlink("pipe", "stalvo.cfg") == 0; }},
        NotAFileCase{"LinkToDevNull", [] { return ::symlink("/dev/null", "stalvo.cfg") == 0; }},
        NotAFileCase{"LinkToDevZero", [] { return ::symlink("/dev/zero", "stalvo.cfg") == 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigReader, LinkToAConfigurationIsRead) {
  Sandbox box;
  std::filesystem::create_directory("prepared");
  OneTerminal("PROG1.QEO").write("prepared/rede.cfg");
  ASSERT_EQ(::symlink("prepared/rede.cfg", "stalvo.cfg"), 0);
  quorvan::NetworkConfig config;
  char message[64];
  ASSERT_TRUE(quorvan::ReadConfig(config, message, sizeof message)) << message;
  EXPECT_EQ(config.app_name(0), "PROG1.QEO");
}

// The driver only reads the file: one its host may not write is read all the
// same. Root may write anything, so as root the reader runs in a child that
// has become "nobody", which first proves it cannot write the file.
TEST(ConfigReader, ReadOnlyFileIsRead) {
  Sandbox box;
  const auto path = box.dir() / "stalvo.cfg";
  OneTerminal("PROG1.QEO").write(path);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // The unprivileged child needs search permission on the directory to reach the file by name.
  ASSERT_EQ(::chmod(box.dir().c_str(), 0755), 0);

  const auto result = testsupport::run_in_child([&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Without root the switch is skipped.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 20;
    // "r+b" asks for write access without creating or truncating, so the probe leaves the file's
    // content as it is even where it succeeds.
    if (std::FILE* f = std::fopen("stalvo.cfg", "r+b")) {
      std::fclose(f);
      return 21;
    }
    quorvan::NetworkConfig config;
    char message[64];
    if (!quorvan::ReadConfig(config, message, sizeof message)) return 22;
    return config.app_name(0) == "PROG1.QEO" ? 0 : 23;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << "20: no user switch, 21: writable, 22: refused, 23: another configuration";
}

}  // namespace
