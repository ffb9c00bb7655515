// SPDX-License-Identifier: MIT
// Serial ports by port name, with the operations the two libraries use of the
// Win32 communications API. One backend per transport, each in
// its own unit: `tty` (termios), `loop://` (in-process loopback plug),
// `rfc2217://` and `socket://` (remote lines, see serial_remote.h for what
// they cannot observe), and any backend a test registers under a URL scheme
// of its own.
//
// Concurrency: one reader and one writer at a time; modem-line and status calls
// may come from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The settings record (Win32's DCB). Fields that termios has
// no place for are kept in the record as the port reported them.
struct CommSettings {
  uint32_t DCBlength = 28;
  uint32_t BaudRate = 9600;
  uint8_t fBinary = 1;
  uint8_t fParity = 0;
  uint8_t fOutxCtsFlow = 0;
  uint8_t fOutxDsrFlow = 0;
  uint8_t fDtrControl = 1;  // DTR_CONTROL_ENABLE
  uint8_t fDsrSensitivity = 0;
  uint8_t fTXContinueOnXoff = 0;
  uint8_t fOutX = 0;
  uint8_t fInX = 0;
  uint8_t fErrorChar = 0;
  uint8_t fNull = 0;
  uint8_t fRtsControl = 1;  // RTS_CONTROL_ENABLE
  uint8_t fAbortOnError = 0;
  uint32_t fDummy2 = 0;
  uint16_t wReserved = 0;
  uint16_t XonLim = 2048;
  uint16_t XoffLim = 512;
  uint8_t ByteSize = 8;
  uint8_t Parity = 0;
  uint8_t StopBits = 0;
  char XonChar = 0x11;
  char XoffChar = 0x13;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  uint16_t wReserved1 = 0;
  bool operator==(const CommSettings&) const = default;
};

// <windows.h> defines these as macros of the same values: after it, the
// plain names are the ones to use.
#ifndef NOPARITY
inline constexpr uint8_t DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
inline constexpr uint8_t RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2,
                         RTS_CONTROL_TOGGLE = 3;
inline constexpr uint8_t NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
inline constexpr uint8_t ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

// Line-error bits (ClearCommError).
inline constexpr uint32_t CE_RXOVER = 0x0001, CE_OVERRUN = 0x0002, CE_RXPARITY = 0x0004,
                          CE_FRAME = 0x0008, CE_BREAK = 0x0010, CE_IOE = 0x0400;
// Purge flags.
inline constexpr uint32_t PURGE_TXABORT = 0x1, PURGE_RXABORT = 0x2, PURGE_TXCLEAR = 0x4,
                          PURGE_RXCLEAR = 0x8;
// Port events (SetCommMask / WaitCommEvent).
inline constexpr uint32_t EV_RXCHAR = 0x0001, EV_TXEMPTY = 0x0004, EV_BREAK = 0x0040,
                          EV_ERR = 0x0080;
#endif
// UART register bits as the register-access layer presents them.
inline constexpr uint8_t LSR_THRE = 0x20, LSR_TEMT = 0x40;
inline constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02;
inline constexpr uint8_t MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80;

// Time one byte takes on the line: start bit, data bits, parity bit, stop bits.
uint64_t frame_time_ns(const CommSettings& settings);
// 0 when a backend can apply the record's line format, else kErrInvalid (the
// combinations the original platform refuses as well, such as 1.5 stop bits
// with more than 5 data bits or equal XON and XOFF characters under XON/XOFF).
[[nodiscard]] int check_line_format(const CommSettings& settings);

