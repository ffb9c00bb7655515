// Appending records to the libraries' log files ("excecoes.txt",
// "CommErrors.txt") in the current directory. Each append opens the file,
// writes one whole record and closes it again, as the installed base did,
// but it never follows a symbolic link, never writes into anything but a
// regular file, and keeps each log bounded: a log that a record would take
// past the limit is first renamed to "<name>.1" (replacing the older one),
// and the record starts a new file. Writers in other processes, and the other
// library's copy of this code in the same process, take the same lock on the
// file, so that two of them never rotate one log twice; an append waits for
// that lock a quarter of a second at most, then appends without rotating.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

// The size limit of a log when the environment says nothing usable: 8 MiB.
inline constexpr uint64_t kDefaultLogLimit = 8u * 1024u * 1024u;
inline constexpr const char* kLogLimitVariable = "QUORVAN_LOG_LIMIT";

// A limit in bytes as written in QUORVAN_LOG_LIMIT: decimal digits only;
// 0 means no limit. Unset (nullptr), empty or anything else gives the default.
uint64_t parse_log_limit(const char* text);
// The limit the environment sets now.
uint64_t log_limit();

enum class LogAppend {
  Written,  // the whole record is in the file
  Refused,  // no file of that name could be opened as a regular file: nothing written
  Failed,   // the file was open but the record could not be written (disk full, size limit)
};

// Appends record to the log name in the current directory with the limit of
// the environment; an empty record only creates the file.
LogAppend append_log(const char* name, std::string_view record);
// The same with a limit of the caller's (0: none).
LogAppend append_log(const char* name, std::string_view record, uint64_t limit);

}  // namespace platform
