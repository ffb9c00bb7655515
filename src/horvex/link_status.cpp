// SPDX-License-Identifier: MIT
#include "horvex/link_status.h"

#include <chrono>

#include "horvex/transaction.h"

namespace horvex {
namespace {

// The host calls the library from one thread at a time, so plain fields do.
struct LinkCounts {
  HorvexLinkStatus status{};
  bool any_reply = false;
  std::chrono::steady_clock::time_point last_reply{};
};

LinkCounts& Counts() {
  static LinkCounts counts = [] {
    LinkCounts c;
    c.status.last_result = HORVEX_NO_EXCHANGE;
    return c;
  }();
  return counts;
}

}  // namespace

void RecordExchange(uint16_t address, uint8_t command, int32_t result) {
  LinkCounts& c = Counts();
  HorvexLinkStatus& s = c.status;
  ++s.exchanges;
  s.last_result = result;
  s.last_address = address;
  s.last_command = command;
  switch (result) {
    case HORVEX_OK:
      if (IsCommandWithoutReply(command)) {
        ++s.sent_without_reply;
      } else {
        ++s.replies;
        c.any_reply = true;
        c.last_reply = std::chrono::steady_clock::now();
      }
      break;
    case HORVEX_NO_HEADER: ++s.no_reply; break;
    case HORVEX_SHORT_HEADER:
    case HORVEX_NO_END:
    case HORVEX_NO_CHECKSUM:
    case HORVEX_BAD_FRAME: ++s.damaged; break;
    default: ++s.failed; break;
  }
}

int32_t GetLinkStatus(HorvexLinkStatus* out) {
  if (out == nullptr) return HORVEX_BAD_ARGUMENT;
  const LinkCounts& c = Counts();
  *out = c.status;
  out->ms_since_reply = 0xFFFFFFFFu;
  if (c.any_reply) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          c.last_reply)
                        .count();
    // The top value is reserved for no reply yet, so a very long wait stops one below it.
    out->ms_since_reply = ms >= 0xFFFFFFFFll ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);
  }
  return HORVEX_OK;
}

}  // namespace horvex
