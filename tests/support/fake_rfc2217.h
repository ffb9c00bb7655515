// SPDX-License-Identifier: MIT
// A terminal server of the tests' own on 127.0.0.1: Telnet with
// COM-PORT-OPTION, parsed here byte by byte without the library's codec. It
// records every byte the client sent, the data and each COM-PORT-OPTION
// request, answers as told, and sends what a test asks for (data,
// notifications, a hang-up). Raw mode (no Telnet at all) stands in for a
// socket:// server.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fakeserver {

using Bytes = std::vector<uint8_t>;

struct Request {
  uint8_t command = 0;
  Bytes value;  // undoubled
  bool operator==(const Request&) const = default;
};

struct Behaviour {
  bool raw = false;              // socket:// server: no Telnet
  bool agree_com_port = true;    // DO 2C to the client's WILL 2C, else DONT
  bool silent = false;           // never answers the negotiation
  bool ack_settings = true;      // answers baud, data size, parity, stop size
  bool ack_controls = true;      // answers SET-CONTROL
  bool ack_purge = true;
  uint32_t baud_answer = 0;      // non-zero: answer SET-BAUDRATE with this rate
};

class Server {
 public:
  explicit Server(Behaviour b = {}) : behaviour_(b) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& scheme = "rfc2217", const std::string& query = "") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + (query.empty() ? "" : "?" + query);
  }
  void set_behaviour(const Behaviour& b) {
    std::lock_guard g(mutex_);
    behaviour_ = b;
  }

  // Everything the client sent, as it came; the data alone; the requests.
  Bytes raw() { std::lock_guard g(mutex_); return raw_; }
  Bytes data() { std::lock_guard g(mutex_); return data_; }
  std::vector<Request> requests() { std::lock_guard g(mutex_); return requests_; }
  int connections() { std::lock_guard g(mutex_); return connections_; }
  void clear() {
    std::lock_guard g(mutex_);
    raw_.clear();
    data_.clear();
    requests_.clear();
  }

  // Waits until pred() holds on the recorded state, at most ms.
  bool wait_for(uint32_t ms, const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  // Sends bytes as they are (the test writes any IAC doubling itself).
  void send(const Bytes& bytes) {
    std::lock_guard g(mutex_);
    send_locked(bytes);
  }
  // IAC SB 2C code value IAC SE, the value's FF bytes doubled.
  void notify(uint8_t code, const Bytes& value) {
    std::lock_guard g(mutex_);
    send_locked(subnegotiation(code, value));
  }
  // Drops the client's connection; the server's thread, which may be
  // reading it, releases the descriptor.
  void hang_up() {
    std::lock_guard g(mutex_);
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
  }
  bool connected() { std::lock_guard g(mutex_); return client_fd_ >= 0; }

  static Bytes subnegotiation(uint8_t code, const Bytes& value) {
    Bytes out = {0xFF, 0xFA, 0x2C, code};
    for (uint8_t b : value) {
      out.push_back(b);
      if (b == 0xFF) out.push_back(0xFF);
    }
    out.insert(out.end(), {0xFF, 0xF0});
    return out;
  }

 private:
  void send_locked(const Bytes& bytes) {
    if (client_fd_ >= 0 && !bytes.empty()) (void)::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void run() {
    while (!stop_) {
      int fd;
      {
        std::lock_guard g(mutex_);
        fd = client_fd_;
      }
      pollfd p{fd >= 0 ? fd : listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      if (fd < 0) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard g(mutex_);
        client_fd_ = c;
        ++connections_;
        state_ = State::Data;
        continue;
      }
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      std::lock_guard g(mutex_);
      if (fd != client_fd_) continue;
      if (n <= 0) {
        ::close(client_fd_);
        client_fd_ = -1;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) take(buf[i]);
    }
  }

  enum class State { Data, Iac, Verb, SbOption, Sb, SbIac };

  void take(uint8_t b) {
    raw_.push_back(b);
    if (behaviour_.raw) {
      data_.push_back(b);
      return;
    }
    switch (state_) {
      case State::Data:
        if (b == 0xFF) state_ = State::Iac; else data_.push_back(b);
        break;
      case State::Iac:
        if (b == 0xFF) { data_.push_back(0xFF); state_ = State::Data; }
        else if (b >= 0xFB) { verb_ = b; state_ = State::Verb; }
        else if (b == 0xFA) state_ = State::SbOption;
        else state_ = State::Data;
        break;
      case State::Verb:
        negotiate(verb_, b);
        state_ = State::Data;
        break;
      case State::SbOption:
        sb_.clear();
        sb_option_ = b;
        state_ = State::Sb;
        break;
      case State::Sb:
        if (b == 0xFF) state_ = State::SbIac; else sb_.push_back(b);
        break;
      case State::SbIac:
        if (b == 0xFF) { sb_.push_back(0xFF); state_ = State::Sb; }
        else { if (b == 0xF0 && sb_option_ == 0x2C && !sb_.empty()) request(); state_ = State::Data; }
        break;
    }
  }

  void negotiate(uint8_t verb, uint8_t option) {
    if (behaviour_.silent) return;
    // WILL 2C from the client is the one that matters; BINARY and SGA are agreed.
    if (verb == 0xFB) {
      const bool yes = option == 0x00 || option == 0x03 || (option == 0x2C && behaviour_.agree_com_port);
      send_locked({0xFF, static_cast<uint8_t>(yes ? 0xFD : 0xFE), option});
    } else if (verb == 0xFD) {
      const bool yes = option == 0x00 || option == 0x03;
      send_locked({0xFF, static_cast<uint8_t>(yes ? 0xFB : 0xFC), option});
    }
  }

  void request() {
    Request r{sb_[0], Bytes(sb_.begin() + 1, sb_.end())};
    requests_.push_back(r);
    const uint8_t answer = static_cast<uint8_t>(r.command + 100);
    switch (r.command) {
      case 1:
        if (!behaviour_.ack_settings) return;
        if (behaviour_.baud_answer != 0 && r.value.size() == 4) {
          const uint32_t v = behaviour_.baud_answer;
          send_locked(subnegotiation(answer, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}));
          return;
        }
        send_locked(subnegotiation(answer, r.value));
        return;
      case 2: case 3: case 4:
        if (behaviour_.ack_settings) send_locked(subnegotiation(answer, r.value));
        return;
      case 5:
        if (behaviour_.ack_controls) send_locked(subnegotiation(answer, r.value));
        return;
      case 12:
        if (behaviour_.ack_purge) send_locked(subnegotiation(answer, r.value));
        return;
      default:
        return;  // masks are not acknowledged, as ser2net does not
    }
  }

  Behaviour behaviour_;
  int listen_fd_ = -1, client_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Bytes raw_, data_, sb_;
  std::vector<Request> requests_;
  int connections_ = 0;
  State state_ = State::Data;
  uint8_t verb_ = 0, sb_option_ = 0;
  std::thread thread_;
};

}  // namespace fakeserver
