// SPDX-License-Identifier: MIT
// The libraries' log limit: how QUORVAN_LOG_LIMIT is read, and that it is
// read again at each call.
#include "wire/log_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace {

// Runs the limit's parser over a table of texts, then reads the limit through the process
// environment, with 8388608 expected wherever the text is absent or malformed.
TEST(LogLimit, ParsedFromDecimalDigitsOnly) {
  constexpr uint64_t kDefault = 8388608;
  const std::pair<const char*, uint64_t> table[] = {
      {nullptr, kDefault},
      {"", kDefault},
      {"0", 0},
      {"1", 1},
      {"4096", 4096},
      {"0004096", 4096},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", kDefault},  // one past what fits
      {"99999999999999999999", kDefault},
      {"junk", kDefault},
      {"12k", kDefault},
      {"-5", kDefault},
      {"+5", kDefault},
      {" 12", kDefault},
      {"12 ", kDefault},
      {"0x10", kDefault},
      {"1e6", kDefault},
  };
  for (const auto& [text, limit] : table)
    EXPECT_EQ(wire::parse_log_limit(text), limit) << (text ? text : "(unset)");
}

TEST(LogLimit, ComesFromTheEnvironmentAtEachCall) {
  const std::pair<const char*, uint64_t> table[] = {
      {nullptr, 8388608}, {"0", 0}, {"65536", 65536}, {"lots", 8388608}};
  // The rows share one process, so a limit remembered from the first call would fail the second
  // row, which expects 0.
  for (const auto& [text, limit] : table) {
    // A null text stands for an unset variable. The final 1 makes setenv overwrite; without it the
    // 65536 row would still read 0.
    if (text == nullptr)
      unsetenv("QUORVAN_LOG_LIMIT");
    else
      setenv("QUORVAN_LOG_LIMIT", text, 1);
    EXPECT_EQ(wire::log_limit(), limit) << (text ? text : "(unset)");
  }
  unsetenv("QUORVAN_LOG_LIMIT");
}

}  // namespace
