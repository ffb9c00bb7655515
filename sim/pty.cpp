// SPDX-License-Identifier: MIT
// Far end of a pseudo-terminal line. The slave descriptor kept here takes no
// lock and no exclusive flag: the library's own exclusive open of the slave
// path must succeed beside it.
#include "sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03;
// Longest frame on the line: 4096-byte buffers hold it.
constexpr size_t kMaxFrame = 4096;

bool make_raw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// One byte by deadline, to the microsecond: callers that share one deadline
// over many bytes must not lose the sub-millisecond rest at every byte.
std::optional<uint8_t> read_until(int fd, Clock::time_point deadline) {
  for (;;) {
    uint8_t b;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::ppoll(&pfd, 1, &ts, nullptr);
    // EIO (no slave open) cannot happen while the kept slave is open; any
    // other wake-up without data is treated as silence until the deadline.
    if (r > 0 && !(pfd.revents & POLLIN)) {
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
  }
}

}  // namespace

std::unique_ptr<PtyPair> PtyPair::create(int* error) {
  auto fail = [error](int e) {
    if (error != nullptr) *error = e;
    return std::unique_ptr<PtyPair>();
  };
  std::unique_ptr<PtyPair> pair(new PtyPair());
  pair->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pair->master_ < 0) return fail(errno);
  if (::grantpt(pair->master_) != 0 || ::unlockpt(pair->master_) != 0) return fail(errno);
  char name[128];
  if (::ptsname_r(pair->master_, name, sizeof name) != 0) return fail(errno);
  pair->slave_path_ = name;
  pair->slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pair->slave_ < 0) return fail(errno);
  // Raw from the start: bytes sent before the library configures its side
  // must not be echoed back or cooked.
  if (!make_raw(pair->slave_)) return fail(errno);
  const int flags = ::fcntl(pair->master_, F_GETFL);
  if (flags < 0 || ::fcntl(pair->master_, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  if (error != nullptr) *error = 0;
  return pair;
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

bool write_all(int fd, std::span<const uint8_t> bytes, uint32_t give_up_ms,
               const std::atomic<bool>* stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(give_up_ms);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (stop != nullptr && stop->load()) return false;
      if (give_up_ms != 0 && Clock::now() >= deadline) return false;
      // With a stop flag to watch, look at it now and then.
      const int wait_ms = give_up_ms == 0 ? 50 : remaining_ms(deadline) + 1;
      pollfd pfd{fd, POLLOUT, 0};
      (void)::poll(&pfd, 1, stop != nullptr ? std::min(wait_ms, 50) : wait_ms);
      continue;
    }
    return false;
  }
  return true;
}

bool PtyPair::write(std::span<const uint8_t> bytes) { return write_all(master_, bytes, 5000); }

bool PtyPair::write_paced(std::span<const uint8_t> bytes, uint32_t gap_us) {
  auto next = Clock::now();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      next += std::chrono::microseconds(gap_us);
      std::this_thread::sleep_until(next);
    }
    if (!write(bytes.subspan(i, 1))) return false;
  }
  return true;
}

std::optional<uint8_t> PtyPair::read_byte(uint32_t timeout_ms) {
  return read_until(master_, Clock::now() + std::chrono::milliseconds(timeout_ms));
}

std::vector<uint8_t> PtyPair::read_some(size_t max_bytes, uint32_t first_timeout_ms, uint32_t gap_ms) {
  std::vector<uint8_t> out;
  if (max_bytes == 0) return out;
  auto first = read_byte(first_timeout_ms);
  if (!first) return out;
  out.push_back(*first);
  while (out.size() < max_bytes) {
    auto next = read_byte(gap_ms);
    if (!next) break;
    out.push_back(*next);
  }
  return out;
}

std::vector<uint8_t> PtyPair::read_exact(size_t n, uint32_t timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<uint8_t> out;
  out.reserve(std::min<size_t>(n, 65536));
  while (out.size() < n) {
    auto b = read_until(master_, deadline);
    if (!b) break;
    out.push_back(*b);
  }
  return out;
}

std::vector<uint8_t> PtyPair::read_frame(uint32_t timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto next = [&]() { return read_until(master_, deadline); };
  std::vector<uint8_t> frame;
  // Find DLE STX.
  std::optional<uint8_t> b = next();
  for (;;) {
    if (!b) return {};
    if (*b != kDle) {
      b = next();
      continue;
    }
    b = next();
    if (b && *b == kStx) break;
  }
  frame = {kDle, kStx};
  // Destination, source, command and length go by position, never doubled.
  for (int i = 0; i < 7; ++i) {
    b = next();
    if (!b) return {};
    frame.push_back(*b);
  }
  // Data up to DLE ETX; DLE DLE is a data DLE.
  for (;;) {
    if (frame.size() + 2 > kMaxFrame) return {};
    b = next();
    if (!b) return {};
    frame.push_back(*b);
    if (*b != kDle) continue;
    b = next();
    if (!b) return {};
    frame.push_back(*b);
    if (*b == kEtx) break;
  }
  b = next();
  if (!b) return {};
  frame.push_back(*b);
  return frame;
}

void PtyPair::drain() {
  uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

int open_line_device(const std::string& path, int* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return -1;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return -1;
  }
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, B57600);
  ::cfsetospeed(&t, B57600);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return -1;
  }
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

}  // namespace sim
