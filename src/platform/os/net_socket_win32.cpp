// Winsock behind net::Socket. Non-blocking socket throughout: every wait is
// a select() with the time left to its deadline. Results keep the errno
// values of the interface: the few Winsock codes a remote line meets are
// translated here, so that the backend above compares one set of codes.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cerrno>
#include <mutex>

#include "platform/os/net_socket.h"

#ifndef SIO_TCP_SET_ACK_FREQUENCY
#define SIO_TCP_SET_ACK_FREQUENCY _WSAIOW(IOC_VENDOR, 23)
#endif

namespace platform::net {

namespace {

using Clock = Socket::Clock;

int errno_of(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINTR: return EINTR;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAENOBUFS: return ENOBUFS;
    default: return EIO;
  }
}

timeval time_left(Clock::time_point deadline) {
  auto d = deadline - Clock::now();
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
}

bool started() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

// Waits until s is readable (or writable), 1, 0 at the deadline, else
// -errno. select() may come back before its time-out (the system timer's
// granularity): it is asked again for what is left.
int wait_for(SOCKET s, bool write, Clock::time_point deadline) {
  for (;;) {
    fd_set set, errors;
    FD_ZERO(&set);
    FD_ZERO(&errors);
    FD_SET(s, &set);
    FD_SET(s, &errors);
    timeval tv = time_left(deadline);
    const int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
    if (r == SOCKET_ERROR) return -errno_of(::WSAGetLastError());
    if (r > 0) return 1;
    if (Clock::now() >= deadline) return 0;
  }
}

class WinsockSocket final : public Socket {
 public:
  explicit WinsockSocket(SOCKET s) : s_(s) {}
  ~WinsockSocket() override { ::closesocket(s_); }

  int wait_readable(Clock::time_point deadline) override { return wait_for(s_, false, deadline); }

  long receive(uint8_t* into, size_t capacity) override {
    const int n = ::recv(s_, reinterpret_cast<char*>(into), static_cast<int>(capacity), 0);
    if (n >= 0) return n;
    return -errno_of(::WSAGetLastError());
  }

  int send_all(std::span<const uint8_t> bytes, Clock::time_point deadline) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = ::send(s_, reinterpret_cast<const char*>(bytes.data() + done),
                           static_cast<int>(bytes.size() - done), 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int e = n == SOCKET_ERROR ? errno_of(::WSAGetLastError()) : EIO;
      if (e != EAGAIN) return e;
      const int r = wait_for(s_, true, deadline);
      if (r == 0) return ETIMEDOUT;
      if (r < 0) return -r;
    }
    return 0;
  }

  void shutdown() override { (void)::shutdown(s_, SD_BOTH); }

 private:
  SOCKET s_;
};

int connect_one(const addrinfo& ai, Clock::time_point deadline, SOCKET& out) {
  const SOCKET s = ::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
  if (s == INVALID_SOCKET) return errno_of(::WSAGetLastError());
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == SOCKET_ERROR) {
    const int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      ::closesocket(s);
      return errno_of(e);
    }
    // A refused connect shows in the error set, not as writable.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv = time_left(deadline);
    const int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r <= 0 || FD_ISSET(s, &failed)) {
      int so_error = 0;
      int len = sizeof so_error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
      ::closesocket(s);
      return r == 0 ? ETIMEDOUT : so_error != 0 ? errno_of(so_error) : EIO;
    }
  }
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Every segment acknowledged at once (Windows delays by 200 ms): see the
  // same concern in net_socket_posix.cpp.
  DWORD frequency = 1, returned = 0;
  ::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned, nullptr, nullptr);
  out = s;
  return 0;
}

}  // namespace

std::unique_ptr<Socket> Socket::connect(const std::string& host, uint16_t port, uint32_t timeout_ms,
                                        int* error) {
  int local = 0;
  int& err = error != nullptr ? *error : local;
  if (!started()) {
    err = EIO;
    return nullptr;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
    err = ENOENT;
    return nullptr;
  }
  err = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = INVALID_SOCKET;
    err = connect_one(*ai, deadline, s);
    if (err == 0) {
      ::freeaddrinfo(list);
      return std::make_unique<WinsockSocket>(s);
    }
  }
  ::freeaddrinfo(list);
  return nullptr;
}

}  // namespace platform::net
