// SPDX-License-Identifier: MIT
// The configuration editor must never change a byte it was not asked to, and
// must refuse what the driver would refuse.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>

#include "tools/config_edit.h"

namespace {

// Checks the configuration editor against fixed byte offsets in a 4125-byte image. sample() builds
// the same valid image on every call, with slots 0 and 2 filled, COM2 selected and patterns in
// regions the edits must leave alone. The tests edit fresh copies by field name or through a
// setter and compare raw bytes, so no state passes between them. A change to sample() can
// therefore upset several tests at once.
tools::ConfigImage sample() {
  tools::ConfigImage c;
  std::string err;
  // Neighbouring bytes differ by 7 (offset 69 holds 483 mod 256 = 0xE3), so a stray write shows
  // where zeros could hide it.
  for (size_t i = 69; i < 2053; ++i) c.bytes[i] = static_cast<uint8_t>(i * 7);  // reserved
  for (size_t i = 4101; i < 4109; ++i) c.bytes[i] = 0xA5;
  for (size_t i = 4117; i < 4125; ++i) c.bytes[i] = 0x5A;
  c.set_address(0, 11);
  c.set_app(0, "PROG.QEO", err);
  c.set_address(2, 300);
  c.set_app(2, ".QEO", err);
  c.set_count(2);
  c.set_port_flag(2, true);
  c.set_uart(2, 0x2F8);
  return c;
}

TEST(ConfigEdit, FieldsSitWhereTheDriverReadsThem) {
  const auto c = sample();
  EXPECT_EQ(c.bytes[0], 11);
  EXPECT_EQ(c.bytes[1], 0);
  // Slot 2 starts at 2 * 2 = 4, low byte first: 300 is 0x012C, giving 0x2C then 0x01.
  EXPECT_EQ(c.bytes[4], 300 & 0xFF);
  EXPECT_EQ(c.bytes[5], 300 >> 8);
  EXPECT_EQ(c.bytes[64], 2);
  EXPECT_EQ(c.bytes[66], 1);
  // Nine bytes, so the terminating NUL is compared too.
  EXPECT_EQ(0, std::memcmp(&c.bytes[2053], "PROG.QEO\0", 9));
  EXPECT_EQ(c.bytes[4111], 0xF8);
  EXPECT_EQ(c.bytes[4112], 0x02);
  EXPECT_EQ(c.selected_port(), 2);
}

struct SetCase {
  const char* field;
  const char* value;
  std::vector<size_t> changed;  // offsets that may change
};

class ConfigSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(ConfigSet, ChangesOnlyItsField) {
  const auto before = sample();
  auto after = before;
  std::string err;
  ASSERT_TRUE(tools::set_config_field(after, GetParam().field, GetParam().value, err)) << err;
  bool any = false;
  for (size_t i = 0; i < before.bytes.size(); ++i) {
    if (before.bytes[i] == after.bytes[i]) continue;
    any = true;
    const auto& ok = GetParam().changed;
    EXPECT_NE(std::find(ok.begin(), ok.end(), i), ok.end()) << "offset " << i << " changed";
  }
  // Without this a setter that does nothing would pass, so each case needs a value that differs
  // from sample()'s.
  EXPECT_TRUE(any);
}

std::vector<size_t> range(size_t from, size_t n) {
  std::vector<size_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// Selecting COM4 also has to clear COM2's flag, hence all four flag offsets. 4660 is 0x1234, so
// both bytes of slot 31 (2 * 31 = 62) change.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConfigSet,
    ::testing::Values(SetCase{"count", "3", {64}}, SetCase{"port", "COM4", {65, 66, 67, 68}},
                      SetCase{"address.31", "4660", {62, 63}},
                      SetCase{"app.2", "OTHER.QEO", range(2053 + 2 * 64, 64)},
                      SetCase{"uart.COM3", "0x3E8", {4113, 4114}}),
    [](const ::testing::TestParamInfo<SetCase>& info) {
      std::string name = info.param.field;
      // Test names cannot hold a dot: "address.31" becomes "address_31".
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ConfigEdit, RefusesWhatTheDriverWouldRefuse) {
  struct Bad {
    const char* field;
    const char* value;
  };
  // 64 characters fill the whole 64-byte field and leave no room for the NUL.
  static const std::string too_long(64, 'A');
  const Bad bad[] = {{"count", "0"},       {"count", "33"},      {"count", "x"},
                     {"port", "COM5"},     {"address.32", "5"},  {"address.1", "1"},
                     {"address.1", "70000"}, {"uart.COM9", "1"}, {"nosuch", "1"},
                     {"app.0", too_long.c_str()}, {"app.0", "/etc/passwd"},
                     {"app.0", "../PROG.QEO"},   {"app.0", "sub/../../PROG.QEO"},
                     {"app.0", "C:\\PROG.QEO"},  {"app.0", "\\\\host\\share\\PROG.QEO"},
                     {"app.0", "sub\\..\\..\\PROG.QEO"}};
  for (const auto& b : bad) {
    auto c = sample();
    const auto before = c.bytes;
    std::string err;
    EXPECT_FALSE(tools::set_config_field(c, b.field, b.value, err)) << b.field << "=" << b.value;
    EXPECT_FALSE(err.empty());
    // A refusal must leave the image untouched, not half edited.
    EXPECT_EQ(c.bytes, before) << b.field;
  }
}

TEST(ConfigEdit, ProblemsNameWhatStopsTheDriver) {
  EXPECT_TRUE(tools::config_problems(sample()).empty());
  auto no_app = sample();
  std::string err;
  // The short name has to be stored for this check to work; if it were refused, PROG.QEO would
  // stay and no problem would be reported.
  no_app.set_app(0, "A.Q", err);
  EXPECT_FALSE(tools::config_problems(no_app).empty());
  auto no_count = sample();
  no_count.set_count(0);
  EXPECT_FALSE(tools::config_problems(no_count).empty());
  auto no_port = sample();
  no_port.set_port_flag(2, false);
  EXPECT_FALSE(tools::config_problems(no_port).empty());
}

TEST(ConfigEdit, SavedFileReadsBackByteForByte) {
  const auto path = std::filesystem::temp_directory_path() / ("cfg-" + std::to_string(getpid()));
  std::string err;
  ASSERT_TRUE(tools::save_config(path.string(), sample(), err)) << err;
  // The file is the bare image, with no header or trailer.
  EXPECT_EQ(std::filesystem::file_size(path), 4125u);
  tools::ConfigImage back;
  ASSERT_TRUE(tools::load_config(path.string(), back, err)) << err;
  EXPECT_EQ(back.bytes, sample().bytes);
  std::filesystem::remove(path);
}

}  // namespace
