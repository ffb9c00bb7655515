// SPDX-License-Identifier: MIT
// The line codec on 298-byte frames, the largest answer a terminal may send:
// encoding, and staged reception through a one-byte read callable that serves
// a frame from memory. The callable alone, called as often as the receiver
// calls it, is the floor that the receiver's own work stands on.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/frame.h"
#include "wire/trace.h"
#include "sim/device_frame.h"

namespace {

constexpr uint16_t kTerminal = 0x0065;
constexpr size_t kData = 298;

std::vector<uint8_t> Payload(bool with_dle) {
  std::vector<uint8_t> data(kData);
  for (size_t i = 0; i < kData; ++i) {
    const auto b = static_cast<uint8_t>(i * 7 + 1);
    data[i] = with_dle ? (i % 16 == 5 ? wire::DLE : b) : (b == wire::DLE ? 0x11 : b);
  }
  return data;
}

void Encode(benchmark::State& state, bool with_dle) {
  const std::vector<uint8_t> data = Payload(with_dle);
  std::array<uint8_t, wire::kFrameBufferSize> out{};
  size_t size = 0;
  for (auto _ : state) {
    size = wire::EncodeFrame(kTerminal, 14, data, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (size == 0) state.SkipWithError("the frame did not fit");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["frame_bytes"] = static_cast<double>(size);
}

// A memory line: serves the frame's bytes one by one, as the port's buffered
// one-byte read serves a bulk read.
struct MemoryLine {
  const std::vector<uint8_t>* bytes = nullptr;
  size_t next = 0;
  bool read(uint8_t& byte) {
    if (next >= bytes->size()) return false;
    byte = (*bytes)[next++];
    return true;
  }
};

void Receive(benchmark::State& state, bool with_dle) {
  const std::vector<uint8_t> frame = sim::encode_device_frame(kTerminal, 14, Payload(with_dle));
  MemoryLine line{&frame};
  const wire::ReadByte read = [&line](uint8_t& byte, uint32_t, wire::ReceiveStage) { return line.read(byte); };
  std::array<uint8_t, wire::kFrameBufferSize> buffer{};
  bool accepted = true;
  for (auto _ : state) {
    line.next = 2;  // the receiver reads from the source address on; DLE STX are its own
    const wire::ReceiveReport r = wire::ReceiveFrame(kTerminal, 20, read, buffer);
    accepted = accepted && r.outcome == wire::ReceiveOutcome::Accepted;
    benchmark::DoNotOptimize(buffer.data());
  }
  if (!accepted) state.SkipWithError("the frame was not accepted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// A poll written and its answer received as the link thread does them, with
// the frame trace off (its variable unset) or on (a file in /tmp): off must
// cost what Receive costs.
void ReceiveTraced(benchmark::State& state, bool trace_on) {
  const std::string path = "/tmp/codec-bench-trace-" + std::to_string(::getpid());
  if (trace_on) ::setenv("CODEC_BENCH_TRACE", path.c_str(), 1);
  else ::unsetenv("CODEC_BENCH_TRACE");
  wire::FrameTrace trace("CODEC_BENCH_TRACE");
  const std::vector<uint8_t> frame = sim::encode_device_frame(kTerminal, 14, Payload(false));
  const std::vector<uint8_t> poll = sim::encode_device_frame(kTerminal, 1, {});
  MemoryLine line{&frame};
  const wire::ReadByte read = [&line](uint8_t& byte, uint32_t, wire::ReceiveStage) { return line.read(byte); };
  std::array<uint8_t, wire::kFrameBufferSize> buffer{};
  bool accepted = true;
  for (auto _ : state) {
    trace.sent(poll);
    line.next = 2;
    const wire::ReceiveReport r = wire::ReceiveFrame(kTerminal, 20, read, buffer);
    trace.received(buffer, r);
    accepted = accepted && r.outcome == wire::ReceiveOutcome::Accepted;
    benchmark::DoNotOptimize(buffer.data());
  }
  if (!accepted) state.SkipWithError("the frame was not accepted");
  ::unlink(path.c_str());
  ::unsetenv("CODEC_BENCH_TRACE");
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// The read callable alone, once per byte that the receiver asks for.
void ReadFloor(benchmark::State& state, bool with_dle) {
  const std::vector<uint8_t> frame = sim::encode_device_frame(kTerminal, 14, Payload(with_dle));
  MemoryLine line{&frame};
  const wire::ReadByte read = [&line](uint8_t& byte, uint32_t, wire::ReceiveStage) { return line.read(byte); };
  for (auto _ : state) {
    line.next = 2;
    uint8_t byte = 0;
    unsigned sum = 0;
    while (read(byte, 50, wire::ReceiveStage::Data)) sum += byte;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void Checksum(benchmark::State& state) {
  const std::vector<uint8_t> frame = sim::encode_device_frame(kTerminal, 14, Payload(false));
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::FrameChecksum(frame.data(), static_cast<int>(frame.size()) - 1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (frame.size() - 1)));
}

BENCHMARK_CAPTURE(Encode, plain, false);
BENCHMARK_CAPTURE(Encode, dle, true);
BENCHMARK_CAPTURE(Receive, plain, false);
BENCHMARK_CAPTURE(Receive, dle, true);
BENCHMARK_CAPTURE(ReadFloor, plain, false);
BENCHMARK_CAPTURE(ReadFloor, dle, true);
BENCHMARK(Checksum);
BENCHMARK_CAPTURE(ReceiveTraced, off, false);
BENCHMARK_CAPTURE(ReceiveTraced, on, true);

}  // namespace

BENCHMARK_MAIN();
