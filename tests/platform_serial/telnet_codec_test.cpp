// SPDX-License-Identifier: MIT
// The Telnet layer of remote lines from hand-written byte sequences. Byte
// values as RFC 854 (IAC FF, SB FA, SE F0, WILL FB, WONT FC, DO FD, DONT FE),
// RFC 856 (BINARY 00), RFC 858 (SGA 03) and RFC 2217 (COM-PORT-OPTION 2C,
// server answers at client code + 100) give them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial/telnet_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::telnet::Codec;
using platform::telnet::ComPortClient;
using State = Codec::State;

struct Decoded {
  Bytes data, reply;
  std::vector<std::pair<uint8_t, Bytes>> subnegotiations;
};

struct Recorder : platform::telnet::Listener {
  Decoded* into = nullptr;
  void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) override {
    into->subnegotiations.emplace_back(option, Bytes(payload.begin(), payload.end()));
  }
};

Decoded feed(Codec& codec, const Bytes& in) {
  Decoded d;
  Recorder r;
  r.into = &d;
  codec.receive(in, d.data, d.reply, r);
  return d;
}

// A codec past its opening offers, as after connecting.
Codec started() {
  Codec c;
  Bytes offers;
  c.start(offers);
  return c;
}

TEST(TelnetCodec, OpeningOffersBinarySgaAndComPort) {
  Codec c;
  Bytes offers;
  c.start(offers);
  EXPECT_EQ(offers, (Bytes{0xFF, 0xFB, 0x00, 0xFF, 0xFB, 0x03, 0xFF, 0xFB, 0x2C,  // WILL BINARY, SGA, COM-PORT
                           0xFF, 0xFD, 0x00, 0xFF, 0xFD, 0x03}));                 // DO BINARY, SGA
  EXPECT_EQ(c.ours(0x2C), State::WantYes);
  EXPECT_FALSE(c.com_port_agreed());
}

struct NegotiationCase {
  const char* name;
  Bytes from_server;
  Bytes reply;
  bool ours;  // which side's state to look at
  uint8_t option;
  State after;
};

class TelnetNegotiation : public testing::TestWithParam<NegotiationCase> {};

