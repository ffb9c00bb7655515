// SPDX-License-Identifier: MIT
// Drives the Telnet decoder of remote lines with any server stream, once
// whole and once cut into pieces whose sizes come from the input: both must
// decode to the same data, replies, negotiation states and port report, and
// neither may grow beyond its bounds. The decoded data, escaped again, must
// decode back to themselves.
//
// Input: n, n piece sizes (0 taken as 1), then the server's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/serial/telnet_codec.h"

namespace {

using namespace platform::telnet;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Checks every subnegotiation handed on, and keeps the port report.
struct Checked final : Listener {
  ComPortClient client;
  size_t calls = 0;
  void on_subnegotiation(uint8_t option, std::span<const uint8_t> payload) override {
    Require(payload.size() <= kMaxSubnegotiation, "subnegotiation within its bound");
    ++calls;
    client.on_subnegotiation(option, payload);
  }
};

struct Run {
  Codec codec;
  Checked listener;
  std::vector<uint8_t> data, reply;
};

bool SameReport(const PortReport& a, const PortReport& b) {
  return a.baud == b.baud && a.datasize == b.datasize && a.parity == b.parity && a.stopsize == b.stopsize &&
         a.last_control == b.last_control && a.linestate == b.linestate && a.modemstate == b.modemstate &&
         a.purge == b.purge && a.linestate_errors == b.linestate_errors && a.answers == b.answers &&
         a.notifications == b.notifications && a.malformed == b.malformed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  const size_t pieces = std::min<size_t>(bytes[0], size - 1);
  const std::span<const uint8_t> sizes(bytes + 1, pieces);
  const std::span<const uint8_t> stream(bytes + 1 + pieces, size - 1 - pieces);

  Run whole, cut;
  std::vector<uint8_t> offers;
  whole.codec.start(offers);
  cut.codec.start(offers);
  whole.codec.receive(stream, whole.data, whole.reply, whole.listener);

  size_t at = 0, next = 0;
  while (at < stream.size()) {
    size_t n = next < sizes.size() ? std::max<size_t>(sizes[next++], 1) : stream.size() - at;
    n = std::min(n, stream.size() - at);
    cut.codec.receive(stream.subspan(at, n), cut.data, cut.reply, cut.listener);
    at += n;
  }

  Require(whole.data.size() <= stream.size(), "no more data than bytes");
  Require(whole.reply.size() <= stream.size(), "at most one reply byte per byte read");
  Require(whole.data == cut.data, "cut stream gives the same data");
  Require(whole.reply == cut.reply, "cut stream gives the same replies");
  Require(whole.listener.calls == cut.listener.calls, "cut stream gives the same subnegotiations");
  Require(whole.codec.dropped_subnegotiations() == cut.codec.dropped_subnegotiations(), "same drops");
  Require(SameReport(whole.listener.client.report(), cut.listener.client.report()), "same port report");
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<uint8_t>(option);
    Require(whole.codec.ours(o) == cut.codec.ours(o) && whole.codec.theirs(o) == cut.codec.theirs(o),
            "same negotiation states");
  }
  // Replies are whole negotiation commands, and only the refusals or
  // agreements a client may send.
  Require(whole.reply.size() % 3 == 0, "replies are three-byte commands");
  for (size_t i = 0; i < whole.reply.size(); i += 3) {
    Require(whole.reply[i] == IAC && whole.reply[i + 1] >= WILL, "reply is IAC and a verb");
  }

  std::vector<uint8_t> escaped, back, reply;
  escape_data(whole.data, escaped);
  Codec fresh;
  Checked none;
  fresh.receive(escaped, back, reply, none);
  Require(back == whole.data && reply.empty() && none.calls == 0, "escaped data decode to themselves");
  return 0;
}
