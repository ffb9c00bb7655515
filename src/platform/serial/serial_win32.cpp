// SPDX-License-Identifier: MIT
// The Win32 backend of SerialPort: COM ports opened for overlapped I/O. Owns
// one handle, held exclusively (no sharing) from open to close, and a
// user-space receive buffer that one bulk ReadFile fills.
//
// One-byte reads with a time-out: one overlapped ReadFile of one byte with no
// driver time-out (COMMTIMEOUTS all 0), waited for on its event with the
// caller's time-out and left pending when nothing came, so that the next
// call waits on the same read; a byte already in the driver completes it at
// once. Then whatever the driver holds behind it (ClearCommError tells how
// much, and collects the line errors) in one more read. The "return at
// once" modes (MAXDWORD, ...) never complete on an idle line under Wine.
//
// The UART registers are emulated from what the driver shows: the transmitter
// is empty once the driver's output queue (ClearCommError) is and the written
// bytes' line time has passed; modem lines from GetCommModemStatus and the
// levels last driven through EscapeCommFunction.
#include "platform/serial/serial_port.h"

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/os/errors.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "platform/serial/line_books.h"
#include "platform/serial/serial_system.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultRxBuffer = 4096, kMinRxBuffer = 256, kMaxRxBuffer = 65536;
// Beyond the driver's own time-out, before a read is cancelled as hung.
constexpr DWORD kReadGraceMs = 500;
constexpr DWORD kNoTimeout = 0xFFFFFFFFu;

// Drivers without modem lines (a pseudo-terminal under Wine answers 50) or
// without an ioctl: a missing feature, not a failed call.
bool unsupported(DWORD e) {
  return e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION || e == ERROR_CALL_NOT_IMPLEMENTED;
}

void from_dcb(const DCB& d, CommSettings& s) {
  s.DCBlength = d.DCBlength;
  s.BaudRate = d.BaudRate;
  s.fBinary = d.fBinary;
  s.fParity = d.fParity;
  s.fOutxCtsFlow = d.fOutxCtsFlow;
  s.fOutxDsrFlow = d.fOutxDsrFlow;
  s.fDtrControl = d.fDtrControl;
  s.fDsrSensitivity = d.fDsrSensitivity;
  s.fTXContinueOnXoff = d.fTXContinueOnXoff;
  s.fOutX = d.fOutX;
  s.fInX = d.fInX;
  s.fErrorChar = d.fErrorChar;
  s.fNull = d.fNull;
  s.fRtsControl = d.fRtsControl;
  s.fAbortOnError = d.fAbortOnError;
  s.fDummy2 = d.fDummy2;
  s.wReserved = d.wReserved;
  s.XonLim = d.XonLim;
  s.XoffLim = d.XoffLim;
  s.ByteSize = d.ByteSize;
  s.Parity = d.Parity;
  s.StopBits = d.StopBits;
  s.XonChar = d.XonChar;
  s.XoffChar = d.XoffChar;
  s.ErrorChar = d.ErrorChar;
  s.EofChar = d.EofChar;
  s.EvtChar = d.EvtChar;
  s.wReserved1 = d.wReserved1;
}

void to_dcb(const CommSettings& s, DCB& d) {
  d.DCBlength = sizeof(DCB);
  d.BaudRate = s.BaudRate;
  d.fBinary = 1;  // Windows supports no other mode
  d.fParity = s.fParity;
  d.fOutxCtsFlow = s.fOutxCtsFlow;
  d.fOutxDsrFlow = s.fOutxDsrFlow;
  d.fDtrControl = s.fDtrControl;
  d.fDsrSensitivity = s.fDsrSensitivity;
  d.fTXContinueOnXoff = s.fTXContinueOnXoff;
  d.fOutX = s.fOutX;
  d.fInX = s.fInX;
  d.fErrorChar = s.fErrorChar;
  d.fNull = s.fNull;
  d.fRtsControl = s.fRtsControl;
  d.fAbortOnError = s.fAbortOnError;
  d.XonLim = s.XonLim;
  d.XoffLim = s.XoffLim;
  d.ByteSize = s.ByteSize;
  d.Parity = s.Parity;
  d.StopBits = s.StopBits;
  d.XonChar = s.XonChar;
  d.XoffChar = s.XoffChar;
  d.ErrorChar = s.ErrorChar;
  d.EofChar = s.EofChar;
  d.EvtChar = s.EvtChar;
}

