// SPDX-License-Identifier: MIT
// A machine-wide block of memory for the engine's shared fields. On Linux POSIX
// shared memory, mode 0600 (one per user unless QUORVAN_SHM names another). On
// Windows a shared data section of the module that holds this unit
// (quorvan.dll): every process that loads the DLL sees the same bytes, as the
// original did; a name (QUORVAN_SHM) selects a named file mapping instead, so
// that tests can run side by side. The block is created and initialised
// exactly once even when processes race, and it records which process owns the
// running engine so that a block left by a dead process is recognised.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace platform {

// The start time of a running process (Linux: clock ticks since boot, field 22
// of /proc/<pid>/stat; Windows: its creation time in milliseconds); 0 when it
// does not run or is a zombie. With the pid it
// tells a process apart from a later one that got the same pid.
uint64_t process_start_time(pid_t pid);
// True while pid runs and is the process that started at start_time, not a
// later one that was given the same pid.
[[nodiscard]] bool process_is(pid_t pid, uint64_t start_time);

// Linux: "/<prefix>-<uid>" unless the environment variable env_override names
// another (a leading '/' is added when missing). Windows: "" (the DLL's shared
// section) unless env_override names a mapping, then "Local\<that name>".
std::string shared_block_name(const char* prefix, const char* env_override);

// Whether the file at path is the block of that name (Linux: the same shared
// memory object, by device and inode; Windows: never, the block is no file).
[[nodiscard]] bool is_shared_block_file(const char* path, const std::string& block_name);

class SharedBlock {
 public:
  SharedBlock() = default;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  SharedBlock(SharedBlock&& other) noexcept;
  SharedBlock& operator=(SharedBlock&& other) noexcept;
  ~SharedBlock();  // unmaps; the block itself stays for the other processes

  // Opens the block, creating it with payload_size bytes when it does not
  // exist; the creator runs init on the zeroed payload before anyone else can
  // see it. Returns 0 or a system error code (EACCES for another user's block,
  // kErrInvalid for a block of another size whose owner still runs, or one
  // larger than the Windows section, kErrTimedOut when a live creator does
  // not finish within kReadyWaitMs). A creator that died before it finished
  // is replaced: the next opener initialises the block instead. init may run
  // on a payload that a dead creator left half written; it is zeroed again
  // first.
  //
  // An object under the name that can never become a block of this size (a
  // foreign or damaged header, a size of its own with no live owner, a
  // creator that died before it laid the header out) is removed and created
  // anew; recreated() tells that this open did so.
  [[nodiscard]] int open(const std::string& name, size_t payload_size, const std::function<void(void*)>& init);
  [[nodiscard]] bool recreated() const { return recreated_; }

  void* payload() const { return payload_; }
  template <class T> T* as() const { return static_cast<T*>(payload_); }
  [[nodiscard]] bool is_open() const { return payload_ != nullptr; }

  // The owner record: the process that runs the engine on this block.
  // claim_owner makes the caller the owner when there is none or the recorded
  // owner is dead; true when the caller owns the block afterwards.
  [[nodiscard]] bool claim_owner();
  void release_owner();  // only when the caller owns it
  [[nodiscard]] bool owned_by_me() const;
  // The recorded owner, 0 when none or when it no longer runs.
  pid_t live_owner() const;

  // The live owner of the block under name, read without opening it as a
  // block (it is neither created nor changed): 0 when there is none, when no
  // block of ours has that name, or on Windows for the unnamed section, which
  // only the library's own module sees. Tools use it to tell whose engine runs.
  static pid_t owner_of(const std::string& name);

  // Removes the name (tests and tools clean up with this). Not [[nodiscard]]:
  // a name already gone is what a clean-up wants.
  static int unlink(const std::string& name);

  static constexpr int kReadyWaitMs = 2000;
  // Bytes in front of the payload; the payload starts aligned to 64.
  [[nodiscard]] static size_t header_size();

  struct Header;

 private:
  Header* header_ = nullptr;
  void* payload_ = nullptr;
  size_t mapped_size_ = 0;
  bool recreated_ = false;
#ifdef _WIN32
  void* mapping_ = nullptr;  // a named mapping's handle; nullptr for the section
#endif

  void close_mapping();
  [[nodiscard]] int create(int fd, const std::string& name, size_t payload_size,
             const std::function<void(void*)>& init);
  [[nodiscard]] int attach(int fd, size_t payload_size, const std::function<void(void*)>& init,
             int64_t deadline_ms);
};

}  // namespace platform
