// SPDX-License-Identifier: MIT
// BSD sockets behind net::Socket. Non-blocking descriptor throughout: every
// wait is a ppoll() with the time left to its deadline. Names are looked up
// within that deadline too (net_lookup.h); this unit supplies getaddrinfo()
// and the pin that keeps the library loaded for a lookup thread.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/os/net_lookup.h"
#include "platform/os/net_socket.h"

namespace platform::net {

namespace {

using Clock = Socket::Clock;

timespec time_left(Clock::time_point deadline) {
  auto d = deadline - Clock::now();
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(int fd) : fd_(fd) {}
  ~PosixSocket() override { ::close(fd_); }

  int wait_readable(Clock::time_point deadline) override {
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      const timespec ts = time_left(deadline);
      const int r = ::ppoll(&pfd, 1, &ts, nullptr);
      if (r > 0) return 1;  // data, end of stream or an error: receive() tells which
      if (r == 0) return 0;
      if (errno != EINTR) return -errno;
    }
  }

  long receive(uint8_t* into, size_t capacity) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, into, capacity, 0);
      if (n > 0) {
        // Acknowledge at once rather than 40 ms later: a server that keeps
        // Nagle's algorithm on (ser2net does) holds its next small segment,
        // the answer after an acknowledgement of ours, until our ACK comes.
        // The kernel clears the flag again by itself, so it is set per read.
        const int one = 1;
        (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      }
      if (n >= 0) return static_cast<long>(n);
      if (errno != EINTR) return -errno;
    }
  }

  int send_all(std::span<const uint8_t> bytes, Clock::time_point deadline) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pfd{fd_, POLLOUT, 0};
        const timespec ts = time_left(deadline);
        const int r = ::ppoll(&pfd, 1, &ts, nullptr);
        if (r == 0) return ETIMEDOUT;
        if (r < 0 && errno != EINTR) return errno;
        continue;
      }
      return n < 0 ? errno : EIO;
    }
    return 0;
  }

  void shutdown() override { (void)::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// One non-blocking connect to one address, within the deadline.
int connect_one(const addrinfo& ai, Clock::time_point deadline, int& fd_out) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return errno;
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  if (rc != 0) {
    for (;;) {
      pollfd pfd{fd, POLLOUT, 0};
      const timespec ts = time_left(deadline);
      const int r = ::ppoll(&pfd, 1, &ts, nullptr);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        const int e = r == 0 ? ETIMEDOUT : errno;
        ::close(fd);
        return e;
      }
      break;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
      ::close(fd);
      return so_error;
    }
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_out = fd;
  return 0;
}

}  // namespace

int resolve_numeric(const std::string& host, const std::string& service, addrinfo** list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  return ::getaddrinfo(host.c_str(), service.c_str(), &hints, list);
}

int resolve_name(const std::string& host, const std::string& service, addrinfo** list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, list);
  if (gai == 0) return 0;
  return gai == EAI_SYSTEM ? errno : ENOENT;
}

void free_addresses(addrinfo* list) { ::freeaddrinfo(list); }

void keep_library_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&keep_library_loaded), &info) != 0 && info.dli_fname != nullptr)
      (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

std::unique_ptr<Socket> Socket::connect(const std::string& host, uint16_t port, uint32_t timeout_ms,
                                        int* error) {
  int local = 0;
  int& err = error != nullptr ? *error : local;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo* list = nullptr;
  err = resolve(host, std::to_string(port), deadline, &list);
  if (err != 0) return nullptr;
  err = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = -1;
    err = connect_one(*ai, deadline, fd);
    if (err == 0) {
      ::freeaddrinfo(list);
      return std::make_unique<PosixSocket>(fd);
    }
  }
  ::freeaddrinfo(list);
  return nullptr;
}

}  // namespace platform::net
