// SPDX-License-Identifier: MIT
// The remote backends of SerialPort: one class for both schemes, with the
// Telnet codec in the way for rfc2217:// and none for socket://.
//
// No thread of its own: whoever needs bytes from the server (a reader, or a
// caller waiting for an acknowledgement) "pumps" the socket, one at a time,
// and everything that came is sorted there: data into the receive buffer,
// answers and notifications into the port report. The others wait on a
// condition variable for what they need, and take over the pump when its
// holder leaves. So a frame that arrives at once costs one wait and one
// receive, as on the tty backend, and modem-line calls from another thread
// still see their answers while the link thread reads.
//
// Locks: state_mutex_ (everything below it) before send_mutex_ (the socket's
// sending side), never the other way round.
#include "platform/serial/serial_remote.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/errors.h"
#include "platform/os/net_socket.h"
#include "platform/os/thread.h"
#include "platform/serial/line_books.h"
#include "platform/serial/line_options.h"
#include "platform/serial/telnet_codec.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
namespace tn = telnet;

constexpr size_t kDefaultRxBuffer = 4096, kMinRxBuffer = 256, kMaxRxBuffer = 65536;
constexpr size_t kReceiveChunk = 4096;
// Modem state: every level and change. Line state: the errors and breaks
// that feed the error mask.
constexpr uint8_t kModemStateMask = 0xFF;
constexpr uint8_t kLineStateMask = tn::LINE_BREAK | tn::LINE_FRAMING | tn::LINE_PARITY | tn::LINE_OVERRUN;

// Servers the process already holds a connection to: the server would
// refuse a second one anyway, but later and less clearly.
struct Claims {
  std::mutex mutex;
  std::set<std::string> held;
};
Claims& claims() {
  static Claims* instance = new Claims;  // never destroyed, as the registry
  return *instance;
}

bool claim(const std::string& key) {
  Claims& c = claims();
  std::lock_guard lock(c.mutex);
  return c.held.insert(key).second;
}

void release(const std::string& key) {
  Claims& c = claims();
  std::lock_guard lock(c.mutex);
  c.held.erase(key);
}

using Options = RemoteOptions;

// "host:port[?a&b=c]" after the scheme; false for anything else. The options
// are read by the rule of every line option; SerialPort::open has refused a
// wrong one already, with its message.
bool parse_url(const std::string& url, size_t scheme_length, bool allow_options, std::string& key,
               std::string& host, uint16_t& port, Options& options) {
  std::string_view rest = std::string_view(url).substr(scheme_length);
  std::string_view query;
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!allow_options) return false;
  }
  if (!net::split_host_port(rest, host, port)) return false;
  key = std::string(rest);
  std::string why;
  return q == std::string_view::npos || parse_remote_options(query, options, why);
}

class RemoteSerialPort final : public SerialPort {
 public:
  enum class Mode { Raw, Telnet };

  RemoteSerialPort(std::string url, std::string key, Mode mode, Options options,
                   std::unique_ptr<net::Socket> socket)
      : url_(std::move(url)), key_(std::move(key)), mode_(mode), options_(options), socket_(std::move(socket)) {
    rx_.reserve(kDefaultRxBuffer);
    frame_ns_ = frame_time_ns(settings_);
  }

  ~RemoteSerialPort() override {
    if (open_.exchange(false)) release(key_);
  }

  // Negotiation and the default settings, as a tty starts raw at 9600.
  int start() {
    if (mode_ == Mode::Raw) return 0;
    std::unique_lock lock(state_mutex_);
    std::vector<uint8_t> out;
    codec_.start(out);
    if (int e = send_locked(out); e != 0) return e;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
    await(lock, deadline, [&] { return codec_.com_port_agreed() || codec_.com_port_refused(); });
    if (dead_) return peer_closed_ ? kErrBusy : dead_error_;
    if (codec_.com_port_refused()) return EPROTONOSUPPORT;
    if (!codec_.com_port_agreed()) return kErrTimedOut;
    // Servers need not acknowledge the masks (ser2net does not): sent, not awaited.
    out.clear();
    tn::ComPortClient::request(tn::CPO_SET_MODEMSTATE_MASK, kModemStateMask, out);
    tn::ComPortClient::request(tn::CPO_SET_LINESTATE_MASK, kLineStateMask, out);
    if (int e = send_locked(out); e != 0) return e;
    return apply_locked(lock, CommSettings{});
  }

