// SPDX-License-Identifier: MIT
// Telnet stream decoding, option negotiation and the COM-PORT-OPTION answers.
// Pure functions of the bytes: no clock, no socket, no allocation beyond the
// caller's vectors.
#include "platform/serial/telnet_codec.h"

namespace platform::telnet {

void escape_data(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  for (uint8_t b : data) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
  }
}

void append_subnegotiation(uint8_t option, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  out.push_back(IAC);
  out.push_back(SB);
  out.push_back(option);
  escape_data(payload, out);
  out.push_back(IAC);
  out.push_back(SE);
}

bool Codec::want_ours(uint8_t option) {
  return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}

bool Codec::want_theirs(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }

void Codec::start(std::vector<uint8_t>& reply) {
  for (uint8_t option : {OPT_BINARY, OPT_SGA, OPT_COM_PORT}) {
    if (us_[option] != State::No) continue;
    us_[option] = State::WantYes;
    reply.insert(reply.end(), {IAC, WILL, option});
  }
  for (uint8_t option : {OPT_BINARY, OPT_SGA}) {
    if (them_[option] != State::No) continue;
    them_[option] = State::WantYes;
    reply.insert(reply.end(), {IAC, DO, option});
  }
  offered_com_port_ = true;
}

void Codec::negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply) {
  // WILL/WONT speak of the far side's options, DO/DONT of ours.
  const bool theirs = verb == WILL || verb == WONT;
  const bool enable = verb == WILL || verb == DO;
  State& s = theirs ? them_[option] : us_[option];
  const bool wanted = theirs ? want_theirs(option) : want_ours(option);
  const uint8_t agree = theirs ? DO : WILL, refuse = theirs ? DONT : WONT;
  switch (s) {
    case State::No:
      if (!enable) break;
      if (wanted) {
        s = State::Yes;
        reply.insert(reply.end(), {IAC, agree, option});
      } else {
        reply.insert(reply.end(), {IAC, refuse, option});
      }
      break;
    case State::Yes:
      if (enable) break;
      s = State::No;
      reply.insert(reply.end(), {IAC, refuse, option});
      break;
    case State::WantYes:
      // Our own request answered: agreement or refusal, no reply either way.
      s = enable ? State::Yes : State::No;
      break;
    case State::WantNo:
      s = State::No;
      break;
  }
}

void Codec::receive(std::span<const uint8_t> in, std::vector<uint8_t>& data, std::vector<uint8_t>& reply,
                    Listener& listener) {
  for (uint8_t b : in) {
    switch (parse_) {
      case Parse::Data:
        if (b == IAC) {
          parse_ = Parse::Iac;
        } else {
          data.push_back(b);
        }
        break;
      case Parse::Iac:
      iac:
        if (b == IAC) {
          data.push_back(IAC);
          parse_ = Parse::Data;
        } else if (b >= WILL) {
          verb_ = b;
          parse_ = Parse::Verb;
        } else if (b == SB) {
          parse_ = Parse::SbOption;
        } else {
          // NOP, GA, DM and the rest carry nothing for a serial line.
          parse_ = Parse::Data;
        }
        break;
      case Parse::Verb:
        negotiate(verb_, b, reply);
        parse_ = Parse::Data;
        break;
      case Parse::SbOption:
        sb_option_ = b;
        sb_length_ = 0;
        sb_overflow_ = false;
        parse_ = Parse::SbData;
        break;
      case Parse::SbData:
        if (b == IAC) {
          parse_ = Parse::SbIac;
        } else if (sb_length_ < sb_.size()) {
          sb_[sb_length_++] = b;
        } else {
          sb_overflow_ = true;
        }
        break;
      case Parse::SbIac:
        if (b == IAC) {
          if (sb_length_ < sb_.size()) {
            sb_[sb_length_++] = IAC;
          } else {
            sb_overflow_ = true;
          }
          parse_ = Parse::SbData;
        } else if (b == SE) {
          if (sb_overflow_) {
            ++dropped_;
          } else {
            listener.on_subnegotiation(sb_option_, std::span<const uint8_t>(sb_.data(), sb_length_));
          }
          parse_ = Parse::Data;
        } else {
          // A command inside a subnegotiation breaks it off: the
          // subnegotiation is lost and the command counts as one.
          ++dropped_;
          parse_ = Parse::Iac;
          goto iac;
        }
        break;
    }
  }
}

void ComPortClient::request_baud(uint32_t baud, std::vector<uint8_t>& out) {
  const uint8_t payload[] = {CPO_SET_BAUDRATE, static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                             static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  append_subnegotiation(OPT_COM_PORT, payload, out);
}

void ComPortClient::request(uint8_t command, uint8_t value, std::vector<uint8_t>& out) {
  const uint8_t payload[] = {command, value};
  append_subnegotiation(OPT_COM_PORT, payload, out);
}

void ComPortClient::on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) {
  if (option != OPT_COM_PORT || payload.empty()) return;
  const uint8_t code = payload[0];
  if (code < kServerOffset) return;  // a request from the server side: nothing we serve
  const uint8_t command = static_cast<uint8_t>(code - kServerOffset);
  const std::span<const uint8_t> value = payload.subspan(1);
  PortReport& r = report_;
  auto need = [&](size_t n) {
    if (value.size() == n) return true;
    ++r.malformed;
    return false;
  };
  switch (command) {
    case CPO_SIGNATURE:
      return;
    case CPO_SET_BAUDRATE:
      if (!need(4)) return;
      r.baud = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
      break;
    case CPO_SET_DATASIZE:
      if (!need(1)) return;
      r.datasize = value[0];
      break;
    case CPO_SET_PARITY:
      if (!need(1)) return;
      r.parity = value[0];
      break;
    case CPO_SET_STOPSIZE:
      if (!need(1)) return;
      r.stopsize = value[0];
      break;
    case CPO_SET_CONTROL:
      if (!need(1)) return;
      r.last_control = value[0];
      break;
    case CPO_NOTIFY_LINESTATE:
      if (!need(1)) return;
      r.linestate = value[0];
      r.linestate_errors |= value[0] & (LINE_BREAK | LINE_FRAMING | LINE_PARITY | LINE_OVERRUN);
      ++r.notifications;
      break;
    case CPO_NOTIFY_MODEMSTATE:
      if (!need(1)) return;
      r.modemstate = value[0];
      ++r.notifications;
      break;
    case CPO_FLOWCONTROL_SUSPEND:
    case CPO_FLOWCONTROL_RESUME:
      break;
    case CPO_SET_LINESTATE_MASK:
    case CPO_SET_MODEMSTATE_MASK:
      if (!need(1)) return;
      break;
    case CPO_PURGE_DATA:
      if (!need(1)) return;
      r.purge = value[0];
      break;
    default:
      return;
  }
  ++r.answers[command];
}

}  // namespace platform::telnet