TEST_P(TelnetNegotiation, AnswersAndSettles) {
  const auto& c = GetParam();
  Codec codec = started();
  const Decoded d = feed(codec, c.from_server);
  EXPECT_EQ(d.reply, c.reply);
  EXPECT_TRUE(d.data.empty());
  EXPECT_EQ(c.ours ? codec.ours(c.option) : codec.theirs(c.option), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TelnetNegotiation,
    testing::Values(
        // Answers to our own offers need no reply.
        NegotiationCase{"DoComPortAgrees", {0xFF, 0xFD, 0x2C}, {}, true, 0x2C, State::Yes},
        NegotiationCase{"DontComPortRefuses", {0xFF, 0xFE, 0x2C}, {}, true, 0x2C, State::No},
        NegotiationCase{"WillBinaryAgrees", {0xFF, 0xFB, 0x00}, {}, false, 0x00, State::Yes},
        // A second agreement is not answered again: no negotiation loop.
        NegotiationCase{"RepeatedWillIsQuiet", {0xFF, 0xFB, 0x03, 0xFF, 0xFB, 0x03}, {}, false, 0x03, State::Yes},
        // Options we never asked for are refused.
        NegotiationCase{"WillEchoRefused", {0xFF, 0xFB, 0x01}, {0xFF, 0xFE, 0x01}, false, 0x01, State::No},
        NegotiationCase{"DoTerminalTypeRefused", {0xFF, 0xFD, 0x18}, {0xFF, 0xFC, 0x18}, true, 0x18, State::No},
        NegotiationCase{"WontUnknownIsQuiet", {0xFF, 0xFC, 0x18}, {}, false, 0x18, State::No},
        // Withdrawn after agreement: acknowledged once.
        NegotiationCase{"BinaryWithdrawn", {0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x00}, {0xFF, 0xFE, 0x00}, false, 0x00,
                        State::No},
        NegotiationCase{"DontAfterDo", {0xFF, 0xFD, 0x00, 0xFF, 0xFE, 0x00}, {0xFF, 0xFC, 0x00}, true, 0x00,
                        State::No},
        // The server asks first for what we want and then takes it back.
        NegotiationCase{"AskedAgainAfterWithdrawal",
                        {0xFF, 0xFD, 0x03, 0xFF, 0xFE, 0x03, 0xFF, 0xFD, 0x03},
                        {0xFF, 0xFC, 0x03, 0xFF, 0xFB, 0x03}, true, 0x03, State::Yes}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetCodec, DataIacIsDoubledOnTheWayOut) {
  Bytes out;
  platform::telnet::escape_data(Bytes{0x10, 0xFF, 0x20, 0xFF, 0xFF}, out);
  EXPECT_EQ(out, (Bytes{0x10, 0xFF, 0xFF, 0x20, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(TelnetCodec, DoubledIacIsOneDataByteOnTheWayIn) {
  Codec c = started();
  const Decoded d = feed(c, {0x41, 0xFF, 0xFF, 0x42, 0xFF, 0xF1, 0x43, 0xFF, 0xF9, 0x44});  // NOP, GA skipped
  EXPECT_EQ(d.data, (Bytes{0x41, 0xFF, 0x42, 0x43, 0x44}));
  EXPECT_TRUE(d.reply.empty());
}

TEST(TelnetCodec, RequestsAsOnTheWire) {
  Bytes out;
  ComPortClient::request_baud(57600, out);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xE1, 0x00, 0xFF, 0xF0}));
  out.clear();
  ComPortClient::request_baud(65535, out);  // the value's FF bytes doubled
  EXPECT_EQ(out, (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
  out.clear();
  ComPortClient::request(platform::telnet::CPO_SET_CONTROL, platform::telnet::CONTROL_DTR_ON, out);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFA, 0x2C, 0x05, 0x08, 0xFF, 0xF0}));
  out.clear();
  ComPortClient::request(platform::telnet::CPO_PURGE_DATA, platform::telnet::PURGE_SERVER_BOTH, out);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFA, 0x2C, 0x0C, 0x03, 0xFF, 0xF0}));
}

// Everything a server says in one stream: negotiation, data with an IAC in
// it, settings answers and both notifications, one with a doubled FF.
const Bytes kServerStream = {
    0xFF, 0xFD, 0x2C,                                      // DO COM-PORT-OPTION
    0x31, 0xFF, 0xFF, 0x32,                                // data 31 FF 32
    0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0xE1, 0x00, 0xFF, 0xF0,  // baud 57600
    0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0,              // data size 8
    0xFF, 0xFB, 0x01,                                      // WILL ECHO
    0xFF, 0xFA, 0x2C, 0x6A, 0x0A, 0xFF, 0xF0,              // line state: framing, overrun
    0x33,
    0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFF, 0xFF, 0xF0,        // modem state FF
    0xFF, 0xFA, 0x2C, 0x69, 0x0B, 0xFF, 0xF0,              // control answer: RTS on
    0x34};

void expect_whole_stream(const Codec& codec, const ComPortClient& client, const Bytes& data, const Bytes& reply) {
  EXPECT_TRUE(codec.com_port_agreed());
  EXPECT_EQ(data, (Bytes{0x31, 0xFF, 0x32, 0x33, 0x34}));
  EXPECT_EQ(reply, (Bytes{0xFF, 0xFE, 0x01}));
  const auto& r = client.report();
  EXPECT_EQ(r.baud, 57600u);
  EXPECT_EQ(r.datasize, 8);
  EXPECT_EQ(r.linestate_errors, 0x0Au);
  EXPECT_EQ(r.modemstate, 0xFF);
  EXPECT_EQ(r.last_control, 11);
  EXPECT_EQ(r.answers[1], 1u);
  EXPECT_EQ(r.answers[2], 1u);
  EXPECT_EQ(r.answers[5], 1u);
  EXPECT_EQ(r.notifications, 2u);
  EXPECT_EQ(r.malformed, 0u);
}