  int setup_queues(uint32_t in_bytes, uint32_t) override {
    std::lock_guard lock(state_mutex_);
    if (!open_) return kErrBadHandle;
    rx_capacity_ = std::clamp<size_t>(in_bytes, kMinRxBuffer, kMaxRxBuffer);
    return 0;
  }

  int get_settings(CommSettings& out) override {
    std::lock_guard lock(state_mutex_);
    if (!open_) return kErrBadHandle;
    out = settings_;
    return 0;
  }

  int set_settings(const CommSettings& settings) override {
    if (int e = check_line_format(settings); e != 0) return e;
    std::unique_lock lock(state_mutex_);
    if (!open_) return kErrBadHandle;
    return apply_locked(lock, settings);
  }

  bool read_byte(uint8_t& out, uint32_t timeout_ms) override {
    suspension_point();
    std::unique_lock lock(state_mutex_);
    if (take_byte_locked(out)) return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    await(lock, deadline, [&] { return rx_head_ < rx_.size(); });
    if (take_byte_locked(out)) return true;
    // A line that is gone still takes its time-out, so that a caller polling
    // it does not spin.
    if (dead_ || !open_) state_changed_.wait_until(lock, deadline, [&] { return !open_.load(); });
    return false;
  }

  int write(std::span<const uint8_t> bytes) override {
    if (!open_) return kErrBadHandle;
    if (dead_flag_.load()) return dead_error_flag_.load();
    uint64_t frame_ns;
    {
      std::lock_guard lock(state_mutex_);
      frame_ns = frame_ns_;
      events_.arm_transmit_empty();
    }
    int rc;
    {
      std::lock_guard lock(send_mutex_);
      std::span<const uint8_t> payload = bytes;
      if (mode_ == Mode::Telnet) {
        out_.clear();
        tn::escape_data(bytes, out_);
        payload = out_;
      }
      const auto deadline =
          Clock::now() + std::chrono::nanoseconds(2 * frame_ns * bytes.size()) + std::chrono::seconds(1);
      rc = socket_->send_all(payload, deadline);
    }
    if (rc == 0) {
      // The server's UART takes the bytes from the moment they left here.
      transmit_.note_written(Clock::now().time_since_epoch().count(), frame_ns, bytes.size());
      return 0;
    }
    if (rc != kErrTimedOut) {
      std::lock_guard lock(state_mutex_);
      mark_dead_locked(rc);
    }
    return rc;
  }

  int wait_tx_empty(uint32_t timeout_ms) override {
    // No queue count from a server: the queue is empty once the last byte
    // has started on its line, by the line rate.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    uint64_t frame_ns;
    {
      std::lock_guard lock(state_mutex_);
      if (!open_) return kErrBadHandle;
      frame_ns = frame_ns_;
    }
    const auto empty_at = transmit_.idle_at() - std::chrono::nanoseconds(frame_ns);
    if (empty_at <= Clock::now()) return 0;
    if (empty_at > deadline) {
      std::this_thread::sleep_until(deadline);
      return kErrTimedOut;
    }
    std::this_thread::sleep_until(empty_at);
    return 0;
  }

  bool transmitter_empty() override { return Clock::now() >= transmit_.idle_at(); }

  uint32_t transmit_remaining_us() override {
    return transmit_.remaining_us();
  }