// An OVERLAPPED with its own manual-reset event. The event is handed over
// with its low bit set, which tells the system not to post the completion to
// a port (none is ever bound here): under Wine each posting is a request to
// the wineserver, one per read and write. Waits take event(), the handle
// itself.
struct Overlapped {
  OVERLAPPED ov{};
  Overlapped() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) { reset(); }
  ~Overlapped() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  HANDLE event() const { return event_; }
  // ReadFile and WriteFile reset the event themselves.
  OVERLAPPED* reset() {
    ov = OVERLAPPED{};
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event_) | 1);
    return &ov;
  }
  // For QuietWrite: no event at all.
  OVERLAPPED* reset_without_event() {
    ov = OVERLAPPED{};
    return &ov;
  }

 private:
  HANDLE event_;
};

// Under Wine, a write that the driver takes at once (a poll nearly always)
// still costs a request to the wineserver for its completion: WriteFile sets
// the OVERLAPPED's event, or without one posts a completion for the
// OVERLAPPED, at every frame. NtWriteFile itself, given neither an event nor
// a completion value, does neither; a write that stays pending signals the
// file handle then, which no other call of this port signals (each of them
// has its event), and the handle is left unsignalled while it is pending.
// nullptr on Windows, where every completion signals the file handle, the
// pending reads' too: writes keep their event there.
struct QuietWrite {
  using WriteFn = LONG(__stdcall*)(HANDLE file, HANDLE event, void* apc, void* apc_context, void* io_status,
                                   const void* buffer, ULONG length, LARGE_INTEGER* offset, ULONG* key);
  using ErrorFn = ULONG(__stdcall*)(LONG status);
  WriteFn write = nullptr;
  ErrorFn error_of = nullptr;

  static const QuietWrite* get() {
    static const QuietWrite quiet = [] {
      QuietWrite q;
      if (!running_under_wine()) return q;
      HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
      q.write = reinterpret_cast<WriteFn>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtWriteFile")));
      q.error_of =
          reinterpret_cast<ErrorFn>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
      if (q.error_of == nullptr) q.write = nullptr;
      return q;
    }();
    return quiet.write != nullptr ? &quiet : nullptr;
  }
};

