// SPDX-License-Identifier: MIT
// termios backend. Talks to the kernel's tty layer only; the settings record
// is the port's memory for everything termios has no field for.
#include "platform/serial/serial_tty.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/serial/serial_system.h"
#include "platform/os/thread.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultRxBuffer = 4096, kMinRxBuffer = 256, kMaxRxBuffer = 65536;
// A 16550A hands received bytes over in groups of up to its trigger level.
constexpr size_t kFifoHandOverBytes = 8;

struct BaudEntry {
  uint32_t rate;
  speed_t code;
};
constexpr BaudEntry kBauds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool speed_code(uint32_t rate, speed_t& code) {
  for (const auto& e : kBauds) {
    if (e.rate == rate) {
      code = e.code;
      return true;
    }
  }
  return false;
}

uint32_t speed_rate(speed_t code) {
  for (const auto& e : kBauds) {
    if (e.code == code) return e.rate;
  }
  return 0;
}

// Drivers that lack an ioctl answer ENOTTY (pseudo-terminals) or EINVAL (some
// USB adapters); that is a missing feature, not a failed call.
bool unsupported(int e) { return e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

timespec to_timespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The line format the driver holds, in the record's terms.
void read_line_format(const termios& t, CommSettings& s) {
  if (uint32_t rate = speed_rate(cfgetospeed(&t)); rate != 0) s.BaudRate = rate;
  switch (t.c_cflag & CSIZE) {
    case CS5: s.ByteSize = 5; break;
    case CS6: s.ByteSize = 6; break;
    case CS7: s.ByteSize = 7; break;
    default: s.ByteSize = 8; break;
  }
  if (!(t.c_cflag & PARENB)) {
    s.Parity = NOPARITY;
  } else if (t.c_cflag & CMSPAR) {
    s.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  } else {
    s.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  }
  if (!(t.c_cflag & CSTOPB)) {
    s.StopBits = ONESTOPBIT;
  } else {
    s.StopBits = s.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  }
}

void warn_once(const std::string& text) {
  static std::once_flag once;
  std::call_once(once, [&] { std::fprintf(stderr, "%s\n", text.c_str()); });
}

// Drivers that answer TIOCSERGETLSR but never show the transmitter empty:
// ftdi_sio takes TEMT from the status bytes the adapter sends, and QEMU's FTDI
// model sends 0 there. Kept for the process, by device, so that a port opened
// for each exchange (the clock library's) finds it out once.
std::mutex g_stuck_lsr_mutex;
std::vector<std::string> g_stuck_lsr;

bool lsr_known_stuck(const std::string& device) {
  std::lock_guard lock(g_stuck_lsr_mutex);
  return std::find(g_stuck_lsr.begin(), g_stuck_lsr.end(), device) != g_stuck_lsr.end();
}

void note_lsr_stuck(const std::string& device) {
  {
    std::lock_guard lock(g_stuck_lsr_mutex);
    if (std::find(g_stuck_lsr.begin(), g_stuck_lsr.end(), device) != g_stuck_lsr.end()) return;
    g_stuck_lsr.push_back(device);
  }
  std::fprintf(stderr,
               "serial: %s: the driver's line status never shows the transmitter empty once its queue "
               "has drained; the line time of the bytes written is used instead\n",
               device.c_str());
}

}  // namespace

std::optional<std::string> latency_timer_warning(const std::string& tty_name,
                                                 const std::filesystem::path& sysfs_root) {
  const auto path = sysfs_root / "bus/usb-serial/devices" / tty_name / "latency_timer";
  std::ifstream in(path);
  long ms = -1;
  if (!(in >> ms) || ms < static_cast<long>(kLatencyTimerWarnMs)) return std::nullopt;
  return "serial: " + tty_name + ": the USB adapter's latency timer is " + std::to_string(ms) +
         " ms, close to the 20 ms an answer's first byte may take; answers will be missed. "
         "Lower it with: echo 1 > " + path.string();
}