  int purge(uint32_t flags) override {
    const bool rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
    const bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
    std::unique_lock lock(state_mutex_);
    if (!open_) return kErrBadHandle;
    if (tx) {
      transmit_.forget_until(Clock::now().time_since_epoch().count());
    }
    if (rx) clear_rx_locked();
    if ((!rx && !tx) || mode_ == Mode::Raw) return 0;
    std::vector<uint8_t> out;
    tn::ComPortClient::request(tn::CPO_PURGE_DATA,
                               rx && tx ? tn::PURGE_SERVER_BOTH : rx ? tn::PURGE_SERVER_RX : tn::PURGE_SERVER_TX,
                               out);
    const int rc = request_locked(lock, out, {{tn::CPO_PURGE_DATA, 1}}, "PURGE-DATA");
    // What came before the server's answer was on its way before the purge.
    if (rc == 0 && rx) clear_rx_locked();
    return rc;
  }

  size_t drop_stale_input() override {
    std::unique_lock lock(state_mutex_);
    if (!open_) return 0;
    size_t dropped = rx_.size() - rx_head_;
    clear_rx_locked();
    // What the socket already holds came before the poll as well: one check
    // of the socket on an idle line. A burst that goes on is taken a few
    // reads deep, no further. The server's own queue would cost a round
    // trip per poll; what it still holds is met by the receiver's rules.
    for (int reads = 0; reads < 16 && !pumping_ && !dead_ && open_; ++reads) {
      const uint64_t before_pump = receive_calls();
      pump_once(lock, Clock::now());
      dropped += rx_.size() - rx_head_;
      clear_rx_locked();
      if (receive_calls() == before_pump) break;
    }
    return dropped;
  }

  int set_dtr(bool on) override { return drive(true, on); }
  int set_rts(bool on) override { return drive(false, on); }

  uint8_t modem_control() override {
    std::lock_guard lock(state_mutex_);
    return static_cast<uint8_t>((dtr_ ? MCR_DTR : 0) | (rts_ ? MCR_RTS : 0));
  }

  uint8_t modem_status() override {
    std::lock_guard lock(state_mutex_);
    if (mode_ == Mode::Raw || !open_) return 0;
    return static_cast<uint8_t>(client_.report().modemstate & tn::MODEM_LEVELS);
  }

  bool modem_inputs_live() const override { return false; }

  int set_event_mask(uint32_t mask) override {
    std::lock_guard lock(state_mutex_);
    if (!open_) return kErrBadHandle;
    events_.set_mask(mask);
    return 0;
  }

  uint32_t take_events() override {
    std::lock_guard lock(state_mutex_);
    if (events_.transmit_empty_armed() && Clock::now() >= transmit_.idle_at()) events_.note_transmit_empty();
    return events_.take_events();
  }

  uint32_t take_errors() override {
    std::lock_guard lock(state_mutex_);
    return events_.take_errors();
  }

  int close() override {
    if (!open_.exchange(false)) return 0;
    socket_->shutdown();  // wakes a pump in progress
    {
      std::lock_guard lock(state_mutex_);
      clear_rx_locked();
    }
    state_changed_.notify_all();
    release(key_);
    return 0;
  }

  bool is_open() const override { return open_.load(); }
  const std::string& device() const override { return url_; }

  uint32_t byte_time_us() const override {
    std::lock_guard lock(state_mutex_);
    return static_cast<uint32_t>((frame_ns_ + 999) / 1000);
  }

  uint64_t receive_calls() const { return receive_calls_.load(std::memory_order_relaxed); }

 private:
  using Lock = std::unique_lock<std::mutex>;

  bool take_byte_locked(uint8_t& out) {
    if (rx_head_ >= rx_.size()) return false;
    out = rx_[rx_head_++];
    if (rx_head_ == rx_.size()) clear_rx_locked();
    return true;
  }

  void clear_rx_locked() {
    rx_.clear();
    rx_head_ = 0;
  }

  void mark_dead_locked(int error) {
    if (!dead_) {
      dead_ = true;
      dead_error_ = error;
      dead_error_flag_.store(error);
      dead_flag_.store(true);
    }
    state_changed_.notify_all();
  }

