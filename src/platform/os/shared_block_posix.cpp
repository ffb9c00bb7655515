// SPDX-License-Identifier: MIT
#include "platform/os/shared_block.h"

#include "platform/os/fault_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "platform/os/shared_block_header.h"

namespace platform {

namespace {

// A process record packs the pid (pid_max is at most 2^22) with the low 40
// bits of its start time (clock ticks: centuries of uptime), so that one
// compare-and-swap claims both.
constexpr int kPidBits = 24;
constexpr uint64_t kPidMask = (uint64_t{1} << kPidBits) - 1;
constexpr uint64_t kStartMask = (uint64_t{1} << 40) - 1;

uint64_t make_record(pid_t pid, uint64_t start) {
  return ((start & kStartMask) << kPidBits) | (static_cast<uint64_t>(pid) & kPidMask);
}
pid_t pid_of(uint64_t record) { return static_cast<pid_t>(record & kPidMask); }
uint64_t record_start(uint64_t record) { return record >> kPidBits; }

// 0 and the start time, or an errno value.
int read_start_time(pid_t pid, uint64_t* start) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return err;
  if (n == 0) return ESRCH;  // the process went away between open and read
  buf[n] = '\0';
  // The command name in parentheses may itself hold spaces and ')'.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) return EIO;
  ++p;
  // Just past the name: field 3 (the state) up to field 22 (the start time).
  char state = 0;
  for (int field = 3;; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return EIO;
    if (field == 3) state = *p;
    if (field == 22) break;
    while (*p != ' ' && *p != '\0') ++p;
  }
  char* end = nullptr;
  unsigned long long value = std::strtoull(p, &end, 10);
  if (end == p) return EIO;
  *start = (state == 'Z' || state == 'X') ? 0 : value;
  return 0;
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void nap() {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

}  // namespace

namespace block {

bool record_alive(uint64_t record) {
  return process_is(pid_of(record), record_start(record));
}

uint64_t my_record() {
  // Recomputed after a fork, where the pid changes under the same memory.
  static std::atomic<uint64_t> cached{0};
  pid_t pid = ::getpid();
  uint64_t record = cached.load(std::memory_order_relaxed);
  if (record != 0 && pid_of(record) == pid) return record;
  uint64_t start = 0;
  read_start_time(pid, &start);
  record = make_record(pid, start);
  cached.store(record, std::memory_order_relaxed);
  return record;
}

pid_t record_pid(uint64_t record) { return static_cast<pid_t>(pid_of(record)); }

}  // namespace block

using block::my_record;
using block::record_alive;
using block::ref;
using block::kMagic;
using block::kPayloadOffset;

uint64_t process_start_time(pid_t pid) {
  uint64_t start = 0;
  if (pid <= 0 || read_start_time(pid, &start) != 0) return 0;
  return start;
}

bool process_is(pid_t pid, uint64_t start_time) {
  if (pid <= 0) return false;
  uint64_t start = 0;
  int err = read_start_time(pid, &start);
  if (err == 0) return start != 0 && (start & kStartMask) == (start_time & kStartMask);
  if (err == ENOENT || err == ESRCH) return false;
  // /proc is hidden from us (hidepid): the pid is all that can be checked.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string shared_block_name(const char* prefix, const char* env_override) {
  if (env_override != nullptr) {
    const char* value = std::getenv(env_override);
    if (value != nullptr && value[0] != '\0') {
      std::string name = value;
      if (name[0] != '/') name.insert(name.begin(), '/');
      return name;
    }
  }
  return "/" + std::string(prefix != nullptr ? prefix : "") + "-" + std::to_string(::geteuid());
}

bool is_shared_block_file(const char* path, const std::string& block_name) {
  struct stat there {}, block {};
  if (path == nullptr || ::stat(path, &there) != 0) return false;
  const int fd = ::shm_open(block_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool same = ::fstat(fd, &block) == 0 && block.st_dev == there.st_dev && block.st_ino == there.st_ino;
  ::close(fd);
  return same;
}

SharedBlock::SharedBlock(SharedBlock&& other) noexcept
    : header_(std::exchange(other.header_, nullptr)),
      payload_(std::exchange(other.payload_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

SharedBlock& SharedBlock::operator=(SharedBlock&& other) noexcept {
  if (this != &other) {
    close_mapping();
    header_ = std::exchange(other.header_, nullptr);
    payload_ = std::exchange(other.payload_, nullptr);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
  }
  return *this;
}

void SharedBlock::close_mapping() {
  if (header_ != nullptr) {
    forget_mapping(header_);
    ::munmap(header_, mapped_size_);
  }
  header_ = nullptr;
  payload_ = nullptr;
  mapped_size_ = 0;
}

namespace {

// What attach says about an object that can never become our block.
constexpr int kDamaged = -1;
// A damage that comes back after each of these many recreations is some
// other program writing under our name; the open gives up then.
constexpr int kMaxRecreations = 3;

// Removes name when it still names the object behind fd. Every process that
// found the same damage serialises on the object's flock, and each checks
// under it that the name was not given to a new block meanwhile, so none of
// them removes the block that another has just made in its place.
int remove_damaged(int fd, const std::string& name, bool* removed) {
  *removed = false;
  const int64_t deadline = monotonic_ms() + SharedBlock::kReadyWaitMs;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (monotonic_ms() >= deadline) return ETIMEDOUT;
    nap();
  }
  const int current = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (current < 0) return errno == ENOENT ? 0 : errno;
  struct stat damaged {}, named {};
  int err = 0;
  if (::fstat(fd, &damaged) != 0 || ::fstat(current, &named) != 0) {
    err = errno;
  } else if (damaged.st_dev == named.st_dev && damaged.st_ino == named.st_ino) {
    if (::shm_unlink(name.c_str()) == 0) {
      *removed = true;
    } else if (errno != ENOENT) {
      err = errno;
    }
  }
  ::close(current);
  return err;
}

}  // namespace

int SharedBlock::open(const std::string& name, size_t payload_size,
                      const std::function<void(void*)>& init) {
  close_mapping();
  recreated_ = false;
  if (payload_size == 0 || payload_size > SIZE_MAX - kPayloadOffset) return EINVAL;
  int64_t deadline = monotonic_ms() + kReadyWaitMs;
  int recreations = 0;
  for (;;) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return create(fd, name, payload_size, init);
    if (errno != EEXIST) return errno;
    fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      int rc = attach(fd, payload_size, init, deadline);
      if (rc == kDamaged) {
        bool removed = false;
        rc = ++recreations > kMaxRecreations ? EINVAL : remove_damaged(fd, name, &removed);
        if (removed) recreated_ = true;
        if (rc == 0) {
          ::close(fd);
          // The next creator, ourselves or a racer, gets the whole wait.
          deadline = monotonic_ms() + kReadyWaitMs;
          continue;
        }
      }
      ::close(fd);
      return rc;
    }
    // Unlinked between our two opens: try to be the creator again.
    if (errno != ENOENT) return errno;
    if (monotonic_ms() >= deadline) return ETIMEDOUT;
  }
}

int SharedBlock::create(int fd, const std::string& name, size_t payload_size,
                        const std::function<void(void*)>& init) {
  const size_t total = kPayloadOffset + payload_size;
  auto fail = [&](int err) {
    ::close(fd);
    ::shm_unlink(name.c_str());
    return err;
  };
  // The umask may have narrowed the mode, and a widened one would open the
  // engine to other users.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return fail(errno);
  void* mem = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return fail(errno);
  // Any process of the user can truncate the object while we run on it.
  keep_mapping_whole(mem, total, fd);
  ::close(fd);

  auto* header = static_cast<Header*>(mem);
  ref(header->initialiser).store(my_record(), std::memory_order_relaxed);
  header->payload_size = payload_size;
  ref(header->magic).store(kMagic, std::memory_order_release);
  void* payload = static_cast<char*>(mem) + kPayloadOffset;
  try {
    if (init) init(payload);
  } catch (...) {
    forget_mapping(mem);
    ::munmap(mem, total);
    ::shm_unlink(name.c_str());
    return ECANCELED;
  }
  ref(header->ready).store(1, std::memory_order_release);
  header_ = header;
  payload_ = payload;
  mapped_size_ = total;
  return 0;
}

// 0 with the block mapped, an errno value, or kDamaged. Leaves fd open.
int SharedBlock::attach(int fd, size_t payload_size, const std::function<void(void*)>& init,
                        int64_t deadline_ms) {
  const size_t total = kPayloadOffset + payload_size;
  struct stat st {};
  // The creator may not have sized it yet; one that has not after the whole
  // wait died between making the name and sizing it.
  for (;;) {
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_uid != ::geteuid()) return EACCES;
    if (st.st_size != 0) break;
    if (monotonic_ms() >= deadline_ms) return kDamaged;
    nap();
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kPayloadOffset) return kDamaged;
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return errno;
  keep_mapping_whole(mem, size, fd);
  auto* header = static_cast<Header*>(mem);
  void* payload = static_cast<char*>(mem) + kPayloadOffset;
  auto give_up = [&](int err) {
    forget_mapping(mem);
    ::munmap(mem, size);
    return err;
  };

