// SPDX-License-Identifier: MIT
#include "sim/clock_sim.h"

#include <cstdio>

namespace sim {
namespace {

// A page must stay within the data a host accepts (kMaxAnswerData): 21
// leading bytes and at most 125 words, which is also what a host decodes per
// call.
constexpr size_t kWordsPerPage = 125;
constexpr size_t kLeadingBytes = 21;
static_assert(kLeadingBytes + 2 * kWordsPerPage <= kMaxAnswerData);

void put_word(std::vector<uint8_t>& out, int b, int v) {
  out.push_back(static_cast<uint8_t>(b));
  out.push_back(static_cast<uint8_t>(v));
}

// Words for one punch, given what the host's decoding context already holds.
struct Context {
  int day = -1, month = -1, year = -1, hour = -1, minute = -1;
};

void punch_words(std::vector<uint8_t>& out, Context& ctx, const Punch& p) {
  if (p.day != ctx.day || p.month != ctx.month) {
    put_word(out, 0xD0 | ((p.month >> 3) & 1), ((p.month & 7) << 5) | (p.day & 0x1F));
    ctx.day = p.day;
    ctx.month = p.month;
  }
  if (p.year != ctx.year) {
    put_word(out, 0xD8, p.year % 100);
    ctx.year = p.year;
  }
  int increment = 0;
  // A punch in the same hour and 0 to 3 minutes after the last one needs no time word: the step
  // goes into bits 5 and 6 of the number word's first byte. Number 300 two minutes on gives 41 2C,
  // while a full time word for 17:45 is CC 6D.
  if (p.hour == ctx.hour && p.minute >= ctx.minute && p.minute - ctx.minute <= 3) {
    increment = p.minute - ctx.minute;
  } else {
    put_word(out, 0xC8 | ((p.hour >> 2) & 7), ((p.hour & 3) << 6) | (p.minute & 0x3F));
  }
  ctx.hour = p.hour;
  ctx.minute = p.minute;
  if (p.code >= 0) put_word(out, 0xC0, p.code);
  // Number 0 with no step would come out as 00 00, the end word, so numbers must start at 1.
  put_word(out, (increment << 5) | ((p.number >> 8) & 0x1F), p.number & 0xFF);
}

}  // namespace

std::vector<uint8_t> encode_punch_words(const std::vector<Punch>& punches, bool end_word) {
  std::vector<uint8_t> out;
  Context ctx;
  for (const Punch& p : punches) punch_words(out, ctx, p);
  if (end_word) put_word(out, 0, 0);
  return out;
}

std::string punch_record_text(const Punch& p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "+%02d%02d%02d%04d%02d%02d%04d,\r\n", p.code >= 0 ? p.code % 100 : 0,
                p.day, p.month, p.year, p.hour, p.minute, p.number);
  return buf;
}

ClockSim::ClockSim(int fd, uint16_t address, uint32_t number, std::vector<Punch> punches,
                   uint8_t punch_command)
    : line_(fd), address_(address), number_(number), punches_(std::move(punches)),
      punch_command_(punch_command) {}

ClockSim::~ClockSim() { stop(); }

void ClockSim::start() {
  line_.start([this](const HostFrame& f, LineEnd::Clock::time_point) { on_frame(f); });
}

void ClockSim::stop() { line_.stop(); }

std::vector<uint8_t> ClockSim::last_table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

size_t ClockSim::punches_sent() const {
  std::lock_guard lock(mutex_);
  return next_punch_;
}

void ClockSim::on_frame(const HostFrame& f) {
  if (f.destination != address_ || f.source != kHostAddress || !f.checksum_ok) return;
  ++commands_;
  last_command_ = f.command;
  std::vector<uint8_t> data;
  {
    std::lock_guard lock(mutex_);
    if (f.command == 31) {
      table_ = f.data;
      return;
    }
    if (f.command > 144) return;
    if (f.command == 10) {
      uint32_t n = number_ % 1000000;
      for (int div = 100000; div > 0; div /= 10) data.push_back(static_cast<uint8_t>(n / div % 10));
    } else if (f.command == punch_command_) {
      // Punch pages: as many whole punches as fit, the end word after the last.
      data.assign(kLeadingBytes, 0);
      Context ctx;
      std::vector<uint8_t> words;
      size_t i = next_punch_;
      for (; i < punches_.size(); ++i) {
        std::vector<uint8_t> one;
        Context trial = ctx;
        punch_words(one, trial, punches_[i]);
        if ((words.size() + one.size()) / 2 + 1 > kWordsPerPage) break;
        words.insert(words.end(), one.begin(), one.end());
        ctx = trial;
      }
      next_punch_ = i;
      if (next_punch_ == punches_.size()) {
        put_word(words, 0, 0);
      } else {
        // The host decodes exactly 125 words of a page without an end word:
        // fill with words it ignores so it never reads past the data.
        while (words.size() / 2 < kWordsPerPage) put_word(words, 0x80, 0);
      }
      data.insert(data.end(), words.begin(), words.end());
    }
  }
  line_.write(encode_device_frame(address_, f.command, data));
}

}  // namespace sim
