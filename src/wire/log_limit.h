// SPDX-License-Identifier: MIT
// The size limit of the libraries' log files ("excecoes.txt",
// "CommErrors.txt"), which the environment may set: the platform's appender
// bounds a log by whatever limit it is handed, and this is the one both
// libraries hand it.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/os/log_file.h"

namespace wire {

// The limit when the environment says nothing usable: 8 MiB.
inline constexpr uint64_t kDefaultLogLimit = 8u * 1024u * 1024u;
inline constexpr const char* kLogLimitVariable = "QUORVAN_LOG_LIMIT";

// A limit in bytes as written in QUORVAN_LOG_LIMIT: decimal digits only;
// 0 means no limit. Unset (nullptr), empty or anything else gives the default.
uint64_t parse_log_limit(const char* text);
// The limit the environment sets now.
uint64_t log_limit();

// Appends record to the log name in the current directory with the limit of
// the environment; an empty record only creates the file.
platform::LogAppend append_log(const char* name, std::string_view record);

}  // namespace wire