  // Sends protocol bytes (requests, negotiation answers) whole.
  int send_locked(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    if (dead_) return dead_error_;
    int rc;
    {
      std::lock_guard lock(send_mutex_);
      rc = socket_->send_all(bytes, Clock::now() + std::chrono::milliseconds(options_.timeout_ms));
    }
    if (rc != 0) mark_dead_locked(rc);
    return rc;
  }

  // Waits until done() holds, the line is gone or closed, or the deadline
  // passes, pumping the socket whenever nobody else does.
  template <class Done>
  void await(Lock& lock, Clock::time_point deadline, Done done) {
    for (;;) {
      if (done() || dead_ || !open_) return;
      if (Clock::now() >= deadline) return;
      if (pumping_) {
        state_changed_.wait_until(lock, deadline);
        continue;
      }
      pump_once(lock, deadline);
    }
  }

  void pump_once(Lock& lock, Clock::time_point deadline) {
    pumping_ = true;
    lock.unlock();
    long n = 0;
    const int ready = socket_->wait_readable(deadline);
    if (ready > 0) {
      n = socket_->receive(chunk_, sizeof chunk_);
      receive_calls_.fetch_add(1, std::memory_order_relaxed);
    }
    lock.lock();
    pumping_ = false;
    if (!open_) {
      // Closed meanwhile: what came is not for anybody.
    } else if (ready < 0) {
      mark_dead_locked(-ready);
    } else if (ready > 0 && n > 0) {
      take_in_locked(chunk_, static_cast<size_t>(n));
      // Where the socket cannot acknowledge at once, a Telnet NOP carries
      // the acknowledgement, so that the rest of an answer the server holds
      // back comes now and not with our next poll. A raw line has no such
      // byte to spare: everything sent there goes to the device.
      if (mode_ == Mode::Telnet && !socket_->acknowledges_at_once()) {
        static constexpr uint8_t kNop[] = {tn::IAC, tn::NOP};
        (void)send_locked(kNop);
      }
    } else if (ready > 0 && n == 0) {
      peer_closed_ = true;
      mark_dead_locked(ECONNRESET);
    } else if (ready > 0 && n != -EAGAIN) {
      mark_dead_locked(static_cast<int>(-n));
    }
    state_changed_.notify_all();
  }

