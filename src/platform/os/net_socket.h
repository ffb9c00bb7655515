// SPDX-License-Identifier: MIT
// A connected TCP stream for the remote serial backends, as little of the
// sockets API as they need: connect with a time-out, wait until readable
// before a deadline, read what is there, send everything within a time-out,
// and a shutdown that wakes a waiting reader from another thread. One unit
// per operating system implements it (net_socket_posix.cpp, net_socket_win32.cpp);
// net_socket.cpp holds what is the same on both.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::net {

// "host:port" or "[v6-address]:port"; false when the port is missing, not a
// number, or 0.
bool split_host_port(std::string_view text, std::string& host, uint16_t& port);

class Socket {
 public:
  using Clock = std::chrono::steady_clock;
  // Connects within timeout_ms, with Nagle's delay off: a poll is a dozen
  // bytes that must leave at once. nullptr with *error (errno values) on
  // failure: ECONNREFUSED, ETIMEDOUT (also for a name whose lookup does not
  // end in time), ENOENT for a name that does not resolve.
  static std::unique_ptr<Socket> connect(const std::string& host, uint16_t port, uint32_t timeout_ms,
                                         int* error);
  virtual ~Socket() = default;

  // 1 when bytes (or the end of the stream) can be read, 0 at the deadline,
  // else -errno.
  virtual int wait_readable(Clock::time_point deadline) = 0;
  // What is there, at most capacity bytes: > 0 bytes read, 0 the peer closed,
  // else -errno (-EAGAIN when nothing was there after all).
  virtual long receive(uint8_t* into, size_t capacity) = 0;
  // All of bytes before the deadline: 0, ETIMEDOUT, or the errno of a broken
  // connection (never a signal).
  virtual int send_all(std::span<const uint8_t> bytes, Clock::time_point deadline) = 0;
  // Whether what receive() takes is acknowledged to the peer at once. A
  // server that keeps Nagle's algorithm on (ser2net does) holds its next
  // small segment until our acknowledgement comes: without it an answer
  // that reaches the server in pieces waits for our next send. false where
  // the system offers no way (Wine has no SIO_TCP_SET_ACK_FREQUENCY); the
  // caller then has to send something itself.
  virtual bool acknowledges_at_once() const { return true; }
  // Ends both directions; a reader waiting in wait_readable returns at once.
  // The descriptor itself is released with the object.
  virtual void shutdown() = 0;
};

}  // namespace platform::net
