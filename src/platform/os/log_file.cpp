// SPDX-License-Identifier: MIT
// The part of the log appender that knows no operating system: the rule
// that keeps a log within its limit, the older log's name.
#include "platform/os/log_file.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace platform {

namespace log_detail {

Room room_for(uint64_t size, uint64_t record_size, uint64_t limit, bool rotate_ok, bool locked) {
  if (limit == 0 || size == 0) return Room::Append;  // a record longer than the limit has a file of its own
  if (record_size <= limit && size <= limit - record_size) return Room::Append;
  if (rotate_ok) return Room::Rotate;
  const uint64_t extra = locked ? limit : limit / 2;
  const uint64_t ceiling = limit > std::numeric_limits<uint64_t>::max() - extra ? std::numeric_limits<uint64_t>::max()
                                                                               : limit + extra;
  return record_size <= ceiling && size <= ceiling - record_size ? Room::Append : Room::Drop;
}

namespace {

// The logs that drop records now, by a hash of their names: a log name is
// any text (the trace's), and this runs after a fault, so no allocation.
constexpr size_t kDroppingSlots = 16;
std::atomic<uint64_t> g_dropping[kDroppingSlots];

uint64_t name_hash(const char* name) {
  uint64_t h = 14695981039346656037u;
  for (const char* p = name; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211u;
  return h == 0 ? 1 : h;
}

// The logs whose records cannot be written now (the file or its folder
// refuses them), said once until a record of theirs is written again.
std::atomic<uint64_t> g_unwritable[kDroppingSlots];

// True the first time name enters slots (until it is taken out); with every
// slot taken, true each time, so that the line comes at each loss rather
// than never.
bool first_time(std::atomic<uint64_t> (&slots)[kDroppingSlots], const char* name) {
  const uint64_t h = name_hash(name);
  for (auto& slot : slots) {
    if (slot.load() == h) return false;
  }
  for (auto& slot : slots) {
    uint64_t empty = 0;
    if (slot.compare_exchange_strong(empty, h)) return true;
    if (empty == h) return false;  // another writer said it just now
  }
  return true;
}

void take_out(std::atomic<uint64_t> (&slots)[kDroppingSlots], const char* name) {
  const uint64_t h = name_hash(name);
  for (auto& slot : slots) {
    uint64_t mine = h;
    slot.compare_exchange_strong(mine, 0);
  }
}

}  // namespace

void say_dropping(const char* name, const char* why) {
  if (!first_time(g_dropping, name)) return;
  std::fprintf(stderr, "%s: %s; records that would take it past twice its size limit are dropped\n", name, why);
}

void rearm_dropping(const char* name) { take_out(g_dropping, name); }

void say_unwritable(const char* name, const char* folder, const char* why) {
  if (!first_time(g_unwritable, name)) return;
  std::fprintf(stderr, "%s%s%s cannot be written (%s): its records are lost until it can be written again\n", name,
               folder != nullptr ? " in " : "", folder != nullptr ? folder : "", why);
}

void rearm_unwritable(const char* name) {
  for (const auto& slot : g_unwritable) {
    if (slot.load() != 0) {
      take_out(g_unwritable, name);
      return;
    }
  }
}

OlderName::OlderName(const char* name) {
  const size_t length = std::strlen(name);
  char* into = small_;
  if (length + 3 > sizeof small_) {
    heap_ = new (std::nothrow) char[length + 3];
    if (heap_ == nullptr) return;
    into = heap_;
  }
  std::memcpy(into, name, length);
  std::memcpy(into + length, ".1", 3);
  text_ = into;
}

OlderName::~OlderName() { delete[] heap_; }

}  // namespace log_detail

}  // namespace platform
