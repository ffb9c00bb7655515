// SPDX-License-Identifier: MIT
// Serves any request with the command service, in process, with the real host
// interface on an engine of our own making (its exchange, no port and no
// threads), so that the reply lands in TXBuffer, where the exchange's link
// side reads it back. The work buffer is a heap block of exactly 1100 bytes and every text
// area handed to ReadFromTerm exactly 251, so a write past either is caught;
// the slots next to the served one carry sentinels that must survive. The
// host's clock comes from the input too, fields out of range included.
//
// Input: command, length (2 bytes), slot selector, address (2 bytes), length
// of the text posted for the slot, clock (year 2 bytes, month, day, hour,
// minute, second), then the request data.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <array>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "platform/os/local_time.h"
#include "platform/os/message_box.h"
#include "platform/os/shared_block.h"
#include "quorvan/command_service.h"
#include "quorvan/engine.h"
#include "quorvan/engine_block.h"
#include "quorvan/host_interface.h"
#include "wire/frame_layout.h"

namespace {

constexpr size_t kWork = 1100;
constexpr size_t kArea = 251;
constexpr size_t kHead = 14;
constexpr uint8_t kFill = 0xA5;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::shared_ptr<quorvan::EngineInstance> g_engine;
std::string g_shm;
char g_dir[] = "/tmp/fuzz-service-XXXXXX";

int32_t QuietBox(const char*, const char*, uint32_t) { return platform::IDOK; }

struct Frame {
  uint16_t destination = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

// The reply of the open exchange, read as the link thread reads it and then
// checked as a terminal reads the line; none when nothing was queued.
std::optional<Frame> TakeQueuedFrame() {
  std::array<uint8_t, wire::kFrameBufferSize> bytes{};
  size_t size = 0;
  quorvan::Exchange& exchange = g_engine->exchange;
  if (exchange.await_reply(std::chrono::steady_clock::now(), bytes, size) != quorvan::Exchange::Awaited::Frame)
    return std::nullopt;
  const uint8_t* f = bytes.data();
  Require(size >= wire::kShortFrameSize && size <= wire::kFrameBufferSize, "queued frame size");
  const wire::FrameView frame(std::span(f, size));
  Require(f[0] == 0x10 && f[1] == 0x02 && frame.source() == 0x0001, "DLE STX, source 00 01");
  Frame out;
  out.destination = frame.destination();
  out.command = frame.command();
  const size_t length = frame.length();
  size_t i = wire::kDataOffset;
  while (out.data.size() < length) {
    Require(i < size - 3, "data before the trailer");
    if (f[i] == 0x10) {
      Require(f[i + 1] == 0x10, "DLE doubled in the data");
      ++i;
    }
    out.data.push_back(f[i++]);
  }
  Require(i == size - 3 && f[i] == 0x10 && f[i + 1] == 0x03, "DLE ETX after the data");
  unsigned sum = 0;
  for (size_t k = 0; k + 1 < size; ++k) sum += f[k];
  Require(f[size - 1] == static_cast<uint8_t>(255 - sum % 256), "sender's checksum");
  // As the link thread does once the frame is on the line.
  quorvan::TextHandOver carried;
  exchange.reply_sent(true, out.command, carried);
  if (carried.index >= 0) quorvan::ConfirmToTermText(carried.index, carried.version);
  return out;
}

// Opens an exchange as the link thread does for a request, and takes its
// answer as the main loop does from LePorta: the reply then goes to TXBuffer.
quorvan::Reader TakeRequest(uint16_t address, bool download) {
  std::array<uint8_t, wire::kFrameBufferSize> frame{};
  const size_t size = wire::EncodeFrame(address, 14, {}, frame);
  g_engine->exchange.hand_on(download, std::span<const uint8_t>(frame.data(), size));
  quorvan::Reader reader{g_engine, {}, quorvan::Taker::Driver};
  quorvan::TakenAnswer answer;
  std::array<uint8_t, wire::kFrameBufferSize> data{};
  Require(g_engine->exchange.take_answer(0, reader.taker, answer, data, reader.ticket), "the request is taken");
  return reader;
}

std::string Sentinel(const char* what, int slot) { return std::string(what) + " of slot " + std::to_string(slot); }

// The slot's delivered text through the exported reader, into an area of
// exactly 251 bytes.
std::string FromTerm(int slot, bool* empty_untouched = nullptr) {
  std::unique_ptr<char[]> area(new char[kArea]);
  std::memset(area.get(), 'q', kArea);
  const int32_t n = quorvan::ReadFromTerm(static_cast<uint16_t>(slot), area.get());
  Require(n >= 0 && n <= 250, "ReadFromTerm length");
  if (n == 0) {
    if (empty_untouched != nullptr)
      *empty_untouched = std::all_of(area.get(), area.get() + kArea, [](char c) { return c == 'q'; });
    return {};
  }
  Require(area[static_cast<size_t>(n)] == '\0' && std::strlen(area.get()) == static_cast<size_t>(n),
          "ReadFromTerm copies the text and its zero");
  return std::string(area.get(), static_cast<size_t>(n));
}

std::string ToTermTaken(int slot) {
  char out[kArea];
  const size_t n = quorvan::TakeToTermText(slot, out);
  return std::string(out, n);
}

int SlotFrom(uint8_t selector) {
  static const int kOutside[] = {-1, 32, 33, 255, 1000, -1000, 65535, 0x7FFFFFFF};
  if (selector < 224) return selector % 32;
  return kOutside[selector % 8];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine block is machine-wide: ours alone, removed at exit.
  g_shm = "/fuzz-service-" + std::to_string(getpid());
  setenv("QUORVAN_SHM", g_shm.c_str(), 1);
  // Program requests look for files: none exist in an empty scratch directory.
  if (mkdtemp(g_dir) == nullptr || chdir(g_dir) != 0) std::abort();
  platform::set_message_box_handler(QuietBox);
  g_engine = std::make_shared<quorvan::EngineInstance>();
  std::atexit([] {
    platform::SharedBlock::unlink(g_shm);
    rmdir(g_dir);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < kHead) return 0;
  const int8_t command = static_cast<int8_t>(input[0]);
  const uint16_t length = static_cast<uint16_t>(input[1] << 8 | input[2]);
  const int index = SlotFrom(input[3]);
  const uint16_t address = static_cast<uint16_t>(input[4] << 8 | input[5]);
  const size_t posted_length = input[6] % 251;
  platform::LocalTime now;
  now.year = static_cast<int16_t>(input[7] << 8 | input[8]);
  now.month = static_cast<int8_t>(input[9]);
  now.day = static_cast<int8_t>(input[10]);
  now.hour = static_cast<int8_t>(input[11]);
  now.minute = static_cast<int8_t>(input[12]);
  now.second = static_cast<int8_t>(input[13]);
  platform::set_clock_source([now] { return now; });

  std::unique_ptr<uint8_t[]> work(new uint8_t[kWork]);
  std::memset(work.get(), kFill, kWork);
  std::memcpy(work.get(), input + kHead, std::min(size - kHead, kWork));
  const std::vector<uint8_t> request(work.get(), work.get() + kWork);

  const bool valid = index >= 0 && index < 32;
  const int before = valid ? (index + 31) % 32 : 0, after = valid ? (index + 1) % 32 : 0;
  std::string posted;
  for (size_t i = 0; i < posted_length; ++i) posted.push_back(static_cast<char>(' ' + (i * 7 + input[6]) % 95));
  if (valid) {
    for (int nb : {before, after}) {
      Require(quorvan::SendToTerm(static_cast<uint16_t>(nb), Sentinel("to", nb).c_str()) ==
                  static_cast<int32_t>(Sentinel("to", nb).size()),
              "SendToTerm stores a sentinel");
      quorvan::StoreFromTermText(nb, Sentinel("from", nb).c_str(), Sentinel("from", nb).size());
    }
    Require(quorvan::SendToTerm(static_cast<uint16_t>(index), posted.c_str()) ==
                static_cast<int32_t>(posted.size()),
            "SendToTerm stores the text");
    quorvan::StoreFromTermText(index, "old report", 10);
  }

  const quorvan::Reader reader = TakeRequest(address, command == 2 || command == 5);
  const bool served = quorvan::AtendeComando(reader, address, work.get(), command, length, index);

  char stage[200];
  std::snprintf(stage, sizeof stage, "dentro de atende comando n\xBA %d.\r\nTerm=%d i=%u Size=%d",
                static_cast<int>(command), static_cast<int>(address), static_cast<unsigned>(index),
                static_cast<int>(length));
  Require(quorvan::Block().LacoThreadStage.get() == stage, "stage text of the request");

  const std::optional<Frame> reply = TakeQueuedFrame();
  const bool queued = reply.has_value();
  const size_t data_length = std::min<size_t>(length, kWork);
  size_t reply_area = 0;  // bytes at the start of the work buffer the reply may use
  switch (command) {
    case 2:
    case 5: {
      Require(served && queued, "a program request is served");
      const Frame& f = *reply;
      Require(f.destination == address && f.command == 3 && f.data.empty(),
              "without a program file only the end frame goes");
      break;
    }
    case 14: {
      Require(served && queued, "14 is served");
      const Frame& f = *reply;
      Require(f.destination == address && f.command == 14 && f.data.empty(), "14 answers 14, no data");
      break;
    }
    case 27:
    case 28: {
      Require(served && queued, "time and date are served");
      const Frame& f = *reply;
      char text[128];
      if (command == 27) std::snprintf(text, sizeof text, "%2d:%02d:%02d", now.hour, now.minute, now.second);
      else std::snprintf(text, sizeof text, "%.4d%.2d%.2d", now.year, now.month, now.day);
      Require(f.destination == address && f.command == static_cast<uint8_t>(command) &&
                  f.data.size() == 8 && std::memcmp(f.data.data(), text, 8) == 0,
              "time and date: the first 8 characters of their format");
      reply_area = 8;
      break;
    }
    case 31: {
      Require(served == valid && queued == valid, "31 is served for a terminal with a slot");
      if (!valid) break;
      const Frame& f = *reply;
      char head[8];
      std::snprintf(head, sizeof head, "%03zu", posted.size());
      std::vector<uint8_t> expected(head, head + 3);
      expected.push_back(0);
      expected.insert(expected.end(), posted.begin(), posted.end());
      expected.push_back(0);
      Require(f.destination == address && f.command == 31 && f.data == expected,
              "31 hands over the posted text");
      Require(ToTermTaken(index).empty(), "the slot is emptied");
      reply_area = expected.size();
      break;
    }
    case 34: {
      Require(served == valid && queued == valid, "34 is served for a terminal with a slot");
      if (!valid) break;
      const Frame& f = *reply;
      std::vector<uint8_t> echo(5, 0);
      std::copy_n(request.begin(), std::min<size_t>(data_length, 5), echo.begin());
      Require(f.destination == address && f.command == 34 && f.data == echo,
              "34 echoes the first five bytes, zeros behind a shorter request");
      std::string text;
      for (size_t i = 19; i < data_length && request[i] != 0 && text.size() < 250; ++i)
        text.push_back(static_cast<char>(request[i]));
      bool untouched = false;
      Require(FromTerm(index, &untouched) == text, "the report's text, from byte 19, 250 at most");
      if (text.empty()) Require(untouched, "an empty slot leaves the reader's area alone");
      reply_area = 5;
      break;
    }
    default:
      Require(!served && !queued, "other requests are refused and nothing is queued");
      break;
  }
  Require(std::equal(request.begin() + static_cast<long>(reply_area), request.end(),
                     work.get() + reply_area),
          "the work buffer changes only where the reply lies");
  if (valid) {
    for (int nb : {before, after}) {
      Require(ToTermTaken(nb) == Sentinel("to", nb), "the neighbour's pending text is kept");
      Require(FromTerm(nb) == Sentinel("from", nb), "the neighbour's delivered text is kept");
    }
    if (command != 31) Require(ToTermTaken(index) == posted, "the slot's text stays pending");
    if (command != 34) Require(FromTerm(index) == "old report", "the slot's delivered text stays");
  }
  return 0;
}
