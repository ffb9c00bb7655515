// SPDX-License-Identifier: MIT
// Appending records to log files in the current directory. Each append opens
// the file, writes one whole record and closes it again, so that a record is
// in the file the moment the append returns and nothing holds the file open
// between records; it never follows a symbolic link, never writes into
// anything but a regular file, and keeps each log within the caller's limit:
// a log that a record would take past the limit is first renamed to
// "<name>.1" (replacing the older one), and the record starts a new file. Writers in other processes, and the other
// library's copy of this code in the same process, take the same lock on the
// file, so that two of them never rotate one log twice. Anybody who can read
// a log can hold that lock, so an append never waits for it: a writer that
// finds it taken appends without rotating, and the next one that gets it
// rotates. A log that cannot be rotated (the lock taken, "<name>.1" a
// directory, a folder that refuses the rename) still takes records up to
// twice the limit; past that they are dropped, with one line on standard
// error, until a rotation succeeds again. A record that cannot be written at
// all (a read-only folder, a full disk, a file another program holds) is
// said once on standard error too, until one is written again.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

enum class LogAppend {
  Written,  // the whole record is in the file
  Refused,  // no file of that name could be opened as a regular file: nothing written
  Failed,   // the file was open but the record could not be written (disk full, size limit)
};

// What the backends share: the rule that keeps a log bounded, and the name
// of the older log.
namespace log_detail {

enum class Room { Append, Rotate, Drop };
// Whether a record of record_size goes on a log of size bytes now: a record
// that would take a non-empty log past the limit rotates it when rotate_ok,
// else it is appended while the log stays within twice the limit. Writers
// without the lock look at the size and append in two steps, so several of
// them may pass one look at once: they stop at one and a half times the
// limit, which leaves the other half for the records in flight.
Room room_for(uint64_t size, uint64_t record_size, uint64_t limit, bool rotate_ok, bool locked);

// One line on standard error the first time records of the log name are
// dropped, and again only after a rotation of it succeeded (rearm).
void say_dropping(const char* name, const char* why);
void rearm_dropping(const char* name);
// One line on standard error, naming the log and its folder, the first time
// a record of the log name could not be written, and again only after one
// was written (rearm). folder: the current one, for a name without a folder
// of its own; nullptr otherwise.
void say_unwritable(const char* name, const char* folder, const char* why);
void rearm_unwritable(const char* name);

// "<name>.1" without a fixed bound on the name: on the stack when it fits,
// which is always so for the libraries' own logs (the exception logger
// writes after a fault and must not allocate), else on the heap.
class OlderName {
 public:
  explicit OlderName(const char* name);
  OlderName(const OlderName&) = delete;
  OlderName& operator=(const OlderName&) = delete;
  ~OlderName();
  // nullptr when the memory for a long name could not be had.
  const char* c_str() const { return text_; }

 private:
  char small_[256];
  char* heap_ = nullptr;
  const char* text_ = nullptr;
};

}  // namespace log_detail

// The line end of the text files written on this system (frame traces, punch
// journals): CR LF on Windows, where Notepad and the other readers of a site
// expect it. Our own readers take either.
#ifdef _WIN32
inline constexpr std::string_view kTextLineEnd = "\r\n";
#else
inline constexpr std::string_view kTextLineEnd = "\n";
#endif

// Why no record may go to the file name, or nullptr when records may: a
// file of procfs or sysfs (Linux) passes for a regular file, but is the
// kernel's view of a process or a device ("/proc/self/mem"), which a record
// would write into. A name that does not exist yet is judged by its folder.
// The appender refuses such a file for every record as well.
[[nodiscard]] const char* record_file_refusal(const char* name);

// Appends record to the log name in the current directory, bounded by limit
// in bytes (0: none); an empty record only creates the file.
LogAppend append_log(const char* name, std::string_view record, uint64_t limit);

}  // namespace platform