// The device behind a port name: COMn_DEVICE (n = 1 to 9) when set and not
// empty, else the system's device for COMn (in any letter case): /dev/ttyS<n-1>
// on Linux, \\.\COMn on Windows; any other name, COM10 among them, is
// returned unchanged.
std::string resolve_port_device(std::string_view port_name);

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens a port by name (see resolve_port_device), exclusively: a second open
  // of the same device fails with kErrBusy, also for root. nullptr with *error
  // set (kErrNotFound for a missing device) on failure. The device may carry
  // options after a `?` (line_options.h): `rs485` puts a serial device's
  // driver in charge of the bus's direction, `echo` takes back the bytes an
  // adapter hears of its own; an option refused, or a driver that refuses
  // the RS-485 mode, fails the open with a message on standard error that
  // names the device and the option.
  [[nodiscard]] static std::shared_ptr<SerialPort> open(std::string_view port_name, int* error);

  // All int results: 0, or a system error code (errors.h). An operation the
  // driver does not have (ENOTTY on pseudo-terminals, error 50 from Wine)
  // counts as done.
  [[nodiscard]] virtual int setup_queues(uint32_t in_bytes, uint32_t out_bytes) = 0;
  [[nodiscard]] virtual int get_settings(CommSettings& out) = 0;
  virtual int set_settings(const CommSettings& settings) = 0;

  // set_settings, wait_tx_empty, purge, set_dtr, set_rts, set_event_mask
  // and take_events carry no [[nodiscard]]: the exchanges of both libraries
  // drive the line through them without testing each step, as the system's
  // own transaction and link thread do; a line that fails shows in the
  // exchange's outcome instead.

  // One byte within timeout_ms: true when a byte was already buffered or came
  // in time. Served from a user-space buffer that one bulk read fills, so a
  // frame that arrives at once costs one or two system calls in all.
  [[nodiscard]] virtual bool read_byte(uint8_t& out, uint32_t timeout_ms) = 0;
  // The reader will ask for at least `count` more bytes (0: it does not know).
  // A backend may then let the line bring them all before it wakes, in one
  // wait no longer than a read's time-out, so that each byte still counts as
  // come when it came within its time-out of the one before. Backends that
  // wait by other means need do nothing.
  virtual void expect_bytes(size_t count) { (void)count; }
  // Writes every byte (one system call for a frame whenever the driver takes it).
  [[nodiscard]] virtual int write(std::span<const uint8_t> bytes) = 0;
  // Waits until the driver's transmit queue is empty, at most timeout_ms; kErrTimedOut when not.
  virtual int wait_tx_empty(uint32_t timeout_ms) = 0;
  // The UART's transmitter-empty state (the last stop bit has left).
  [[nodiscard]] virtual bool transmitter_empty() = 0;
  // Microseconds until the transmitter is expected to be empty (0: now or not
  // known), so that a caller sleeps once before it looks at the line status
  // instead of polling it.
  [[nodiscard]] virtual uint32_t transmit_remaining_us() { return 0; }
  virtual int purge(uint32_t flags) = 0;
  // Drops whatever has been received and not yet read: the bytes a read
  // took ahead into user space and those the driver (or a server's socket)
  // holds now. Returns how many it dropped, as far as the port can count
  // them. The network engine calls it before each poll: no byte that came
  // before a poll can be its answer (a late one, a second copy, noise), and
  // left in the queue it would be read as the answer to the poll after.
  // Cheap on an idle line; a byte that comes after the call is kept. The
  // reader's thread only.
  [[nodiscard]] virtual size_t drop_stale_input() = 0;

  virtual int set_dtr(bool on) = 0;
  virtual int set_rts(bool on) = 0;
  // False once the port has found that its driver has no modem lines (a
  // pseudo-terminal): raising RTS there turns no line round, so nothing need
  // wait for the transmitter before it.
  virtual bool drives_modem_lines() const { return true; }
  // True when the driver switches the bus's direction itself, timed to the
  // last stop bit (`?rs485`): callers then neither drive RTS around a frame
  // nor wait for the transmitter before they listen; they wait out the
  // frame's line time within the answer's first read, as on a pty. set_rts
  // is then kept as a level only and reaches no driver.
  virtual bool turns_line_round() const { return false; }
  // With `?echo`: the bytes the last write took back from the line (what the
  // adapter heard of its own frame), for a trace to show apart from the
  // answer; empty otherwise. The writer's thread only.
  virtual bool takes_echo() const { return false; }
  virtual std::span<const uint8_t> last_echo() const { return {}; }
  // MCR bits (DTR, RTS) as last driven, and MSR bits (CTS, DSR, RI, DCD) as they are now.
  virtual uint8_t modem_control() = 0;
  virtual uint8_t modem_status() = 0;
  // False where modem_status() is not the inputs as they are now but the last
  // levels a server reported (or nothing at all): a few milliseconds after a
  // change of RTS or DTR it cannot show whether CTS or DSR followed.
  virtual bool modem_inputs_live() const { return true; }

  // The port's event mask; events seen since the last take that lie in the mask.
  virtual int set_event_mask(uint32_t mask) = 0;
  virtual uint32_t take_events() = 0;
  // Line errors (CE_* bits) since the last call, then cleared (ClearCommError).
  [[nodiscard]] virtual uint32_t take_errors() = 0;

  [[nodiscard]] virtual int close() = 0;
  [[nodiscard]] virtual bool is_open() const = 0;
  virtual const std::string& device() const = 0;
  // Time one byte takes on the line at the current settings, in microseconds.
  [[nodiscard]] virtual uint32_t byte_time_us() const = 0;
};

using SerialPortPtr = std::shared_ptr<SerialPort>;

// drop_stale_input, and when it found something, what goes on coming behind
// it as well, until the line has been quiet for quiet_ms (or bound_ms have
// passed): the rest of a frame still on its way would otherwise begin the
// next answer window. listen_ms > 0 listens that long for such bytes even
// when nothing was there yet (after a refused answer, the real one may still
// be coming behind it). Costs nothing more on a line that held nothing and
// listen_ms 0. Returns the bytes dropped.
size_t drop_stale_input_until_quiet(SerialPort& port, uint32_t quiet_ms, uint32_t bound_ms,
                                    uint32_t listen_ms = 0);

// Backends opened by URL: open("scheme://rest") goes to the factory of that
// scheme. `loop://` is built in; tests register fault-injecting ones.
using SerialBackendFactory = std::function<SerialPortPtr(const std::string& url, int* error)>;
void register_serial_backend(const std::string& scheme, SerialBackendFactory factory);
// A seam: only tests call it, to take their fault-injecting backends away.
void unregister_serial_backend(const std::string& scheme);

}  // namespace platform