  void take_in_locked(const uint8_t* bytes, size_t n) {
    const size_t before = rx_.size();
    if (mode_ == Mode::Raw) {
      rx_.insert(rx_.end(), bytes, bytes + n);
    } else {
      reply_.clear();
      codec_.receive(std::span<const uint8_t>(bytes, n), rx_, reply_, client_);
      if (!reply_.empty()) (void)send_locked(reply_);
      if (uint32_t line = client_.report().linestate_errors; line != 0) {
        client_.report().linestate_errors = 0;
        uint32_t errors = 0;
        if (line & tn::LINE_BREAK) errors |= CE_BREAK;
        if (line & tn::LINE_FRAMING) errors |= CE_FRAME;
        if (line & tn::LINE_PARITY) errors |= CE_RXPARITY;
        if (line & tn::LINE_OVERRUN) errors |= CE_OVERRUN;
        events_.note_errors(errors);
      }
    }
    // The receive queue holds what setup_queues allowed; the rest is lost, as
    // on a driver whose queue is full.
    if (rx_.size() - rx_head_ > rx_capacity_) {
      rx_.resize(rx_head_ + std::max(rx_capacity_, before - rx_head_));
      events_.note_errors(CE_RXOVER);
    }
    if (rx_.size() > before) events_.note_received();
    if (rx_head_ > kMaxRxBuffer) {
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_head_));
      rx_head_ = 0;
    }
  }

  // Sends a request and waits until each (command, count) pair has been
  // answered that many times since. 0, the line's error, or kErrTimedOut.
  int request_locked(Lock& lock, std::span<const uint8_t> bytes,
                     std::initializer_list<std::pair<uint8_t, uint32_t>> expected, const char* what) {
    std::array<uint32_t, 13> want = client_.report().answers;
    for (const auto& [command, count] : expected) want[command] += count;
    if (int e = send_locked(bytes); e != 0) return e;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
    auto answered = [&] {
      for (const auto& [command, count] : expected) {
        if (client_.report().answers[command] < want[command]) return false;
      }
      return true;
    };
    await(lock, deadline, answered);
    if (dead_) return dead_error_;
    if (!open_) return kErrBadHandle;
    if (!answered()) {
      if (!warned_.exchange(true)) {
        std::fprintf(stderr,
                     "serial: %s: the server did not acknowledge %s within %u ms%s\n", url_.c_str(), what,
                     options_.timeout_ms,
                     std::string_view(what).starts_with("SET-CONTROL")
                         ? " (add ?ign_set_control to the URL for a server that never does)"
                         : "");
      }
      return kErrTimedOut;
    }
    return 0;
  }

  static uint8_t flow_value(const CommSettings& s) {
    if (s.fOutxCtsFlow || s.fRtsControl == RTS_CONTROL_HANDSHAKE) return tn::CONTROL_FLOW_HARDWARE;
    if (s.fOutX || s.fInX) return tn::CONTROL_FLOW_XONXOFF;
    return tn::CONTROL_FLOW_NONE;
  }

  int apply_locked(Lock& lock, const CommSettings& s) {
    const bool dtr = s.fDtrControl != DTR_CONTROL_DISABLE;
    const bool rts = s.fRtsControl == RTS_CONTROL_ENABLE || s.fRtsControl == RTS_CONTROL_HANDSHAKE;
    if (mode_ == Mode::Telnet) {
      std::vector<uint8_t> out;
      tn::ComPortClient::request_baud(s.BaudRate, out);
      tn::ComPortClient::request(tn::CPO_SET_DATASIZE, s.ByteSize, out);
      static constexpr uint8_t kParity[] = {tn::PARITY_NONE, tn::PARITY_ODD, tn::PARITY_EVEN, tn::PARITY_MARK,
                                            tn::PARITY_SPACE};
      tn::ComPortClient::request(tn::CPO_SET_PARITY, kParity[s.Parity], out);
      tn::ComPortClient::request(tn::CPO_SET_STOPSIZE,
                                 s.StopBits == ONESTOPBIT     ? tn::STOPSIZE_1
                                 : s.StopBits == ONE5STOPBITS ? tn::STOPSIZE_1_5
                                                              : tn::STOPSIZE_2,
                                 out);
      tn::ComPortClient::request(tn::CPO_SET_CONTROL, flow_value(s), out);
      tn::ComPortClient::request(tn::CPO_SET_CONTROL, dtr ? tn::CONTROL_DTR_ON : tn::CONTROL_DTR_OFF, out);
      tn::ComPortClient::request(tn::CPO_SET_CONTROL, rts ? tn::CONTROL_RTS_ON : tn::CONTROL_RTS_OFF, out);
      const uint32_t controls = options_.ign_set_control ? 0 : 3;
      if (int e = request_locked(lock, out,
                                 {{tn::CPO_SET_BAUDRATE, 1},
                                  {tn::CPO_SET_DATASIZE, 1},
                                  {tn::CPO_SET_PARITY, 1},
                                  {tn::CPO_SET_STOPSIZE, 1},
                                  {tn::CPO_SET_CONTROL, controls}},
                                 "SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE and SET-CONTROL");
          e != 0)
        return e;
      // The server answers with the rate it runs at: a rate its device
      // refused shows here. Data bits and parity are not checked, for the
      // same reason as on a pseudo-terminal behind it.
      if (client_.report().baud != s.BaudRate) return kErrInvalid;
    }
    settings_ = s;
    frame_ns_ = frame_time_ns(s);
    dtr_ = dtr;
    rts_ = rts;
    levels_known_ = true;
    return 0;
  }

  int drive(bool is_dtr, bool on) {
    std::unique_lock lock(state_mutex_);
    if (!open_) return kErrBadHandle;
    bool& level = is_dtr ? dtr_ : rts_;
    if (mode_ == Mode::Raw) {
      level = on;
      return 0;
    }
    // The level the server acknowledged last needs no second round trip.
    if (levels_known_ && level == on) return 0;
    const uint8_t value = is_dtr ? (on ? tn::CONTROL_DTR_ON : tn::CONTROL_DTR_OFF)
                                 : (on ? tn::CONTROL_RTS_ON : tn::CONTROL_RTS_OFF);
    std::vector<uint8_t> out;
    tn::ComPortClient::request(tn::CPO_SET_CONTROL, value, out);
    const int rc = request_locked(lock, out, {{tn::CPO_SET_CONTROL, options_.ign_set_control ? 0u : 1u}},
                                  is_dtr ? "SET-CONTROL (DTR)" : "SET-CONTROL (RTS)");
    if (rc == 0) level = on;
    return rc;
  }

  const std::string url_, key_;
  const Mode mode_;
  const Options options_;
  const std::unique_ptr<net::Socket> socket_;
  std::atomic<bool> open_{true};

  mutable std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool pumping_ = false;
  uint8_t chunk_[kReceiveChunk];  // the pump's, while pumping_
  std::vector<uint8_t> rx_;
  size_t rx_head_ = 0, rx_capacity_ = kDefaultRxBuffer;
  tn::Codec codec_;
  tn::ComPortClient client_;
  std::vector<uint8_t> reply_;
  bool dead_ = false, peer_closed_ = false;
  int dead_error_ = 0;
  CommSettings settings_{};
  uint64_t frame_ns_ = 0;
  bool dtr_ = false, rts_ = false, levels_known_ = false;
  CommEventBook events_;

  // For the writer, which looks at them without the state lock.
  std::atomic<bool> dead_flag_{false};
  std::atomic<int> dead_error_flag_{0};
  std::atomic<bool> warned_{false};

  std::mutex send_mutex_;
  std::vector<uint8_t> out_;  // the writer's escaped copy, under send_mutex_
  TransmitEstimate transmit_;
  std::atomic<uint64_t> receive_calls_{0};
};

