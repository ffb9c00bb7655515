// SPDX-License-Identifier: MIT
#include "soak/host_frames.h"

namespace soak {

namespace {

// Builds test frames that carry their own slot and sequence number, and checks each write's result
// against what the far end received. write_begin adds a record whose index is the sequence number,
// write_end stores the result there, and arrived decodes the data and counts the arrival against
// it. finish passes judgement only once both sides are done, since a frame may arrive before its
// write has returned. One mutex guards the records and figures for all four methods.
uint8_t filler(int slot, uint32_t seq, size_t position) {
  // Every seventh byte a DLE, so that doubling and undoubling are busy.
  if (position % 7 == 3) return 0x10;
  // Slot 3, sequence 1, position 6 gives 13 + 15 + 6 = 34; position 10 gives a DLE, as 10 % 7 is
  // 3.
  return static_cast<uint8_t>(seq * 13 + static_cast<uint32_t>(slot) * 5 + position);
}

}  // namespace

std::vector<uint8_t> make_host_data(int slot, uint32_t seq, size_t length) {
  std::vector<uint8_t> d = {'F', static_cast<uint8_t>(slot), static_cast<uint8_t>(seq >> 24),
                            static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq)};
  for (size_t i = d.size(); i < length; ++i) d.push_back(filler(slot, seq, i));
  return d;
}

std::optional<HostDataId> parse_host_data(const std::vector<uint8_t>& data) {
  // The size is tested first, so the fixed head positions can be read.
  if (data.size() < kHostDataHead || data[0] != 'F' || data[1] >= 32) return std::nullopt;
  HostDataId id;
  id.slot = data[1];
  id.seq = static_cast<uint32_t>(data[2]) << 24 | static_cast<uint32_t>(data[3]) << 16 |
           static_cast<uint32_t>(data[4]) << 8 | data[5];
  for (size_t i = kHostDataHead; i < data.size(); ++i)
    if (data[i] != filler(id.slot, id.seq, i)) return std::nullopt;
  return id;
}

HostFrames::HostFrames(size_t capacity) : capacity_(capacity) { records_.reserve(capacity); }

std::optional<uint32_t> HostFrames::write_begin(int slot) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= capacity_) return std::nullopt;
  Record r;
  r.slot = static_cast<int8_t>(slot);
  records_.push_back(r);
  ++figures_.written;
  return static_cast<uint32_t>(records_.size() - 1);
}

void HostFrames::write_end(uint32_t seq, int32_t result) {
  std::lock_guard lock(mutex_);
  // Any result but 0 is kept as 1, leaving -1 for a call that has not returned. seq must come from
  // write_begin, as the index is not checked.
  records_[seq].result = static_cast<int8_t>(result == 0 ? 0 : 1);
  if (result == 0) ++figures_.queued;
  else ++figures_.busy;
}

void HostFrames::arrived(int slot, const std::vector<uint8_t>& data, bool spoilt) {
  std::lock_guard lock(mutex_);
  const auto id = parse_host_data(data);
  // The sequence number is checked against the records before it is used as an index.
  if (!id || id->seq >= records_.size() || records_[id->seq].slot != id->slot) {
    ++figures_.malformed;
    return;
  }
  Record& r = records_[id->seq];
  // This does not count as an arrival, so a queued frame that went astray also shows up in
  // queued_not_sent.
  if (id->slot != slot) {
    ++figures_.wrong_terminal;
    return;
  }
  // Stops at the top instead of wrapping to 0, which would make the frame look unsent.
  if (r.arrivals < UINT16_MAX) ++r.arrivals;
  if (r.arrivals == 1) r.spoilt = spoilt;
}

HostFrameFigures HostFrames::finish() {
  std::lock_guard lock(mutex_);
  // Works on a copy, so a second call does not add the sums twice.
  HostFrameFigures f = figures_;
  for (const Record& r : records_) {
    if (r.arrivals > 0) {
      ++f.arrived;
      if (r.spoilt) ++f.arrived_spoilt;
      // Three arrivals count as one arrived and two duplicated.
      if (r.arrivals > 1) f.duplicated += r.arrivals - 1u;
    }
    // A call that never returned counts as neither.
    if (r.result == 0 && r.arrivals == 0) ++f.queued_not_sent;
    if (r.result == 1 && r.arrivals > 0) ++f.busy_but_sent;
  }
  return f;
}

std::string host_frames_self_check() {
  HostFrames frames(8);
  auto write = [&](int slot, int32_t result) {
    const uint32_t seq = *frames.write_begin(slot);
    frames.write_end(seq, result);
    return seq;
  };
  const uint32_t a = write(3, 0), b = write(3, 0), c = write(4, 1), d = write(5, 0), e = write(6, 0);
  frames.arrived(3, make_host_data(3, a, 20), false);
  frames.arrived(3, make_host_data(3, a, 20), false);  // twice
  (void)b;                                             // never arrives
  frames.arrived(4, make_host_data(4, c, 9), true);    // refused, yet sent
  frames.arrived(7, make_host_data(5, d, 30), false);  // at the wrong terminal
  std::vector<uint8_t> changed = make_host_data(6, e, 30);
  changed[20] ^= 0x01;
  frames.arrived(6, changed, false);                                 // changed on the way
  frames.arrived(6, make_host_data(6, 99, 30), false);               // never written
  const HostFrameFigures f = frames.finish();
  if (f.duplicated != 1) return "host frames: a frame that came twice";
  // These are b, which never came, d, which came to slot 7, and e, whose data were changed.
  if (f.queued_not_sent != 3) return "host frames: frames queued and never sent";
  if (f.busy_but_sent != 1 || f.arrived_spoilt != 1) return "host frames: a refused frame that went out";
  if (f.wrong_terminal != 1) return "host frames: a frame at another terminal";
  if (f.malformed != 2) return "host frames: a changed or unknown frame";
  if (f.written != 5 || f.queued != 4 || f.busy != 1 || f.arrived != 2) return "host frames: the totals";
  return {};
}

}  // namespace soak
