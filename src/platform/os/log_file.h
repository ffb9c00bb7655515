// Appending records to log files in the current directory. Each append opens
// the file, writes one whole record and closes it again, so that a record is
// in the file the moment the append returns and nothing holds the file open
// between records; it never follows a symbolic link, never writes into
// anything but a regular file, and keeps each log within the caller's limit:
// a log that a record would take past the limit is first renamed to
// "<name>.1" (replacing the older one), and the record starts a new file. Writers in other processes, and the other
// library's copy of this code in the same process, take the same lock on the
// file, so that two of them never rotate one log twice; an append waits for
// that lock a quarter of a second at most, then appends without rotating.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

enum class LogAppend {
  Written,  // the whole record is in the file
  Refused,  // no file of that name could be opened as a regular file: nothing written
  Failed,   // the file was open but the record could not be written (disk full, size limit)
};

// Appends record to the log name in the current directory, bounded by limit
// in bytes (0: none); an empty record only creates the file.
LogAppend append_log(const char* name, std::string_view record, uint64_t limit);

}  // namespace platform