SerialPortPtr open_remote(const std::string& url, size_t scheme_length, RemoteSerialPort::Mode mode, int* error) {
  int local = 0;
  int& err = error != nullptr ? *error : local;
  std::string key, host;
  uint16_t port = 0;
  Options options;
  if (!parse_url(url, scheme_length, mode == RemoteSerialPort::Mode::Telnet, key, host, port, options)) {
    err = kErrInvalid;
    return nullptr;
  }
  if (!claim(key)) {
    err = kErrBusy;
    return nullptr;
  }
  auto socket = net::Socket::connect(host, port, options.timeout_ms, &err);
  if (!socket) {
    release(key);
    return nullptr;
  }
  // From here the port owns the claim.
  auto remote = std::make_shared<RemoteSerialPort>(url, key, mode, options, std::move(socket));
  if (int e = remote->start(); e != 0) {
    remote->close();
    err = e;
    return nullptr;
  }
  err = 0;
  return remote;
}

}  // namespace

SerialPortPtr open_rfc2217_port(const std::string& url, int* error) {
  return open_remote(url, std::string_view("rfc2217://").size(), RemoteSerialPort::Mode::Telnet, error);
}

SerialPortPtr open_socket_port(const std::string& url, int* error) {
  return open_remote(url, std::string_view("socket://").size(), RemoteSerialPort::Mode::Raw, error);
}

uint64_t remote_receive_calls(const SerialPort& port) {
  const auto* remote = dynamic_cast<const RemoteSerialPort*>(&port);
  return remote != nullptr ? remote->receive_calls() : 0;
}

}  // namespace platform