  for (;;) {
    const uint32_t magic = ref(header->magic).load(std::memory_order_acquire);
    if (magic != 0) {
      if (magic != kMagic) return give_up(kDamaged);
      const uint64_t laid_out = ref(header->payload_size).load(std::memory_order_relaxed);
      if (laid_out != size - kPayloadOffset) return give_up(kDamaged);
      if (laid_out != payload_size) {
        // A block of another size, sound in itself: while its owner runs an
        // engine on it, it is that engine's, not ours to remove.
        const uint64_t owner = ref(header->owner).load(std::memory_order_acquire);
        return give_up(owner != 0 && record_alive(owner) ? EINVAL : kDamaged);
      }
      if (ref(header->ready).load(std::memory_order_acquire) == 1) break;
      uint64_t initialiser = ref(header->initialiser).load(std::memory_order_acquire);
      if (initialiser != 0 && !record_alive(initialiser) &&
          ref(header->initialiser).compare_exchange_strong(initialiser, my_record())) {
        std::memset(payload, 0, payload_size);
        try {
          if (init) init(payload);
        } catch (...) {
          return give_up(ECANCELED);
        }
        ref(header->ready).store(1, std::memory_order_release);
        break;
      }
      if (monotonic_ms() >= deadline_ms) return give_up(ETIMEDOUT);
    } else if (monotonic_ms() >= deadline_ms) {
      // The creator writes the header right after sizing the object; still
      // none after the whole wait, it died before it could say who it is.
      return give_up(kDamaged);
    }
    nap();
  }
  header_ = header;
  payload_ = payload;
  mapped_size_ = total;
  return 0;
}

pid_t SharedBlock::owner_of(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct stat st {};
  pid_t owner = 0;
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kPayloadOffset)) {
    void* mem = ::mmap(nullptr, kPayloadOffset, PROT_READ, MAP_SHARED, fd, 0);
    if (mem != MAP_FAILED) {
      auto* header = static_cast<Header*>(mem);
      owner = block::live_owner_in(*header);
      ::munmap(mem, kPayloadOffset);
    }
  }
  ::close(fd);
  return owner;
}

int SharedBlock::unlink(const std::string& name) {
  return ::shm_unlink(name.c_str()) == 0 ? 0 : errno;
}

}  // namespace platform
