// BSD sockets behind net::Socket. Non-blocking descriptor throughout: every
// wait is a ppoll() with the time left to its deadline. getaddrinfo() has no
// deadline of its own (a resolver that never answers holds it for its own
// retries, seconds), so a name is looked up on a thread of its own and waited
// for only until the connection's deadline; numeric addresses need no thread.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// A lookup that outlives its caller's deadline finishes on its own and frees
// what it found; this many still running at once mean the resolver does not
// answer, and later names fail at once rather than pile up more threads.
constexpr int kMostAbandonedLookups = 8;
std::atomic<int> g_abandoned_lookups{0};

struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int gai = 0;
  int sys_error = 0;
  addrinfo* list = nullptr;
  std::string host, service;
};

// A lookup thread runs this library's code: the library must stay loaded
// until it ends, even when the host unloads it before then.
void KeepLibraryLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) != 0 && info.dli_fname != nullptr)
      (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

// 0 with *list, ENOENT for a name that does not resolve, ETIMEDOUT when the
// deadline came first, or another errno value.
int Resolve(const std::string& host, const std::string& service, Clock::time_point deadline, addrinfo** list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, list) == 0) return 0;
  if (g_abandoned_lookups.load() >= kMostAbandonedLookups) return ETIMEDOUT;

  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = service;
  KeepLibraryLoaded();
  try {
    std::thread([lookup] {
      addrinfo name_hints{};
      name_hints.ai_family = AF_UNSPEC;
      name_hints.ai_socktype = SOCK_STREAM;
      name_hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      const int gai = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &name_hints, &found);
      const int sys_error = errno;
      std::lock_guard lock(lookup->mutex);
      if (lookup->abandoned) {
        if (gai == 0) ::freeaddrinfo(found);
        g_abandoned_lookups.fetch_sub(1);
        return;
      }
      lookup->gai = gai;
      lookup->sys_error = sys_error;
      lookup->list = found;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    g_abandoned_lookups.fetch_add(1);
    return ETIMEDOUT;
  }
  if (lookup->gai != 0) return lookup->gai == EAI_SYSTEM ? lookup->sys_error : ENOENT;
  *list = lookup->list;
  return 0;
}

}  // namespace

std::unique_ptr<Socket> Socket::connect(const std::string& host, uint16_t port, uint32_t timeout_ms,
                                        int* error) {
  int local = 0;
  int& err = error != nullptr ? *error : local;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo* list = nullptr;
  err = Resolve(host, std::to_string(port), deadline, &list);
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
