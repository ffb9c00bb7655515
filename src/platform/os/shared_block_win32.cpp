// SPDX-License-Identifier: MIT
// The engine block on Windows: by default a shared data section of this
// module (quorvan.dll), which the loader maps once for every process that
// loads the DLL; under a name, a named file mapping. Both start zeroed, and
// the same once-only initialisation runs on either. Processes are recorded by
// id and creation time, so that a later process given the same id is not
// taken for the owner.
#include "platform/os/shared_block.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/os/errors.h"
#include "platform/os/shared_block_header.h"

namespace platform {

namespace {

constexpr size_t kSectionSize = 4096;

// The section. The shared attribute needs initialised data: the tag keeps the
// whole array out of the zero-fill part of the image, and is never read.
struct alignas(64) Section {
  unsigned char bytes[kSectionSize - 64];
  uint32_t tag;
};
Section g_section __attribute__((section(".shared"), shared)) = {{0}, 0x51564253u};

// A record packs the process id with the low 32 bits of its creation time in
// milliseconds, so that one compare-and-swap claims both.
uint64_t make_record(DWORD pid, uint64_t start) { return (start << 32) | pid; }
DWORD pid_of(uint64_t record) { return static_cast<DWORD>(record & 0xFFFFFFFFu); }
uint64_t record_start(uint64_t record) { return record >> 32; }

// Creation time in ms since 1601 and whether the process still runs.
bool query_process(DWORD pid, uint64_t* start, bool* running) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  const bool ok = GetProcessTimes(process, &created, &exited, &kernel, &user) &&
                  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (!ok) return false;
  *start = ((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime) / 10000;
  *running = code == STILL_ACTIVE;
  return true;
}

}  // namespace

namespace block {

bool record_alive(uint64_t record) { return process_is(pid_of(record), record_start(record)); }

uint64_t my_record() {
  static const uint64_t record = [] {
    uint64_t start = 0;
    bool running = true;
    query_process(GetCurrentProcessId(), &start, &running);
    return make_record(GetCurrentProcessId(), start & 0xFFFFFFFFu);
  }();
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
  bool running = false;
  if (pid <= 0 || !query_process(static_cast<DWORD>(pid), &start, &running) || !running) return 0;
  return start;
}

bool process_is(pid_t pid, uint64_t start_time) {
  if (pid <= 0) return false;
  uint64_t start = 0;
  bool running = false;
  if (!query_process(static_cast<DWORD>(pid), &start, &running)) {
    // Not ours to open: a live process of another user, by its id alone.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  return running && (start & 0xFFFFFFFFu) == (start_time & 0xFFFFFFFFu);
}

std::string shared_block_name(const char*, const char* env_override) {
  if (env_override != nullptr) {
    const char* value = std::getenv(env_override);
    if (value != nullptr && value[0] != '\0') {
      std::string name = value;
      while (!name.empty() && (name[0] == '/' || name[0] == '\\')) name.erase(0, 1);
      for (char& c : name) {
        if (c == '\\') c = '_';  // a kernel object name takes no further backslash
      }
      return "Local\\" + name;
    }
  }
  return "";
}

SharedBlock::SharedBlock(SharedBlock&& other) noexcept
    : header_(std::exchange(other.header_, nullptr)),
      payload_(std::exchange(other.payload_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)) {}

SharedBlock& SharedBlock::operator=(SharedBlock&& other) noexcept {
  if (this != &other) {
    close_mapping();
    header_ = std::exchange(other.header_, nullptr);
    payload_ = std::exchange(other.payload_, nullptr);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
  }
  return *this;
}

void SharedBlock::close_mapping() {
  if (mapping_ != nullptr) {
    if (header_ != nullptr) UnmapViewOfFile(header_);
    CloseHandle(mapping_);
  }
  mapping_ = nullptr;
  header_ = nullptr;
  payload_ = nullptr;
  mapped_size_ = 0;
}

int SharedBlock::open(const std::string& name, size_t payload_size, const std::function<void(void*)>& init) {
  close_mapping();
  if (payload_size == 0 || payload_size > SIZE_MAX - kPayloadOffset) return kErrInvalid;
  const size_t total = kPayloadOffset + payload_size;
  Header* header = nullptr;
  HANDLE mapping = nullptr;
  if (name.empty()) {
    if (total > sizeof g_section) return kErrInvalid;
    header = reinterpret_cast<Header*>(&g_section);
  } else {
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                 static_cast<DWORD>(static_cast<uint64_t>(total) >> 32),
                                 static_cast<DWORD>(total & 0xFFFFFFFFu), name.c_str());
    if (mapping == nullptr) return static_cast<int>(GetLastError());
    header = static_cast<Header*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, total));
    if (header == nullptr) {
      const int err = static_cast<int>(GetLastError());
      CloseHandle(mapping);
      return err;
    }
  }
  void* payload = reinterpret_cast<char*>(header) + kPayloadOffset;
  auto give_up = [&](int err) {
    if (mapping != nullptr) {
      UnmapViewOfFile(header);
      CloseHandle(mapping);
    }
    return err;
  };

  // Whoever claims the initialiser record first lays the block out; a claim
  // left by a process that died is taken over.
  const ULONGLONG deadline = GetTickCount64() + kReadyWaitMs;
  for (;;) {
    if (ref(header->ready).load(std::memory_order_acquire) == 1) {
      if (ref(header->magic).load(std::memory_order_acquire) != kMagic || header->payload_size != payload_size) {
        return give_up(kErrInvalid);
      }
      break;
    }
    uint64_t initialiser = ref(header->initialiser).load(std::memory_order_acquire);
    if ((initialiser == 0 || !record_alive(initialiser)) &&
        ref(header->initialiser).compare_exchange_strong(initialiser, my_record())) {
      std::memset(payload, 0, payload_size);
      header->payload_size = payload_size;
      ref(header->magic).store(kMagic, std::memory_order_release);
      try {
        if (init) init(payload);
      } catch (...) {
        ref(header->initialiser).store(0, std::memory_order_release);
        return give_up(kErrCancelled);
      }
      ref(header->ready).store(1, std::memory_order_release);
      break;
    }
    if (GetTickCount64() >= deadline) return give_up(kErrTimedOut);
    Sleep(1);
  }
  header_ = header;
  payload_ = payload;
  mapped_size_ = total;
  mapping_ = mapping;
  return 0;
}

pid_t SharedBlock::owner_of(const std::string& name) {
  if (name.empty()) return 0;
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (mapping == nullptr) return 0;
  pid_t owner = 0;
  if (auto* header = static_cast<Header*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kPayloadOffset))) {
    owner = block::live_owner_in(*header);
    UnmapViewOfFile(header);
  }
  CloseHandle(mapping);
  return owner;
}

int SharedBlock::unlink(const std::string&) {
  // A mapping goes with its last handle; the section with the DLL's last user.
  return 0;
}

bool is_shared_block_file(const char*, const std::string&) { return false; }

}  // namespace platform
