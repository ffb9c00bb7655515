// SPDX-License-Identifier: MIT
#include "platform/os/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds a table of CP1252 strings to cp1252_to_utf8 and compares each result byte for byte with
// the expected UTF-8, from plain ASCII to bytes that need two or three.
struct Case {
  std::string cp1252;
  std::string utf8;
};

TEST(Cp1252ToUtf8, ConvertsEveryKindOfByte) {
  // A hex escape swallows every hex digit after it, so "\xBA" and "1 em" must stay separate
  // literals. The string holding a NUL needs its length given, or it would end at "a".
  const Case cases[] = {
      {"", ""},
      {"StartComm em config()", "StartComm em config()"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xBA", "\xC2\xBA"},
      {"Excecao n\xBA" "1 em NTerm", "Excecao n\xC2\xBA" "1 em NTerm"},
      {"\x80", "\xE2\x82\xAC"},
      {"\x82", "\xE2\x80\x9A"},
      {"\x83", "\xC6\x92"},
      {"\x85", "\xE2\x80\xA6"},
      {"\x8A", "\xC5\xA0"},
      {"\x8C", "\xC5\x92"},
      {"\x8E", "\xC5\xBD"},
      {"\x91\x92\x93\x94", "\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D"},
      {"\x96\x97", "\xE2\x80\x93\xE2\x80\x94"},
      {"\x98", "\xCB\x9C"},
      {"\x99", "\xE2\x84\xA2"},
      {"\x9C", "\xC5\x93"},
      {"\x9E", "\xC5\xBE"},
      {"\x9F", "\xC5\xB8"},
      // The five bytes that CP1252 leaves without a character.
      {"\x81", "\xEF\xBF\xBD"},
      {"\x8D", "\xEF\xBF\xBD"},
      {"\x8F", "\xEF\xBF\xBD"},
      {"\x90", "\xEF\xBF\xBD"},
      {"\x9D", "\xEF\xBF\xBD"},
      {"\xA0", "\xC2\xA0"},
      {"\xE7\xE3", "\xC3\xA7\xC3\xA3"},
      {"\xFF", "\xC3\xBF"},
      {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) {
    // The mask undoes the sign extension of a signed char and yields an int, which std::hex prints
    // as a number.
    EXPECT_EQ(platform::cp1252_to_utf8(c.cp1252), c.utf8) << "input bytes of size " << c.cp1252.size()
                                                          << " starting " << std::hex
                                                          << (c.cp1252.empty() ? 0 : (c.cp1252[0] & 0xFF));
  }
}

}  // namespace
