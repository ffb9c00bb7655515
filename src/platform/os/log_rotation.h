// SPDX-License-Identifier: MIT
// How a log file is chosen for the next record, the same on every system: the
// system's unit (log_file_posix.cpp, log_file_win32.cpp) gives the steps as a
// `Sys` of static functions over its own File:
//   File open_regular(const char* name)      the log, or nothing if it is no regular file
//   Lock take_lock(const File&)              one look, never a wait
//   bool still_named(const File&, const char* name)
//   bool size_of(const File&, uint64_t& size)
//   const char* move_aside(const char* name, const char* older)
//                                            nullptr when renamed, else why not
// Only the log_file units include this.
#pragma once
#include <cstdint>
#include <utility>

#include "platform/os/log_file.h"

namespace platform::log_detail {

enum class Lock { Held, Busy, Unsupported };

// Only a log rotated away at every look gets near it.
inline constexpr int kOpenTries = 1000;

template <class Sys>
Room room_in(const typename Sys::File& file, uint64_t record_size, uint64_t limit, bool rotate_ok, bool locked) {
  uint64_t size = 0;
  if (!Sys::size_of(file, size) || size == 0) return Room::Append;
  return room_for(size, record_size, limit, rotate_ok, locked);
}

// The file that takes the next record: locked, still under its name, and
// with room for the record. A log without room is renamed to "<name>.1" first,
// so that the record goes whole into a new file rather than take this one
// past the limit; a record longer than the limit has a file of its own. A log
// that cannot be renamed now takes the record only within twice the limit;
// past that, `dropped` is set and no file is returned.
template <class Sys>
typename Sys::File open_for_record(const char* name, uint64_t record_size, uint64_t limit, Lock& lock,
                                   bool& dropped) {
  using File = typename Sys::File;
  const OlderName older(name);
  dropped = false;
  File file;
  const char* why = "it could not be moved aside";
  auto without_rotation = [&](File chosen) {
    if (chosen && room_in<Sys>(chosen, record_size, limit, false, lock != Lock::Busy) == Room::Drop) {
      dropped = true;
      say_dropping(name, why);
      return File();
    }
    return chosen;
  };
  for (int attempt = 1;; ++attempt) {
    File next = Sys::open_regular(name);
    // After a rotation the record goes on the end of the file just renamed
    // if nothing can be opened under the name now: it is not lost.
    if (!next) return without_rotation(std::move(file));
    file = std::move(next);
    lock = Sys::take_lock(file);
    if (lock == Lock::Busy) why = "its lock is held by another process";
    if (lock == Lock::Busy || attempt >= kOpenTries) return without_rotation(std::move(file));
    // Rotated away by another writer between our open and our lock.
    if (!Sys::still_named(file, name)) continue;
    if (older.c_str() == nullptr) return without_rotation(std::move(file));
    if (room_in<Sys>(file, record_size, limit, true, true) != Room::Rotate) return file;
    if (const char* refused = Sys::move_aside(name, older.c_str()); refused != nullptr) {
      why = refused;
      return without_rotation(std::move(file));
    }
    rearm_dropping(name);
  }
}

}  // namespace platform::log_detail
