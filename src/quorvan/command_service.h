// SPDX-License-Identifier: MIT
// What the main loop does with a terminal's request: find its configuration
// slot and serve it (time, date, texts, program download) or refuse it.
//
// Talks to the link thread only through LePorta/EscrevePorta and to the host
// only through the text slots of host_interface.h.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvan/config.h"
#include "quorvan/host_interface.h"
#include "platform/os/local_time.h"

namespace quorvan {

inline constexpr size_t kWorkBufferSize = 1100;

class AddressMap {
 public:
  // Pairs (address, slot) in slot order for every slot with an address.
  void build(const NetworkConfig& config);
  std::optional<int> slot_of(uint16_t address) const;  // the first pair that matches
  int size() const { return count_; }

 private:
  std::array<uint16_t, kSlots> address_{};
  std::array<int, kSlots> slot_{};
  int count_ = 0;
};

// Serves one request; data is the work buffer (kWorkBufferSize bytes) holding
// the request data on entry. true when served, false when the caller must
// refuse it with command 7. index outside 0..31 means the terminal has no slot.
// The reply goes out through `reader`, the reader that took the request.
bool AtendeComando(const Reader& reader, uint16_t address, uint8_t* data, int8_t command, uint16_t length,
                   int index);

// The reply pieces, apart from the line so that their bytes can be checked alone.
inline constexpr size_t kClockReplySize = 8;
inline constexpr size_t kReportEchoSize = 5;
inline constexpr size_t kReportTextOffset = 19;

// "%2d:%02d:%02d" and "%.4d%.2d%.2d": always exactly kClockReplySize bytes in
// out, no terminating zero (a field out of its range is cut, never spilled).
void FormatTimeReply(const platform::LocalTime& now, uint8_t* out);
void FormatDateReply(const platform::LocalTime& now, uint8_t* out);
// n as "%03d", 0, the text, 0 into out; returns n + 5. text is cut to 250.
size_t FormatMessageReply(std::string_view text, uint8_t* out, size_t out_size);
// The text a message report carries: from byte 19 to the first zero or the
// end of the data, at most 250 characters; empty when the data ends before 19.
std::string_view ReportText(const uint8_t* data, size_t length);
// The stage text written while a request is served.
void FormatServiceStage(char* out, size_t out_size, int8_t command, uint16_t address, int index,
                        uint16_t length);

}  // namespace quorvan
