// SPDX-License-Identifier: MIT
// The records both libraries write to "CommErrors.txt" when a line reports
// errors. Each record is built whole and then appended in one piece, so that
// a writer beside us (the other library's records, a rotation) never comes
// between its lines. The two records lay their lines out differently; the
// flags and their order, the bounded building and the one append are these.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/os/log_file.h"
#include "platform/serial/serial_port.h"

namespace wire {

inline constexpr const char* kLineErrorLog = "CommErrors.txt";

struct LineErrorFlag {
  uint32_t bit;
  std::string_view name;
};
// The flags a record names, in its order.
inline constexpr std::array<LineErrorFlag, 5> kLineErrorFlags{{{platform::CE_BREAK, "CE_BREAK"},
                                                               {platform::CE_OVERRUN, "CE_OVERRUN"},
                                                               {platform::CE_FRAME, "CE_FRAME"},
                                                               {platform::CE_RXOVER, "CE_RXOVER"},
                                                               {platform::CE_IOE, "CE_IOE"}}};

class LineErrorRecord {
 public:
  static constexpr size_t kCapacity = 512;

  // Adds text, cut where the record is full; the bytes stay a C string.
  void add(std::string_view text);
  // printf into the rest of the record, cut likewise.
  void add_format(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // A final line feed becomes CR LF (the time text ends in a bare one).
  void end_line_with_crlf();
  // Lets edit(text, capacity) change the record in place as a C string, and
  // takes its length from the result.
  template <typename Edit>
  void edit(Edit&& edit_in_place) {
    edit_in_place(bytes_.data(), bytes_.size());
    resync();
  }
  std::string_view text() const { return {bytes_.data(), length_}; }
  // Appends the record to the log; a log that cannot be written loses it.
  platform::LogAppend append() const;

 private:
  void resync();
  std::array<char, kCapacity> bytes_{};
  size_t length_ = 0;
};

}  // namespace wire
