// SPDX-License-Identifier: MIT
// The command service of the main loop: each served request becomes exactly one
// reply frame through EscrevePorta (or a whole download); anything else is left
// to the caller's refusal.
#include "quorvan/command_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quorvan/download.h"
#include "quorvan/engine_block.h"
#include "quorvan/host_interface.h"
#include "wire/commands.h"

namespace quorvan {

namespace {

bool ValidSlot(int index) { return index >= 0 && index < kSlots; }

// snprintf into a roomy scratch area, then exactly kClockReplySize bytes out:
// a clock that reports a five-digit year or a bad hour cannot push the reply
// past its fixed size.
template <typename... Args>
void FormatFixed8(uint8_t* out, const char* format, Args... args) {
  char text[64] = {};
  std::snprintf(text, sizeof text, format, args...);
  std::memcpy(out, text, kClockReplySize);
}

}  // namespace

void AddressMap::build(const NetworkConfig& config) {
  count_ = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    uint16_t address = config.address(slot);
    if (address == 0) continue;
    address_[count_] = address;
    slot_[count_] = slot;
    ++count_;
  }
}

std::optional<int> AddressMap::slot_of(uint16_t address) const {
  for (int i = 0; i < count_; ++i)
    if (address_[i] == address) return slot_[i];
  return std::nullopt;
}

void FormatTimeReply(const platform::LocalTime& now, uint8_t* out) {
  FormatFixed8(out, "%2d:%02d:%02d", now.hour, now.minute, now.second);
}

void FormatDateReply(const platform::LocalTime& now, uint8_t* out) {
  FormatFixed8(out, "%.4d%.2d%.2d", now.year, now.month, now.day);
}

size_t FormatMessageReply(std::string_view text, uint8_t* out, size_t out_size) {
  size_t n = std::min<size_t>(text.size(), kMaxTextLength);
  if (out_size < n + 5) n = out_size >= 5 ? out_size - 5 : 0;
  if (out_size < 5) return 0;
  char count[8] = {};
  std::snprintf(count, sizeof count, "%03d", static_cast<int>(n));
  std::memcpy(out, count, 3);
  out[3] = 0;
  std::memcpy(out + 4, text.data(), n);
  out[n + 4] = 0;
  return n + 5;
}

std::string_view ReportText(const uint8_t* data, size_t length) {
  if (length <= kReportTextOffset) return {};
  const char* text = reinterpret_cast<const char*>(data + kReportTextOffset);
  size_t available = length - kReportTextOffset;
  const void* zero = std::memchr(text, 0, available);
  size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : available;
  return {text, std::min<size_t>(n, kMaxTextLength)};
}

void FormatServiceStage(char* out, size_t out_size, int8_t command, uint16_t address, int index,
                        uint16_t length) {
  std::snprintf(out, out_size, "dentro de atende comando n\xBA %d.%c%cTerm=%d i=%u Size=%d%c",
                static_cast<int>(command), '\r', '\n', static_cast<int>(address),
                static_cast<unsigned>(index), static_cast<int>(length), '\0');
}

bool AtendeComando(const Reader& reader, uint16_t address, uint8_t* data, int8_t command, uint16_t length, int index) {
  const platform::LocalTime now = platform::local_now();

  char stage[kStageTextSize] = {};
  FormatServiceStage(stage, sizeof stage, command, address, index, length);
  Block().LacoThreadStage.set(stage);

  // The link thread never hands over more than kMaxAnswerData bytes, but the claim comes
  // from the caller: nothing is read past the work buffer whatever it says.
  const size_t data_length = std::min<size_t>(length, kWorkBufferSize);

  namespace code = wire::command;
  switch (command) {
    case code::kBlock:  // from a terminal: its program
    case code::kSecondProgram:
      EnviaAplicativo(reader, address, data, index, command == code::kBlock ? 0 : 1);
      return true;

    case code::kAcknowledge:
      EscrevePorta(reader, address, nullptr, code::kAcknowledge, 0);
      return true;

    case code::kTime:
      FormatTimeReply(now, data);
      EscrevePorta(reader, address, data, code::kTime, kClockReplySize);
      return true;

    case code::kDate:
      FormatDateReply(now, data);
      EscrevePorta(reader, address, data, code::kDate, kClockReplySize);
      return true;

    case code::kMessageRequest: {
      if (!ValidSlot(index)) return false;
      char text[kTextSlotSize] = {};
      // The text leaves its slot only when the reply carrying it is on the
      // line (the link thread confirms it); a reply that never goes out, or
      // a text the host posts meanwhile, leaves a text pending.
      QueueOptions options;
      size_t n = std::min<size_t>(PeekToTermText(index, text, &options.text.version), kMaxTextLength);
      if (n > 0) options.text.index = index;
      size_t size = FormatMessageReply({text, n}, data, kWorkBufferSize);
      QueueFrame(reader, address, data, code::kMessageRequest, static_cast<int16_t>(size), options);
      return true;
    }

    case code::kMessageReport: {
      if (!ValidSlot(index)) return false;
      std::string_view text = ReportText(data, data_length);
      StoreFromTermText(index, text.empty() ? "" : text.data(), text.size());
      // A report shorter than its echo must not send back what an earlier
      // request left in the work buffer.
      if (data_length < kReportEchoSize)
        std::memset(data + data_length, 0, kReportEchoSize - data_length);
      EscrevePorta(reader, address, data, code::kMessageReport, kReportEchoSize);
      return true;
    }

    default:
      return false;
  }
}

}  // namespace quorvan