constexpr LONG kStatusPending = 0x103;

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE handle, std::string device) : handle_(handle), device_(std::move(device)), rx_(kDefaultRxBuffer) {}
  ~Win32SerialPort() override { close(); }
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  int start() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return static_cast<int>(GetLastError());
    {
      std::lock_guard lock(state_mutex_);
      from_dcb(dcb, settings_);
      frame_ns_ = frame_time_ns(settings_);
      dtr_ = dcb.fDtrControl != DTR_CONTROL_DISABLE;
      rts_ = dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
    }
    // No driver time-out: reads wait on their event instead (first_byte).
    if (int e = set_read_timeout(kInfinite); e != 0) return e;
    SetCommMask(handle_, 0);
    driver_mask_ = 0;
    return 0;
  }

  int setup_queues(uint32_t in_bytes, uint32_t out_bytes) override {
    std::shared_lock io(io_mutex_);
    if (!open_) return kErrBadHandle;
    if (!SetupComm(handle_, in_bytes, out_bytes) && !unsupported(GetLastError())) {
      return static_cast<int>(GetLastError());
    }
    std::lock_guard lock(rx_mutex_);
    const size_t want = std::clamp<size_t>(in_bytes, kMinRxBuffer, kMaxRxBuffer);
    std::copy(rx_.begin() + static_cast<std::ptrdiff_t>(rx_head_), rx_.begin() + static_cast<std::ptrdiff_t>(rx_tail_),
              rx_.begin());
    rx_tail_ -= rx_head_;
    rx_head_ = 0;
    rx_.resize(std::max(want, rx_tail_));
    return 0;
  }

  int get_settings(CommSettings& out) override {
    std::shared_lock io(io_mutex_);
    if (!open_) return kErrBadHandle;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return static_cast<int>(GetLastError());
    std::lock_guard lock(state_mutex_);
    // The driver's record, with the fields it keeps no place for as they were set.
    const uint32_t dummy = settings_.fDummy2;
    const uint16_t reserved = settings_.wReserved, reserved1 = settings_.wReserved1;
    from_dcb(dcb, out);
    out.fDummy2 = dummy;
    out.wReserved = reserved;
    out.wReserved1 = reserved1;
    out.DCBlength = settings_.DCBlength;
    return 0;
  }

  int set_settings(const CommSettings& settings) override {
    if (int e = check_line_format(settings); e != 0) return e;
    std::shared_lock io(io_mutex_);
    if (!open_) return kErrBadHandle;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return static_cast<int>(GetLastError());
    to_dcb(settings, dcb);
    // The system's own direction control stays on whatever record is applied.
    if (toggle_rts_) dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    if (!SetCommState(handle_, &dcb)) return static_cast<int>(GetLastError());
    std::lock_guard lock(state_mutex_);
    settings_ = settings;
    frame_ns_ = frame_time_ns(settings);
    dtr_ = settings.fDtrControl != DTR_CONTROL_DISABLE;
    rts_ = settings.fRtsControl == RTS_CONTROL_ENABLE || settings.fRtsControl == RTS_CONTROL_HANDSHAKE;
    return 0;
  }

  bool read_byte(uint8_t& out, uint32_t timeout_ms) override {
    {
      std::lock_guard lock(rx_mutex_);
      if (rx_head_ < rx_tail_) {
        out = rx_[rx_head_++];
        return true;
      }
    }
    std::shared_lock io(io_mutex_);
    if (!open_) return false;
    std::lock_guard lock(rx_mutex_);
    size_t got;
    if (timeout_ms == 0 && !first_pending_) {
      got = take_waiting(0);  // only what is there, and nothing left pending
      if (got == 0) return false;
    } else {
      if (!first_byte(timeout_ms)) return false;
      // What came with the first byte follows in one more read.
      rx_[0] = first_byte_;
      got = 1 + take_waiting(1);
    }
    rx_head_ = 1;
    rx_tail_ = got;
    out = rx_[0];
    std::lock_guard state(state_mutex_);
    events_.note_received();
    return true;
  }

  int write(std::span<const uint8_t> bytes) override {
    std::shared_lock io(io_mutex_);
    if (!open_) return kErrBadHandle;
    std::lock_guard tx(tx_mutex_);
    uint64_t frame_ns;
    {
      std::lock_guard lock(state_mutex_);
      frame_ns = frame_ns_;
      events_.arm_transmit_empty();
    }
    drained_.store(false, std::memory_order_relaxed);
    // Bound: twice the line time of the bytes, plus a second for a slow driver.
    const DWORD bound =
        static_cast<DWORD>(2 * frame_ns * bytes.size() / 1000000 + 1000);
    const QuietWrite* quiet = QuietWrite::get();
    size_t done = 0;
    while (done < bytes.size()) {
      const auto started = Clock::now().time_since_epoch().count();
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 0x7FFFFFFF));
      if (quiet != nullptr) {
        OVERLAPPED* ov = write_ov_.reset_without_event();
        // As WriteFile does: the system writes the status block only once
        // the write is done, so a pending write must read as one beforehand.
        ov->Internal = static_cast<ULONG_PTR>(kStatusPending);
        LARGE_INTEGER offset{};
        const LONG status = quiet->write(handle_, nullptr, nullptr, nullptr, ov, bytes.data() + done, chunk, &offset,
                                         nullptr);
        if (status == kStatusPending) {
          const auto give_up = Clock::now() + std::chrono::milliseconds(bound);
          while (static_cast<LONG>(ov->Internal) == kStatusPending) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
            if (left <= 0 || WaitForSingleObject(handle_, static_cast<DWORD>(left)) == WAIT_FAILED) break;
          }
          if (static_cast<LONG>(ov->Internal) == kStatusPending) {
            CancelIoEx(handle_, ov);
            while (static_cast<LONG>(ov->Internal) == kStatusPending && WaitForSingleObject(handle_, 1000) == WAIT_OBJECT_0) {
            }
            note_written(started, frame_ns, static_cast<DWORD>(ov->InternalHigh));
            return kErrTimedOut;
          }
        } else if (status < 0 && (static_cast<ULONG>(status) & 0xC0000000u) == 0xC0000000u) {
          return static_cast<int>(quiet->error_of(status));
        }
        if (static_cast<LONG>(ov->Internal) < 0 && (static_cast<ULONG>(ov->Internal) & 0xC0000000u) == 0xC0000000u)
          return static_cast<int>(quiet->error_of(static_cast<LONG>(ov->Internal)));
        written = static_cast<DWORD>(ov->InternalHigh);
        note_written(started, frame_ns, written);
        if (written == 0) return kErrTimedOut;
        done += written;
        continue;
      }
      OVERLAPPED* ov = write_ov_.reset();
      if (!WriteFile(handle_, bytes.data() + done, chunk, &written, ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return static_cast<int>(GetLastError());
        if (WaitForSingleObject(write_ov_.event(), bound) != WAIT_OBJECT_0) {
          CancelIo(handle_);
          GetOverlappedResult(handle_, ov, &written, TRUE);
          note_written(started, frame_ns, written);
          return kErrTimedOut;
        }
        if (!GetOverlappedResult(handle_, ov, &written, FALSE)) return static_cast<int>(GetLastError());
      }
      note_written(started, frame_ns, written);
      if (written == 0) return kErrTimedOut;
      done += written;
    }
    return 0;
  }

  int wait_tx_empty(uint32_t timeout_ms) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    uint64_t frame_ns;
    {
      std::lock_guard lock(state_mutex_);
      frame_ns = std::max<uint64_t>(frame_ns_, 1000);
    }
    for (;;) {
      DWORD queued = 0;
      {
        std::shared_lock io(io_mutex_);
        if (!open_) return kErrBadHandle;
        if (!output_queue(&queued)) {
          // No queue count: by the line rate, once the last byte has started.
          queued = 0;
          const auto empty_at = transmit_.idle_at() - std::chrono::nanoseconds(frame_ns);
          if (Clock::now() < empty_at) queued = 1;
        }
      }
      if (queued == 0) {
        note_drained();
        return 0;
      }
      const auto now = Clock::now();
      if (now >= deadline) return kErrTimedOut;
      auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(frame_ns * static_cast<uint64_t>(queued)));
      pause = std::clamp<std::chrono::milliseconds>(pause, std::chrono::milliseconds(1), std::chrono::milliseconds(20));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      Sleep(static_cast<DWORD>(std::max<int64_t>(1, std::min(pause, left).count())));
    }
  }

  bool transmitter_empty() override {
    if (!drained_.load(std::memory_order_relaxed)) {
      DWORD queued = 0;
      std::shared_lock io(io_mutex_);
      if (!open_) return true;
      if (output_queue(&queued)) {
        if (queued > 0) return false;
        note_drained();
      }
    }
    return Clock::now() >= transmit_.idle_at();
  }

  uint32_t transmit_remaining_us() override {
    return transmit_.remaining_us();
  }

  int purge(uint32_t flags) override {
    std::shared_lock io(io_mutex_);
    if (!open_) return kErrBadHandle;
    if (flags & (PURGE_RXABORT | PURGE_RXCLEAR)) {
      std::lock_guard lock(rx_mutex_);
      rx_head_ = rx_tail_ = 0;
      // A byte the waiting read took before the purge goes with the rest.
      if (first_pending_) {
        CancelIoEx(handle_, &first_ov_.ov);
        DWORD got = 0;
        GetOverlappedResult(handle_, &first_ov_.ov, &got, TRUE);
        first_pending_ = false;
      }
    }
    if (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) {
      transmit_.forget_until(Clock::now().time_since_epoch().count());
    }
    if (flags == 0) return 0;
    if (!PurgeComm(handle_, flags) && !unsupported(GetLastError())) return static_cast<int>(GetLastError());
    return 0;
  }

  size_t drop_stale_input() override {
    std::shared_lock io(io_mutex_);
    std::lock_guard lock(rx_mutex_);
    size_t dropped = rx_tail_ - rx_head_;
    rx_head_ = rx_tail_ = 0;
    if (!open_) return dropped;
    // The read that waits for a first byte completes with the first that
    // comes: while it waits, nothing has come since it was issued. That is
    // read from its OVERLAPPED, without a call, so that an idle line costs
    // no request here.
    if (first_pending_) {
      if (!HasOverlappedIoCompleted(&first_ov_.ov)) return dropped;
      DWORD got = 0;
      if (GetOverlappedResult(handle_, &first_ov_.ov, &got, FALSE) && got == 1) ++dropped;
      first_pending_ = false;
    }
    // Counted before it is cleared, so that the trace can say how much was
    // stale. A driver that cannot purge has had its bytes counted all the
    // same; the receiver then meets them as it would have without this call.
    COMSTAT status{};
    if (!clear_errors(&status) || status.cbInQue == 0) return dropped;
    dropped += status.cbInQue;
    (void)PurgeComm(handle_, PURGE_RXCLEAR);
    return dropped;
  }

  int set_dtr(bool on) override { return drive_line(on ? SETDTR : CLRDTR, dtr_, on); }
  int set_rts(bool on) override {
    if (toggle_rts_) {
      std::lock_guard lock(state_mutex_);
      rts_ = on;
      return 0;
    }
    return drive_line(on ? SETRTS : CLRRTS, rts_, on);
  }
  bool turns_line_round() const override { return toggle_rts_; }

  // `?rs485`: RTS_CONTROL_TOGGLE, RTS up while the driver sends. The
  // system's serial.sys takes it on 16550-class UARTs; USB adapters' drivers
  // differ, so the open asks: a driver that refuses SetCommState, or hands
  // back another fRtsControl than it was given, fails the open with its
  // error. The toggle has no polarity and no delays, so rts_on_send=low and
  // delays are refused here rather than ignored.
  int enter_rs485(const Rs485Options& rs485) {
    if (!rs485.rts_on_send_high || rs485.delay_before_ms != 0 || rs485.delay_after_ms != 0) {
      std::fprintf(stderr, "serial: %s: option rs485: RTS_CONTROL_TOGGLE has no polarity or delays\n",
                   device_.c_str());
      return kErrInvalid;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    int e = 0;
    if (!GetCommState(handle_, &dcb)) {
      e = static_cast<int>(GetLastError());
    } else {
      dcb.fRtsControl = RTS_CONTROL_TOGGLE;
      if (!SetCommState(handle_, &dcb)) e = static_cast<int>(GetLastError());
      else if (!GetCommState(handle_, &dcb) || dcb.fRtsControl != RTS_CONTROL_TOGGLE) e = kErrInvalid;
    }
    if (e != 0) {
      std::fprintf(stderr, "serial: %s: option rs485: the driver refuses RTS_CONTROL_TOGGLE (error %d)\n",
                   device_.c_str(), e);
      return e;
    }
    toggle_rts_ = true;
    return 0;
  }

  uint8_t modem_control() override {
    std::lock_guard lock(state_mutex_);
    return static_cast<uint8_t>((dtr_ ? MCR_DTR : 0) | (rts_ ? MCR_RTS : 0));
  }

  uint8_t modem_status() override {
    std::shared_lock io(io_mutex_);
    if (!open_) return 0;
    DWORD bits = 0;
    if (!GetCommModemStatus(handle_, &bits)) return 0;
    // MS_CTS_ON, MS_DSR_ON, MS_RING_ON and MS_RLSD_ON are the register's own bits.
    return static_cast<uint8_t>(bits & (MSR_CTS | MSR_DSR | MSR_RI | MSR_DCD));
  }

  int set_event_mask(uint32_t mask) override {
    std::shared_lock io(io_mutex_);
    if (!open_) return kErrBadHandle;
    std::lock_guard lock(state_mutex_);
    // The link thread sets the same mask for every answer: the driver hears
    // of changes only.
    if (mask != driver_mask_) {
      if (!SetCommMask(handle_, mask) && !unsupported(GetLastError())) return static_cast<int>(GetLastError());
      driver_mask_ = mask;
    }
    events_.set_mask(mask);
    return 0;
  }

  uint32_t take_events() override {
    bool check_tx;
    {
      std::lock_guard lock(state_mutex_);
      check_tx = events_.transmit_empty_armed();
    }
    if (check_tx) {
      DWORD queued = 0;
      bool known;
      {
        std::shared_lock io(io_mutex_);
        known = open_ && output_queue(&queued);
      }
      if (known ? queued == 0 : Clock::now() >= transmit_.idle_at()) {
        std::lock_guard lock(state_mutex_);
        events_.note_transmit_empty();
      }
    }
    std::lock_guard lock(state_mutex_);
    return events_.take_events();
  }

  // What the driver reported so far: ClearCommError runs once a byte has come
  // and at every transmit-empty wait, so errors are already in.
  uint32_t take_errors() override {
    std::lock_guard lock(state_mutex_);
    return events_.take_errors();
  }

  int close() override {
    if (!open_.exchange(false)) return 0;
    // Pending reads and writes end now; then nobody is inside a call on the handle.
    CancelIoEx(handle_, nullptr);
    std::unique_lock io(io_mutex_);
    {
      std::lock_guard lock(rx_mutex_);
      rx_head_ = rx_tail_ = 0;
      if (first_pending_) {
        DWORD got = 0;
        GetOverlappedResult(handle_, &first_ov_.ov, &got, TRUE);  // cancelled above
        first_pending_ = false;
      }
    }
    const BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed ? 0 : static_cast<int>(GetLastError());
  }

  bool is_open() const override { return open_.load(); }
  const std::string& device() const override { return device_; }

  uint32_t byte_time_us() const override {
    std::lock_guard lock(state_mutex_);
    return static_cast<uint32_t>((frame_ns_ + 999) / 1000);
  }

 private:
  // The caller holds io_mutex_ shared. ClearCommError also collects the line errors.
  bool clear_errors(COMSTAT* status) {
    DWORD errors = 0;
    if (!ClearCommError(handle_, &errors, status)) return false;
    if (errors != 0) {
      std::lock_guard lock(state_mutex_);
      events_.note_errors(errors & (CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK | CE_IOE));
    }
    return true;
  }

  bool output_queue(DWORD* queued) {
    COMSTAT status{};
    if (!clear_errors(&status)) return false;
    *queued = status.cbOutQue;
    return true;
  }

  // The first byte of a read into first_byte_, within timeout_ms (0: only
  // one already there). The one-byte read that waits for it has no driver
  // time-out and stays pending from one call to the next until a byte
  // comes: a silent line then costs one wait per call, where a read of its
  // own with a time-out costs a read, its completion and under Wine a query
  // of the time-outs each, all of them requests to the wineserver. Holds
  // io_mutex_ shared and rx_mutex_.
  bool first_byte(uint32_t timeout_ms) {
    if (!first_pending_) {
      DWORD got = 0;
      if (ReadFile(handle_, &first_byte_, 1, &got, first_ov_.reset())) return got == 1;
      if (GetLastError() != ERROR_IO_PENDING) {
        // The line is gone: wait the time-out anyway, so that a caller
        // polling a dead line does not spin.
        if (timeout_ms != kInfinite) Sleep(timeout_ms);
        return false;
      }
      first_pending_ = true;
    }
    DWORD wait = timeout_ms == kInfinite ? INFINITE : timeout_ms;
    if (wait == 0) {
      // A byte the driver holds is the waiting read's in a moment.
      COMSTAT status{};
      if (clear_errors(&status) && status.cbInQue > 0) wait = kReadGraceMs;
    }
    if (WaitForSingleObject(first_ov_.event(), wait) != WAIT_OBJECT_0) return false;
    first_pending_ = false;
    DWORD got = 0;
    return GetOverlappedResult(handle_, &first_ov_.ov, &got, FALSE) && got == 1;
  }

  // Reads what the driver holds now into rx_ from offset at; holds io_mutex_
  // shared and rx_mutex_. The bytes are there, so the read completes at once.
  size_t take_waiting(size_t at) {
    COMSTAT status{};
    if (!clear_errors(&status) || status.cbInQue == 0 || at >= rx_.size()) return 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(status.cbInQue, rx_.size() - at));
    return overlapped_read(rx_.data() + at, want, kReadGraceMs);
  }

  size_t overlapped_read(uint8_t* into, DWORD count, uint32_t timeout_ms) {
    OVERLAPPED* ov = read_ov_.reset();
    DWORD got = 0;
    if (ReadFile(handle_, into, count, &got, ov)) return got;
    if (GetLastError() != ERROR_IO_PENDING) {
      // The line is gone: wait the time-out anyway, so that a caller polling a
      // dead line does not spin.
      if (timeout_ms != kNoTimeout) Sleep(timeout_ms);
      return 0;
    }
    const DWORD bound = timeout_ms == kInfinite ? INFINITE : timeout_ms + kReadGraceMs;
    if (WaitForSingleObject(read_ov_.event(), bound) != WAIT_OBJECT_0) {
      CancelIo(handle_);
      // Cancelled or completed meanwhile: either way the byte count is right.
      GetOverlappedResult(handle_, ov, &got, TRUE);
      return got;
    }
    if (!GetOverlappedResult(handle_, ov, &got, FALSE)) return 0;
    return got;
  }

  // ReadTotalTimeoutConstant only; the others 0 (no interval time-out, no
  // write time-outs). Set only when it changes.
  int set_read_timeout(uint32_t timeout_ms) {
    const DWORD constant = timeout_ms == kInfinite ? 0 : std::max<DWORD>(timeout_ms, 1);
    if (constant == read_timeout_) return 0;
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = constant;
    if (!SetCommTimeouts(handle_, &t)) return static_cast<int>(GetLastError());
    read_timeout_ = constant;
    return 0;
  }

  void note_written(int64_t started, uint64_t frame_ns, DWORD written) {
    transmit_.note_written(started, frame_ns, written);
  }

  void note_drained() { platform::note_drained(state_mutex_, frame_ns_, events_, transmit_, drained_); }

  int drive_line(DWORD function, bool& level, bool on) {
    std::shared_lock io(io_mutex_);
    if (!open_) return kErrBadHandle;
    std::lock_guard lock(state_mutex_);
    if (have_modem_ && !EscapeCommFunction(handle_, function)) {
      const DWORD e = GetLastError();
      if (!unsupported(e)) return static_cast<int>(e);
      have_modem_ = false;
    }
    level = on;
    return 0;
  }

  HANDLE handle_;
  std::string device_;
  std::atomic<bool> open_{true};
  // Shared by every call on the handle, exclusive for close().
  std::shared_mutex io_mutex_;

  // Reader side.
  std::mutex rx_mutex_;
  std::vector<uint8_t> rx_;
  size_t rx_head_ = 0, rx_tail_ = 0;
  Overlapped read_ov_;
  Overlapped first_ov_;  // first_byte()'s read, pending while first_pending_
  bool first_pending_ = false;
  uint8_t first_byte_ = 0;
  DWORD read_timeout_ = kNoTimeout;  // the ReadTotalTimeoutConstant in force

  // Writer side.
  std::mutex tx_mutex_;
  Overlapped write_ov_;
  TransmitEstimate transmit_;
  std::atomic<bool> drained_{true};

  // Settings, modem levels, errors and events: any thread.
  mutable std::mutex state_mutex_;
  CommSettings settings_{};
  uint64_t frame_ns_ = 0;
  bool dtr_ = false, rts_ = false;
  bool have_modem_ = true;
  CommEventBook events_;
  uint32_t driver_mask_ = 0;  // what SetCommMask last gave the driver
  bool toggle_rts_ = false;  // set once at open, before any other thread sees the port
};

}  // namespace

std::string default_com_device(int n) { return "\\\\.\\COM" + std::to_string(n); }

SerialPortPtr open_system_port(const std::string& device, const Rs485Options& rs485, int* error) {
  int local = 0;
  int& err = error != nullptr ? *error : local;
  err = 0;
  // The serial timing (20 ms first-byte windows) needs a 1 ms system tick
  // rather than the default 15.6 ms one, for waits and driver time-outs alike.
  static const bool fine_tick = timeBeginPeriod(1) == TIMERR_NOERROR;
  (void)fine_tick;
  HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    err = static_cast<int>(GetLastError());
    if (err == 0) err = kErrNotFound;
    return nullptr;
  }
  auto port = std::make_shared<Win32SerialPort>(handle, device);
  if (int e = port->start(); e != 0) {
    // Not a serial device (GetCommState refuses it), or one that will not take time-outs.
    port->close();
    err = e;
    return nullptr;
  }
  if (rs485.enabled) {
    if (int e = port->enter_rs485(rs485); e != 0) {
      port->close();
      err = e;
      return nullptr;
    }
  }
  return port;
}

}  // namespace platform
