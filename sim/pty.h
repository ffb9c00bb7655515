// SPDX-License-Identifier: MIT
// The far end of a line for tests and simulators: a pseudo-terminal pair whose
// slave path is handed to a library (through COMn_DEVICE) and whose master
// side is read and written here as raw bytes with time-outs.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

// Writes every byte to fd, waiting for room at most give_up_ms in all (0:
// without a limit) and never once *stop is set: a library that never reads
// lets a pty fill up, and a far end must not hang on it. false when time ran
// out, the writer stopped or the descriptor failed.
bool write_all(int fd, std::span<const uint8_t> bytes, uint32_t give_up_ms = 2000,
               const std::atomic<bool>* stop = nullptr);

// Opens an existing serial device as a simulator's line: non-blocking, raw,
// 57600 baud 8N1, no flow control, the modem lines ignored. -1 with *error
// (errno) on failure; the caller closes it.
int open_line_device(const std::string& path, int* error = nullptr);

class PtyPair {
 public:
  // nullptr with *error (errno) on failure. The pair keeps a slave descriptor
  // of its own open so that the master never sees a hang-up while the library
  // closes and reopens its port.
  static std::unique_ptr<PtyPair> create(int* error = nullptr);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master_fd() const { return master_; }

  // Sends bytes towards the library, all of them.
  bool write(std::span<const uint8_t> bytes);
  // Sends bytes one at a time, gap_us apart (a slow far end).
  bool write_paced(std::span<const uint8_t> bytes, uint32_t gap_us);
  // One byte within timeout_ms.
  std::optional<uint8_t> read_byte(uint32_t timeout_ms);
  // Bytes until max_bytes, or until none came for gap_ms after the first; the
  // first may take first_timeout_ms.
  std::vector<uint8_t> read_some(size_t max_bytes, uint32_t first_timeout_ms, uint32_t gap_ms = 20);
  // Exactly n bytes within timeout_ms in all (fewer when time ran out).
  std::vector<uint8_t> read_exact(size_t n, uint32_t timeout_ms);
  // One whole frame as it stands on the line (DLE STX ... DLE ETX checksum),
  // skipping anything before DLE STX; empty when none within timeout_ms.
  std::vector<uint8_t> read_frame(uint32_t timeout_ms);
  // Discards whatever is waiting.
  void drain();

 private:
  PtyPair() = default;
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

}  // namespace sim