TEST(TelnetCodec, StreamCutAtEveryByteDecodesAsWhole) {
  for (size_t cut = 0; cut <= kServerStream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Codec codec = started();
    ComPortClient client;
    Bytes data, reply;
    codec.receive(std::span(kServerStream).first(cut), data, reply, client);
    codec.receive(std::span(kServerStream).subspan(cut), data, reply, client);
    expect_whole_stream(codec, client, data, reply);
  }
}

TEST(TelnetCodec, StreamByteByByteDecodesAsWhole) {
  Codec codec = started();
  ComPortClient client;
  Bytes data, reply;
  for (uint8_t b : kServerStream) codec.receive(std::span(&b, 1), data, reply, client);
  expect_whole_stream(codec, client, data, reply);
}

TEST(TelnetCodec, OverlongSubnegotiationIsDroppedWhole) {
  Codec c = started();
  Bytes in = {0xFF, 0xFA, 0x2C, 0x6B};
  in.insert(in.end(), 100, 0x30);
  in.insert(in.end(), {0xFF, 0xF0, 0x41});
  const Decoded d = feed(c, in);
  EXPECT_TRUE(d.subnegotiations.empty());
  EXPECT_EQ(d.data, Bytes{0x41});
  EXPECT_EQ(c.dropped_subnegotiations(), 1u);
  // One that just fits still goes through.
  Bytes fits = {0xFF, 0xFA, 0x2C};
  fits.insert(fits.end(), platform::telnet::kMaxSubnegotiation, 0x6B);
  fits.insert(fits.end(), {0xFF, 0xF0});
  EXPECT_EQ(feed(c, fits).subnegotiations.size(), 1u);
}

TEST(TelnetCodec, CommandInsideSubnegotiationBreaksItOff) {
  Codec c = started();
  const Decoded d = feed(c, {0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xFB, 0x01, 0x41});
  EXPECT_TRUE(d.subnegotiations.empty());
  EXPECT_EQ(d.reply, (Bytes{0xFF, 0xFE, 0x01}));
  EXPECT_EQ(d.data, Bytes{0x41});
  EXPECT_EQ(c.dropped_subnegotiations(), 1u);
}

struct AnswerCase {
  const char* name;
  Bytes payload;  // after the option byte, undoubled
  uint32_t malformed;
  uint32_t baud;
  uint8_t modemstate;
  uint32_t notifications;
};

class ComPortAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(ComPortAnswers, ReadIntoTheReport) {
  const auto& c = GetParam();
  ComPortClient client;
  client.on_subnegotiation(0x2C, c.payload);
  EXPECT_EQ(client.report().malformed, c.malformed);
  EXPECT_EQ(client.report().baud, c.baud);
  EXPECT_EQ(client.report().modemstate, c.modemstate);
  EXPECT_EQ(client.report().notifications, c.notifications);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ComPortAnswers,
    testing::Values(AnswerCase{"Baud", {0x65, 0x00, 0x01, 0xC2, 0x00}, 0, 115200, 0, 0},
                    AnswerCase{"BaudCutShort", {0x65, 0x00, 0xE1}, 1, 0, 0, 0},
                    AnswerCase{"ModemState", {0x6B, 0x31}, 0, 0, 0x31, 1},
                    AnswerCase{"ModemStateTooLong", {0x6B, 0x31, 0x00}, 1, 0, 0, 0},
                    // A client request echoed back, or a code nobody defined: ignored.
                    AnswerCase{"ClientCodeIgnored", {0x07, 0x31}, 0, 0, 0, 0},
                    AnswerCase{"UnknownCodeIgnored", {0x7F, 0x31}, 0, 0, 0, 0},
                    AnswerCase{"Empty", {}, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComPortClient, OtherOptionsAreNotRead) {
  ComPortClient client;
  client.on_subnegotiation(0x18, Bytes{0x6B, 0x31});
  EXPECT_EQ(client.report().modemstate, 0);
}

}  // namespace
