// SPDX-License-Identifier: MIT
// Winsock behind net::Socket. Non-blocking socket throughout. The reader
// waits on a Winsock event (WSAEventSelect for FD_READ and FD_CLOSE) with
// WaitForSingleObject rather than in select(), whose time-out Windows rounds
// to the system timer's tick: the event wait follows the 1 ms tick asked for
// here, as a remote line's 20 ms first-byte window needs. Results keep the errno
// values of the interface: the few Winsock codes a remote line meets are
// translated here, so that the backend above compares one set of codes.
// Names are looked up within the connection's deadline (net_lookup.h); this
// unit supplies getaddrinfo() and the pin that keeps the DLL loaded for a
// lookup thread.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cerrno>
#include <atomic>
#include <mutex>

#include <mmsystem.h>

#include "platform/os/net_lookup.h"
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
  WinsockSocket(SOCKET s, bool quick_acks) : socket_(s), event_(::WSACreateEvent()), quick_acks_(quick_acks) {
    if (event_ != WSA_INVALID_EVENT && ::WSAEventSelect(socket_, event_, FD_READ | FD_CLOSE) != 0) {
      ::WSACloseEvent(event_);
      event_ = WSA_INVALID_EVENT;
    }
  }
  ~WinsockSocket() override {
    ::closesocket(socket_);
    if (event_ != WSA_INVALID_EVENT) ::WSACloseEvent(event_);
  }

  int wait_readable(Clock::time_point deadline) override {
    if (event_ == WSA_INVALID_EVENT) return wait_for(socket_, false, deadline);
    for (;;) {
      if (shut_.load() || closed_) return 1;
      // FD_READ is signalled once per recv() that left bytes behind, so what
      // is already there is asked for first.
      u_long waiting = 0;
      if (::ioctlsocket(socket_, FIONREAD, &waiting) == 0 && waiting > 0) return 1;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const DWORD r = ::WaitForSingleObject(event_, left > 0 ? static_cast<DWORD>(left) : 0);
      if (r == WAIT_OBJECT_0) {
        WSANETWORKEVENTS events{};
        if (::WSAEnumNetworkEvents(socket_, event_, &events) != 0) return -errno_of(::WSAGetLastError());
        if (events.lNetworkEvents & FD_CLOSE) {
          closed_ = true;  // recv() tells how: 0 for an orderly end, else the error
          return 1;
        }
        if (events.lNetworkEvents & FD_READ) {
          if (events.iErrorCode[FD_READ_BIT] != 0) return -errno_of(events.iErrorCode[FD_READ_BIT]);
          return 1;
        }
        continue;
      }
      if (r != WAIT_TIMEOUT) return -EIO;
      if (Clock::now() >= deadline) return 0;
    }
  }

  long receive(uint8_t* into, size_t capacity) override {
    const int n = ::recv(socket_, reinterpret_cast<char*>(into), static_cast<int>(capacity), 0);
    if (n >= 0) return n;
    return -errno_of(::WSAGetLastError());
  }

  int send_all(std::span<const uint8_t> bytes, Clock::time_point deadline) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = ::send(socket_, reinterpret_cast<const char*>(bytes.data() + done),
                           static_cast<int>(bytes.size() - done), 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int e = n == SOCKET_ERROR ? errno_of(::WSAGetLastError()) : EIO;
      if (e != EAGAIN) return e;
      const int r = wait_for(socket_, true, deadline);
      if (r == 0) return ETIMEDOUT;
      if (r < 0) return -r;
    }
    return 0;
  }

  bool acknowledges_at_once() const override { return quick_acks_; }

  void shutdown() override {
    (void)::shutdown(socket_, SD_BOTH);
    // A local shutdown raises no network event of its own.
    shut_.store(true);
    if (event_ != WSA_INVALID_EVENT) ::WSASetEvent(event_);
  }

 private:
  SOCKET socket_;
  WSAEVENT event_;
  const bool quick_acks_;
  std::atomic<bool> shut_{false};
  bool closed_ = false;  // the reader's: FD_CLOSE comes once
};

int connect_one(const addrinfo& ai, Clock::time_point deadline, SOCKET& out, bool& quick_acks) {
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
  quick_acks = ::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned,
                          nullptr, nullptr) == 0;
  out = s;
  return 0;
}

addrinfo hints_for(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

}  // namespace

int resolve_numeric(const std::string& host, const std::string& service, addrinfo** list) {
  const addrinfo hints = hints_for(AI_NUMERICSERV | AI_NUMERICHOST);
  return ::getaddrinfo(host.c_str(), service.c_str(), &hints, list);
}

int resolve_name(const std::string& host, const std::string& service, addrinfo** list) {
  const addrinfo hints = hints_for(AI_NUMERICSERV);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, list);
  if (gai == 0) return 0;
  return gai == EAI_MEMORY ? ENOMEM : ENOENT;
}

void free_addresses(addrinfo* list) { ::freeaddrinfo(list); }

void keep_library_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE self = nullptr;
    (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCWSTR>(&keep_library_loaded), &self);
  });
}

std::unique_ptr<Socket> Socket::connect(const std::string& host, uint16_t port, uint32_t timeout_ms,
                                        int* error) {
  int local = 0;
  int& err = error != nullptr ? *error : local;
  if (!started()) {
    err = EIO;
    return nullptr;
  }
  // A remote serial line keeps the same 20 ms waits as a local COM port,
  // which on the default 15.6 ms tick would round up to 31 ms.
  static const bool fine_tick = timeBeginPeriod(1) == TIMERR_NOERROR;
  (void)fine_tick;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo* list = nullptr;
  err = resolve(host, std::to_string(port), deadline, &list);
  if (err != 0) return nullptr;
  err = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = INVALID_SOCKET;
    bool quick_acks = false;
    err = connect_one(*ai, deadline, s, quick_acks);
    if (err == 0) {
      ::freeaddrinfo(list);
      return std::make_unique<WinsockSocket>(s, quick_acks);
    }
  }
  ::freeaddrinfo(list);
  return nullptr;
}

}  // namespace platform::net
