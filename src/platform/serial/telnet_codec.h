// SPDX-License-Identifier: MIT
// The Telnet layer of a remote serial line and the COM-PORT-OPTION
// conversation on top of it, with no system call in sight: bytes in, data and
// replies out. The remote backend owns the socket; this unit owns the
// protocol, so that the same code serves every operating system and a fuzzer
// can drive it on its own.
//
// Bounds: a subnegotiation longer than kMaxSubnegotiation is dropped whole
// (counted in dropped_subnegotiations); every call produces at most as many
// data bytes as it was given and at most three reply bytes per command read,
// so no input makes the codec grow.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::telnet {

// Telnet commands.
inline constexpr uint8_t SE = 240, NOP = 241, DM = 242, BRK = 243, IP = 244, AO = 245, AYT = 246,
                         EC = 247, EL = 248, GA = 249, SB = 250, WILL = 251, WONT = 252, DO = 253,
                         DONT = 254, IAC = 255;
// Telnet options.
inline constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_COM_PORT = 44;

// COM-PORT-OPTION commands, client to server; the server answers each with
// the same code plus kServerOffset.
inline constexpr uint8_t CPO_SIGNATURE = 0, CPO_SET_BAUDRATE = 1, CPO_SET_DATASIZE = 2,
                         CPO_SET_PARITY = 3, CPO_SET_STOPSIZE = 4, CPO_SET_CONTROL = 5,
                         CPO_NOTIFY_LINESTATE = 6, CPO_NOTIFY_MODEMSTATE = 7,
                         CPO_FLOWCONTROL_SUSPEND = 8, CPO_FLOWCONTROL_RESUME = 9,
                         CPO_SET_LINESTATE_MASK = 10, CPO_SET_MODEMSTATE_MASK = 11,
                         CPO_PURGE_DATA = 12;
inline constexpr uint8_t kServerOffset = 100;

// SET-PARITY values.
inline constexpr uint8_t PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3, PARITY_MARK = 4,
                         PARITY_SPACE = 5;
// SET-STOPSIZE values.
inline constexpr uint8_t STOPSIZE_1 = 1, STOPSIZE_2 = 2, STOPSIZE_1_5 = 3;
// SET-CONTROL values used here.
inline constexpr uint8_t CONTROL_FLOW_NONE = 1, CONTROL_FLOW_XONXOFF = 2, CONTROL_FLOW_HARDWARE = 3,
                         CONTROL_DTR_ON = 8, CONTROL_DTR_OFF = 9, CONTROL_RTS_ON = 11,
                         CONTROL_RTS_OFF = 12, CONTROL_INBOUND_NONE = 14,
                         CONTROL_INBOUND_XONXOFF = 15, CONTROL_INBOUND_HARDWARE = 16;
// PURGE-DATA values: the server's receive buffer, its transmit buffer, both.
inline constexpr uint8_t PURGE_SERVER_RX = 1, PURGE_SERVER_TX = 2, PURGE_SERVER_BOTH = 3;
// NOTIFY-LINESTATE bits.
inline constexpr uint8_t LINE_TIMEOUT = 0x80, LINE_TSRE = 0x40, LINE_THRE = 0x20, LINE_BREAK = 0x10,
                         LINE_FRAMING = 0x08, LINE_PARITY = 0x04, LINE_OVERRUN = 0x02,
                         LINE_DATA_READY = 0x01;
// NOTIFY-MODEMSTATE bits: the high nibble is the levels, laid out as a UART's
// modem status register (CD 0x80, RI 0x40, DSR 0x20, CTS 0x10).
inline constexpr uint8_t MODEM_LEVELS = 0xF0;

inline constexpr size_t kMaxSubnegotiation = 64;

// Appends data with every 0xFF doubled.
void escape_data(std::span<const uint8_t> data, std::vector<uint8_t>& out);
// Appends IAC SB option payload IAC SE, the payload's 0xFF doubled.
void append_subnegotiation(uint8_t option, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// What the far side said, apart from data. Called while bytes are decoded.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) = 0;
};

// The stream decoder with the option negotiation (the "Q method" of RFC 1143
// without its queue bit: we never change our mind mid-negotiation). Options
// asked for at start: BINARY both ways, SUPPRESS-GO-AHEAD both ways, and
// COM-PORT-OPTION on our side. Everything else the far side offers or asks
// for is refused.
class Codec {
 public:
  enum class State : uint8_t { No, Yes, WantYes, WantNo };

  // Our opening offers, to be sent once the connection stands.
  void start(std::vector<uint8_t>& reply);
  // Decodes in: data bytes (IAC IAC made single) go to data, negotiation
  // answers to reply, subnegotiations to listener. A sequence cut at any
  // byte resumes with the next call.
  void receive(std::span<const uint8_t> in, std::vector<uint8_t>& data, std::vector<uint8_t>& reply,
               Listener& listener);

  State ours(uint8_t option) const { return us_[option]; }
  State theirs(uint8_t option) const { return them_[option]; }
  // The server took COM-PORT-OPTION (it said DO to our WILL).
  bool com_port_agreed() const { return us_[OPT_COM_PORT] == State::Yes; }
  // The server refused it.
  bool com_port_refused() const { return us_[OPT_COM_PORT] == State::No && offered_com_port_; }
  uint64_t dropped_subnegotiations() const { return dropped_; }

 private:
  enum class Parse : uint8_t { Data, Iac, Verb, SbOption, SbData, SbIac };
  static bool want_ours(uint8_t option);
  static bool want_theirs(uint8_t option);
  void negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply);

  Parse parse_ = Parse::Data;
  uint8_t verb_ = 0;
  uint8_t sb_option_ = 0;
  bool sb_overflow_ = false;
  size_t sb_length_ = 0;
  std::array<uint8_t, kMaxSubnegotiation> sb_{};
  std::array<State, 256> us_{};
  std::array<State, 256> them_{};
  bool offered_com_port_ = false;
  uint64_t dropped_ = 0;
};

// The serial port as the server last reported it, from its COM-PORT-OPTION
// answers and notifications. Each answer moves its sequence number, so that
// a caller waits for the answer to its own request rather than an old one.
struct PortReport {
  uint32_t baud = 0;
  uint8_t datasize = 0, parity = 0, stopsize = 0;
  uint8_t last_control = 0;        // value of the last SET-CONTROL answer
  uint8_t linestate = 0, modemstate = 0;
  uint8_t purge = 0;               // value of the last PURGE-DATA answer
  uint32_t linestate_errors = 0;   // LINE_* error bits seen since last taken
  // Sequence numbers, by client command code 1 to 12 (0 unused).
  std::array<uint32_t, 13> answers{};
  uint32_t notifications = 0;      // modem and line state notifications seen
  uint32_t malformed = 0;          // answers with a wrong length, ignored
};

// Builds the client's requests and reads the server's answers into a PortReport.
class ComPortClient final : public Listener {
 public:
  static void request_baud(uint32_t baud, std::vector<uint8_t>& out);
  static void request(uint8_t command, uint8_t value, std::vector<uint8_t>& out);

  void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) override;
  const PortReport& report() const { return report_; }
  PortReport& report() { return report_; }

 private:
  PortReport report_{};
};

}  // namespace platform::telnet