bool is_pseudo_terminal(dev_t device) {
  // The fixed allocations of the kernel's device list: 2 and 3 are the BSD
  // masters and slaves, 5:2 is /dev/ptmx, 128-135 the Unix98 masters and
  // 136-143 their slaves.
  const unsigned int maj = major(device);
  return maj == 2 || maj == 3 || (maj == 5 && minor(device) == 2) || (maj >= 128 && maj <= 143);
}

TtySerialPort::TtySerialPort(int fd, std::string device)
    : fd_(fd), device_(std::move(device)), rx_(kDefaultRxBuffer) {
  if (lsr_known_stuck(device_)) have_lsr_.store(false, std::memory_order_relaxed);
}

TtySerialPort::~TtySerialPort() { close(); }

std::shared_ptr<TtySerialPort> TtySerialPort::open_device(const std::string& device, int* error) {
  return open_device(device, Rs485Options{}, error);
}

std::shared_ptr<TtySerialPort> TtySerialPort::open_device(const std::string& device, const Rs485Options& rs485,
                                                          int* error) {
  int local = 0;
  int& err = error != nullptr ? *error : local;
  err = 0;
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  // flock first: TIOCEXCL alone does not stop root, and a second open must fail for everybody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = (errno == EWOULDBLOCK) ? EBUSY : errno;
    ::close(fd);
    return nullptr;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  // A pseudo-terminal keeps TIOCEXCL after its holder dies for as long as the
  // far end keeps the slave open, and then refuses every successor without
  // privilege; the flock above goes with its holder, so it alone keeps a pty
  // exclusive. Real devices take both: TIOCEXCL also keeps out programs that
  // open the device without taking the lock.
  struct stat st {};
  const bool pty = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && is_pseudo_terminal(st.st_rdev);
  if (!pty && ::ioctl(fd, TIOCEXCL) != 0 && !unsupported(errno)) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<TtySerialPort> port(new TtySerialPort(fd, device));
  port->exclusive_flag_ = !pty;
  // Before the settings are applied, so that the driver owns RTS from the
  // first level driven on.
  if (rs485.enabled) {
    if (int e = port->enter_rs485(rs485); e != 0) {
      err = e;
      port->close();
      return nullptr;
    }
  }
  // Start from the line format the device already holds, in raw mode; the
  // rest of the record is what a Win32 COM port reports when new.
  CommSettings initial{};
  read_line_format(t, initial);
  if (check_line_format(initial) != 0) initial = CommSettings{};
  if (int e = port->apply(initial); e != 0) {
    err = e;
    port->close();
    return nullptr;
  }
  {
    std::lock_guard lock(port->state_mutex_);
    serial_icounter_struct ic{};
    if (::ioctl(fd, TIOCGICOUNT, &ic) == 0) {
      port->counters_ = {ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    } else {
      port->have_counters_ = false;
    }
  }
  port->tune_usb_adapter();
  return port;
}

int TtySerialPort::enter_rs485(const Rs485Options& rs485) {
  const int fd = fd_.load();
  auto refused = [&](const char* call) {
    const int e = errno;
    std::fprintf(stderr, "serial: %s: option rs485: the driver refuses %s (%s); its RS-485 mode is needed\n",
                 device_.c_str(), call, std::strerror(e));
    return e;
  };
  serial_rs485 saved{};
  if (::ioctl(fd, TIOCGRS485, &saved) != 0) return refused("TIOCGRS485");
  serial_rs485 wanted = saved;
  wanted.flags &= ~static_cast<uint32_t>(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND);
  wanted.flags |= SER_RS485_ENABLED | (rs485.rts_on_send_high ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
  wanted.delay_rts_before_send = rs485.delay_before_ms;
  wanted.delay_rts_after_send = rs485.delay_after_ms;
  if (::ioctl(fd, TIOCSRS485, &wanted) != 0) return refused("TIOCSRS485");
  // The driver hands back what it took; one that clears the mode has refused it.
  if (!(wanted.flags & SER_RS485_ENABLED)) {
    errno = EINVAL;
    const int e = refused("SER_RS485_ENABLED");
    (void)::ioctl(fd, TIOCSRS485, &saved);
    return e;
  }
  saved_rs485_ = saved;
  rs485_ = true;
  return 0;
}

void TtySerialPort::tune_usb_adapter() {
  char resolved[PATH_MAX];
  if (::realpath(device_.c_str(), resolved) == nullptr) return;
  const std::string name = std::filesystem::path(resolved).filename().string();
  std::error_code ec;
  const bool usb = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0 ||
                   std::filesystem::exists("/sys/bus/usb-serial/devices/" + name, ec);
  if (!usb) return;
  serial_struct ss{};
  if (::ioctl(fd_.load(), TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)::ioctl(fd_.load(), TIOCSSERIAL, &ss);
  }
  // Read after asking for low latency: drivers that honour it lower the timer themselves.
  if (auto warning = latency_timer_warning(name, "/sys")) warn_once(*warning);
}

bool line_format_to_termios(const CommSettings& s, termios& t) {
  speed_t code;
  if (check_line_format(s) != 0 || !speed_code(s.BaudRate, code)) return false;
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag |= s.ByteSize == 5 ? CS5 : s.ByteSize == 6 ? CS6 : s.ByteSize == 7 ? CS7 : CS8;
  switch (s.Parity) {
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
  if (s.fOutxCtsFlow || s.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  if (s.fOutX) t.c_iflag |= IXON;
  if (s.fInX) t.c_iflag |= IXOFF;
  if (s.fParity && s.Parity != NOPARITY) t.c_iflag |= INPCK;
  t.c_cc[VSTART] = static_cast<cc_t>(s.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(s.XoffChar);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, code);
  ::cfsetospeed(&t, code);
  return true;
}

int TtySerialPort::apply(const CommSettings& s) {
  if (int e = check_line_format(s); e != 0) return e;
  const int fd = fd_.load();
  if (fd < 0) return EBADF;
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return errno;
  if (!line_format_to_termios(s, t)) return EINVAL;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  // tcsetattr succeeds when any part took; a rate the driver refused shows
  // only here. Data bits and parity are not checked: a pseudo-terminal forces
  // 8 bits without parity whatever it is given, and has no line to keep them on.
  termios check{};
  if (::tcgetattr(fd, &check) != 0) return errno;
  if (cfgetospeed(&check) != cfgetospeed(&t)) return EINVAL;
  {
    std::lock_guard lock(state_mutex_);
    settings_ = s;
    frame_ns_ = frame_time_ns(s);
  }
  const bool dtr = s.fDtrControl != DTR_CONTROL_DISABLE;
  const bool rts = s.fRtsControl == RTS_CONTROL_ENABLE || s.fRtsControl == RTS_CONTROL_HANDSHAKE;
  if (int e = drive_line(TIOCM_DTR, dtr); e != 0) return e;
  return drive_line(TIOCM_RTS, rts);
}

int TtySerialPort::setup_queues(uint32_t in_bytes, uint32_t out_bytes) {
  if (fd_.load() < 0) return EBADF;
  {
    std::lock_guard lock(rx_mutex_);
    const size_t want = std::clamp<size_t>(in_bytes, kMinRxBuffer, kMaxRxBuffer);
    // Keep what is buffered: compact it to the front, never shrink below it.
    std::copy(rx_.begin() + static_cast<std::ptrdiff_t>(rx_head_),
              rx_.begin() + static_cast<std::ptrdiff_t>(rx_tail_), rx_.begin());
    rx_tail_ -= rx_head_;
    rx_head_ = 0;
    rx_.resize(std::max(want, rx_tail_));
  }
  std::lock_guard lock(state_mutex_);
  out_queue_bytes_ = out_bytes;
  return 0;
}

size_t TtySerialPort::receive_buffer_capacity() const {
  std::lock_guard lock(rx_mutex_);
  return rx_.size();
}

int TtySerialPort::get_settings(CommSettings& out) {
  const int fd = fd_.load();
  if (fd < 0) return EBADF;
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return errno;
  std::lock_guard lock(state_mutex_);
  out = settings_;
  // Where the driver holds another rate or flow control than was set (another
  // program changed it), the driver is right. The frame format stays as set:
  // see apply().
  if (uint32_t rate = speed_rate(cfgetospeed(&t)); rate != 0) out.BaudRate = rate;
  const bool crtscts = (t.c_cflag & CRTSCTS) != 0;
  if (crtscts != (out.fOutxCtsFlow || out.fRtsControl == RTS_CONTROL_HANDSHAKE)) {
    out.fOutxCtsFlow = crtscts;
    if (!crtscts && out.fRtsControl == RTS_CONTROL_HANDSHAKE) out.fRtsControl = RTS_CONTROL_ENABLE;
  }
  out.fOutX = (t.c_iflag & IXON) != 0;
  out.fInX = (t.c_iflag & IXOFF) != 0;
  out.XonChar = static_cast<char>(t.c_cc[VSTART]);
  out.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
  return 0;
}

int TtySerialPort::set_settings(const CommSettings& settings) { return apply(settings); }

void TtySerialPort::expect_bytes(size_t count) { expected_.store(count, std::memory_order_relaxed); }

void TtySerialPort::took_byte() {
  size_t left = expected_.load(std::memory_order_relaxed);
  while (left > 0 && !expected_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
}

TtySerialPort::Fill TtySerialPort::fill(int fd, uint8_t& out) {
  std::unique_lock lock(rx_mutex_);
  const ssize_t n = ::read(fd, rx_.data(), rx_.size());
  read_calls_.fetch_add(1, std::memory_order_relaxed);
  if (n > 0) {
    rx_head_ = 1;
    rx_tail_ = static_cast<size_t>(n);
    out = rx_[0];
    lock.unlock();
    took_byte();
    // Errors are counted per bulk read, not per byte taken from it: one
    // ioctl for a whole burst.
    std::lock_guard state(state_mutex_);
    poll_counters_locked();
    events_.note_received();
    return Fill::Byte;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Fill::Nothing;
  return Fill::Gone;
}

bool TtySerialPort::read_byte(uint8_t& out, uint32_t timeout_ms) {
  suspension_point();
  {
    std::lock_guard lock(rx_mutex_);
    if (rx_head_ < rx_tail_) {
      out = rx_[rx_head_++];
      took_byte();
      return true;
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto line_gone = [&] {
    // Hung up or failed: the line is gone. Wait the time out anyway, so that a
    // caller polling a dead line does not spin.
    std::this_thread::sleep_until(deadline);
    return false;
  };
  // Bytes the reader will ask for cannot come faster than the line brings
  // them: sleep through their line time, then take what has come in one read.
  // The sleep never outlasts this read's time-out, so whatever has come by
  // then came within its time-out of the byte before it, as a wake-up per
  // byte would have found; when nothing has come, the wait goes on for data
  // up to the same deadline. No margin is added: each character of one would
  // cost every exchange its time, and a late rest costs one more wait only.
  // A few bytes come in one hand-over of a UART's FIFO anyway, and a sleep
  // wakes a little after them where a wait for data wakes with them: the
  // sleep is for longer runs only.
  if (const size_t wanted = expected_.load(std::memory_order_relaxed); wanted > kFifoHandOverBytes) {
    uint64_t frame_ns;
    {
      std::lock_guard lock(state_mutex_);
      frame_ns = frame_ns_;
    }
    const auto now = Clock::now();
    const auto until = std::min(deadline, now + std::chrono::nanoseconds(frame_ns * wanted));
    while (Clock::now() < until) {
      const timespec ts = to_timespec(until - Clock::now());
      if (::ppoll(nullptr, 0, &ts, nullptr) == 0) break;
    }
    const int fd = fd_.load();
    if (fd < 0) return false;
    // Without a poll first, a read that finds nothing returns 0 in this raw
    // mode, as a hung-up line does: the wait below tells the two apart.
    if (fill(fd, out) == Fill::Byte) return true;
  }
  for (;;) {
    const int fd = fd_.load();
    if (fd < 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const timespec ts = to_timespec(deadline - Clock::now());
    const int r = ::ppoll(&pfd, 1, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (Clock::now() >= deadline) {
        std::lock_guard state(state_mutex_);
        poll_counters_locked();
        return false;
      }
      continue;
    }
    if (r > 0 && (pfd.revents & POLLIN)) {
      switch (fill(fd, out)) {
        case Fill::Byte: return true;
        case Fill::Nothing: continue;
        case Fill::Gone: break;
      }
    }
    return line_gone();
  }
}

int TtySerialPort::write(std::span<const uint8_t> bytes) {
  const int fd = fd_.load();
  if (fd < 0) return EBADF;
  uint64_t frame_ns;
  {
    std::lock_guard lock(state_mutex_);
    frame_ns = frame_ns_;
    events_.arm_transmit_empty();
  }
  drained_.store(false, std::memory_order_relaxed);
  expected_.store(0, std::memory_order_relaxed);
  // Bound: twice the line time of the bytes, plus a second for a slow driver.
  const auto deadline = Clock::now() + std::chrono::nanoseconds(2 * frame_ns * bytes.size()) +
                        std::chrono::seconds(1);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      transmit_.note_written(Clock::now().time_since_epoch().count(), frame_ns, static_cast<size_t>(n));
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Clock::now() >= deadline) return ETIMEDOUT;
      pollfd pfd{fd, POLLOUT, 0};
      const timespec ts = to_timespec(deadline - Clock::now());
      const int r = ::ppoll(&pfd, 1, &ts, nullptr);
      if (r < 0 && errno != EINTR) return errno;
      if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT)) return EIO;
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

bool TtySerialPort::driver_queue_empty(bool* known) {
  *known = false;
  if (!have_outq_.load(std::memory_order_relaxed)) return false;
  int queued = 0;
  if (::ioctl(fd_.load(), TIOCOUTQ, &queued) == 0) {
    *known = true;
    return queued <= 0;
  }
  if (unsupported(errno)) have_outq_.store(false, std::memory_order_relaxed);
  return false;
}

int TtySerialPort::wait_tx_empty(uint32_t timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  uint64_t frame_ns;
  {
    std::lock_guard lock(state_mutex_);
    frame_ns = std::max<uint64_t>(frame_ns_, 1000);
  }
  for (;;) {
    if (fd_.load() < 0) return EBADF;
    const auto now = Clock::now();
    bool known = false;
    const bool empty = driver_queue_empty(&known);
    Clock::duration pause;
    if (known) {
      if (empty) {
        note_drained();
        return 0;
      }
      int queued = 0;
      (void)::ioctl(fd_.load(), TIOCOUTQ, &queued);
      pause = std::chrono::nanoseconds(frame_ns * static_cast<uint64_t>(std::max(queued, 1)));
      // A USB driver may count whole transfer buffers in flight rather than
      // bytes (cdc_acm: its write buffer for each busy transfer), far more
      // than was written: sleep no further than our bytes' own line time,
      // then look again each millisecond, a USB frame.
      const auto by_line = transmit_.idle_at() - now;
      pause = std::min<Clock::duration>(pause, std::max<Clock::duration>(by_line, std::chrono::milliseconds(1)));
    } else {
      // No queue count from this driver: the queue is empty once the last
      // byte has started on the line, by the line rate.
      const auto empty_at = transmit_.idle_at() - std::chrono::nanoseconds(frame_ns);
      if (now >= empty_at) return 0;
      pause = empty_at - now;
    }
    if (now >= deadline) return ETIMEDOUT;
    pause = std::clamp<Clock::duration>(pause, std::chrono::microseconds(100), std::chrono::milliseconds(20));
    std::this_thread::sleep_until(std::min(deadline, now + pause));
  }
}

bool TtySerialPort::transmitter_empty() {
  const int fd = fd_.load();
  if (fd < 0) return true;
  if (have_lsr_.load(std::memory_order_relaxed)) {
    unsigned int lsr = 0;
    if (::ioctl(fd, TIOCSERGETLSR, &lsr) == 0) {
      if (lsr & TIOCSER_TEMT) {
        stuck_lsr_writes_.store(0, std::memory_order_relaxed);
        return true;
      }
      if (!lsr_overdue()) return false;
      // The register lags the line by more than any adapter's status
      // interval: this write counts as sent, by the line time.
      return true;
    }
    if (unsupported(errno)) have_lsr_.store(false, std::memory_order_relaxed);
  }
  // No line status register: a completed drain, and the line time of what was
  // written, since a USB adapter's drained queue may still sit in its own FIFO.
  if (!drained_.load(std::memory_order_relaxed)) {
    bool known = false;
    const bool empty = driver_queue_empty(&known);
    if (known && !empty) return false;
    if (known) note_drained();
  }
  return Clock::now() >= transmit_.idle_at();
}

bool TtySerialPort::lsr_overdue() {
  // A USB adapter reports TEMT in status packets a latency timer apart (1 ms
  // at low latency, 16 ms by default); a register still busy this long after
  // the last byte's line time, with the driver's queue empty, is not read
  // from a transmitter. Three writes in a row so before it is given up, so
  // that a reader held up once by the scheduler does not lose the register.
  const auto idle = transmit_.idle_at();
  if (Clock::now() < idle + kLsrGrace) return false;
  bool known = false;
  if (!driver_queue_empty(&known) || !known) return false;
  const int64_t mark = idle.time_since_epoch().count();
  if (stuck_lsr_idle_.exchange(mark, std::memory_order_relaxed) != mark &&
      stuck_lsr_writes_.fetch_add(1, std::memory_order_relaxed) + 1 >= kLsrStuckWrites) {
    have_lsr_.store(false, std::memory_order_relaxed);
    note_lsr_stuck(device_);
  }
  return true;
}

void TtySerialPort::note_drained() {
  platform::note_drained(state_mutex_, frame_ns_, events_, transmit_, drained_);
}

uint32_t TtySerialPort::transmit_remaining_us() { return transmit_.remaining_us(); }

int TtySerialPort::purge(uint32_t flags) {
  const int fd = fd_.load();
  if (fd < 0) return EBADF;
  const bool rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
  const bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
  if (rx) {
    std::lock_guard lock(rx_mutex_);
    rx_head_ = rx_tail_ = 0;
    expected_.store(0, std::memory_order_relaxed);
  }
  if (tx) {
    transmit_.forget_until(Clock::now().time_since_epoch().count());
  }
  if (!rx && !tx) return 0;
  if (::tcflush(fd, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) != 0 && !unsupported(errno)) return errno;
  return 0;
}

size_t TtySerialPort::drop_stale_input() {
  const int fd = fd_.load();
  size_t dropped = 0;
  std::lock_guard lock(rx_mutex_);
  dropped += rx_tail_ - rx_head_;
  rx_head_ = rx_tail_ = 0;
  expected_.store(0, std::memory_order_relaxed);
  if (fd < 0) return dropped;
  // Read out rather than flushed, so that the trace can say how much was
  // stale; the bound keeps a line that never stops talking from holding the
  // poll, and what it still brings is flushed unread.
  for (size_t round = 0; round < kMaxRxBuffer / kDefaultRxBuffer; ++round) {
    const ssize_t n = ::read(fd, rx_.data(), rx_.size());
    read_calls_.fetch_add(1, std::memory_order_relaxed);
    if (n <= 0) return dropped;
    dropped += static_cast<size_t>(n);
  }
  (void)::tcflush(fd, TCIFLUSH);
  return dropped;
}

int TtySerialPort::drive_line(int tiocm_bit, bool on) {
  const int fd = fd_.load();
  if (fd < 0) return EBADF;
  std::lock_guard lock(state_mutex_);
  // In RS-485 mode RTS is the driver's: a level set from here would fight it.
  const bool drivers_own = rs485_ && tiocm_bit == TIOCM_RTS;
  if (have_modem_ && !drivers_own) {
    int bit = tiocm_bit;
    if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
      if (!unsupported(errno)) return errno;
      have_modem_ = false;
    }
  }
  (tiocm_bit == TIOCM_DTR ? dtr_ : rts_) = on;
  return 0;
}

int TtySerialPort::set_dtr(bool on) { return drive_line(TIOCM_DTR, on); }
int TtySerialPort::set_rts(bool on) { return drive_line(TIOCM_RTS, on); }

bool TtySerialPort::drives_modem_lines() const {
  std::lock_guard lock(state_mutex_);
  return have_modem_;
}

uint8_t TtySerialPort::modem_control() {
  std::lock_guard lock(state_mutex_);
  return static_cast<uint8_t>((dtr_ ? MCR_DTR : 0) | (rts_ ? MCR_RTS : 0));
}

uint8_t TtySerialPort::modem_status() {
  const int fd = fd_.load();
  if (fd < 0) return 0;
  int bits = 0;
  if (::ioctl(fd, TIOCMGET, &bits) != 0) return 0;
  uint8_t msr = 0;
  if (bits & TIOCM_CTS) msr |= MSR_CTS;
  if (bits & TIOCM_DSR) msr |= MSR_DSR;
  if (bits & TIOCM_RNG) msr |= MSR_RI;
  if (bits & TIOCM_CD) msr |= MSR_DCD;
  return msr;
}

void TtySerialPort::poll_counters_locked() {
  const int fd = fd_.load();
  if (!have_counters_ || fd < 0) return;
  serial_icounter_struct ic{};
  if (::ioctl(fd, TIOCGICOUNT, &ic) != 0) {
    if (unsupported(errno)) have_counters_ = false;
    return;
  }
  uint32_t errors = 0;
  if (ic.frame != counters_.frame) errors |= CE_FRAME;
  if (ic.overrun != counters_.overrun) errors |= CE_OVERRUN;
  if (ic.buf_overrun != counters_.buf_overrun) errors |= CE_RXOVER;
  if (ic.brk != counters_.brk) errors |= CE_BREAK;
  if (ic.parity != counters_.parity) errors |= CE_RXPARITY;
  counters_ = {ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
  events_.note_errors(errors);
}

int TtySerialPort::set_event_mask(uint32_t mask) {
  if (fd_.load() < 0) return EBADF;
  std::lock_guard lock(state_mutex_);
  events_.set_mask(mask);
  return 0;
}

uint32_t TtySerialPort::take_events() {
  std::lock_guard lock(state_mutex_);
  if (events_.transmit_empty_armed()) {
    bool known = false;
    const bool empty = driver_queue_empty(&known);
    if (known ? empty : Clock::now() >= transmit_.idle_at()) events_.note_transmit_empty();
  }
  return events_.take_events();
}

uint32_t TtySerialPort::take_errors() {
  std::lock_guard lock(state_mutex_);
  return events_.take_errors();
}

int TtySerialPort::close() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return 0;
  // The exclusive flag lives in the tty, not in this descriptor: a far end
  // that keeps the device open would otherwise keep it locked against our own
  // next open.
  if (exclusive_flag_) (void)::ioctl(fd, TIOCNXCL);
  // The next program on this port finds it as we found it.
  if (rs485_) {
    serial_rs485 saved = saved_rs485_;
    (void)::ioctl(fd, TIOCSRS485, &saved);
  }
  {
    std::lock_guard lock(rx_mutex_);
    rx_head_ = rx_tail_ = 0;
  }
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

bool TtySerialPort::is_open() const { return fd_.load() >= 0; }

uint32_t TtySerialPort::byte_time_us() const {
  std::lock_guard lock(state_mutex_);
  return static_cast<uint32_t>((frame_ns_ + 999) / 1000);
}

std::string default_com_device(int n) { return "/dev/ttyS" + std::to_string(n - 1); }

SerialPortPtr open_system_port(const std::string& device, const Rs485Options& rs485, int* error) {
  return TtySerialPort::open_device(device, rs485, error);
}

}  // namespace platform
