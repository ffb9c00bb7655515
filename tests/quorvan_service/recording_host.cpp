// SPDX-License-Identifier: MIT
#include "tests/quorvan_service/recording_host.h"

#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include "quorvan/diagnostics.h"
#include "quorvan/engine.h"
#include "quorvan/engine_block.h"
#include "quorvan/host_interface.h"

namespace servicetest {
namespace {

struct Recorder {
  std::mutex lock;
  std::vector<QueuedFrame> frames;
  std::vector<std::string> warnings;
  quorvan::NetworkConfig config;
  std::array<std::string, quorvan::kSlots> to_term, from_term;
  // Goes up each time a test sets the text. reset_recording_host does not set it back, so a late
  // confirmation of an older text cannot match a text set after the reset.
  std::array<uint32_t, quorvan::kSlots> to_term_version{};
  std::vector<std::string> events;
  int busy_answers = 0;
  int busy_given = 0;
  int transfer_frames_left = -1;  // -1: no limit
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

}  // namespace

void reset_recording_host() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> g(r.lock);
  r.frames.clear();
  r.warnings.clear();
  r.config = {};
  r.to_term = {};
  r.from_term = {};
  r.events.clear();
  r.busy_answers = 0;
  r.busy_given = 0;
  r.transfer_frames_left = -1;
}

void answer_busy(int times) {
  std::lock_guard<std::mutex> g(recorder().lock);
  recorder().busy_answers = times;
}

int busy_given() {
  std::lock_guard<std::mutex> g(recorder().lock);
  return recorder().busy_given;
}

void end_transfer_after(int frames) {
  std::lock_guard<std::mutex> g(recorder().lock);
  recorder().transfer_frames_left = frames;
}

std::vector<std::string> events() {
  std::lock_guard<std::mutex> g(recorder().lock);
  return recorder().events;
}

std::vector<QueuedFrame> queued_frames() {
  std::lock_guard<std::mutex> g(recorder().lock);
  return recorder().frames;
}

std::vector<std::string> warnings() {
  std::lock_guard<std::mutex> g(recorder().lock);
  return recorder().warnings;
}

void set_config(const quorvan::NetworkConfig& config) {
  std::lock_guard<std::mutex> g(recorder().lock);
  recorder().config = config;
}

void set_to_term_text(int index, const std::string& text) {
  std::lock_guard<std::mutex> g(recorder().lock);
  recorder().to_term.at(index) = text;
  ++recorder().to_term_version.at(index);
}

std::string to_term_text(int index) {
  std::lock_guard<std::mutex> g(recorder().lock);
  return recorder().to_term.at(index);
}

std::string from_term_text(int index) {
  std::lock_guard<std::mutex> g(recorder().lock);
  return recorder().from_term.at(index);
}

std::string laco_stage() { return quorvan::Block().LacoThreadStage.get(); }

}  // namespace servicetest

namespace quorvan {

int32_t EscrevePorta(const Reader&, int32_t address, const uint8_t* data, uint8_t command, int16_t length) {
  servicetest::QueuedFrame f{address, command, {}, std::chrono::steady_clock::now()};
  if (length > 0) f.data.assign(data, data + length);
  std::lock_guard<std::mutex> g(servicetest::recorder().lock);
  servicetest::recorder().frames.push_back(std::move(f));
  return 0;
}

QueueResult QueueFrame(const Reader& reader, int32_t address, const uint8_t* data, uint8_t command, int16_t length,
                       const QueueOptions& options) {
  {
    std::lock_guard<std::mutex> g(servicetest::recorder().lock);
    servicetest::Recorder& r = servicetest::recorder();
    if (r.busy_answers > 0) {
      --r.busy_answers;
      ++r.busy_given;
      return QueueResult::Busy;
    }
    if (options.reply_only && r.transfer_frames_left == 0) return QueueResult::Closed;
    if (options.reply_only && r.transfer_frames_left > 0) --r.transfer_frames_left;
  }
  EscrevePorta(reader, address, data, command, length);
  // Recorded frames count as on the line at once.
  if (options.text.index >= 0) ConfirmToTermText(options.text.index, options.text.version);
  return QueueResult::Queued;
}

bool WaitForEngineStop(const Reader&, uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return false;
}

int32_t LogEvent(const char* text) {
  std::lock_guard<std::mutex> g(servicetest::recorder().lock);
  servicetest::recorder().events.emplace_back(text);
  return 0;
}

// Copies the text without removing it; ConfirmToTermText clears it later if the version still
// matches. out needs room for kMaxTextLength + 1 bytes.
size_t PeekToTermText(int index, char* out, uint32_t* version) {
  std::lock_guard<std::mutex> g(servicetest::recorder().lock);
  std::string& slot = servicetest::recorder().to_term.at(index);
  size_t n = std::min<size_t>(slot.size(), kMaxTextLength);
  std::memcpy(out, slot.data(), n);
  out[n] = 0;
  if (version != nullptr) *version = servicetest::recorder().to_term_version.at(index);
  return n;
}

void ConfirmToTermText(int index, uint32_t version) {
  std::lock_guard<std::mutex> g(servicetest::recorder().lock);
  // A text set between peek and confirm survives: peeked at version 4, set again as version 5, a
  // confirmation of 4 clears nothing.
  if (servicetest::recorder().to_term_version.at(index) == version) servicetest::recorder().to_term.at(index).clear();
}

size_t TakeToTermText(int index, char* out) {
  std::lock_guard<std::mutex> g(servicetest::recorder().lock);
  std::string& slot = servicetest::recorder().to_term.at(index);
  size_t n = std::min<size_t>(slot.size(), kMaxTextLength);
  std::memcpy(out, slot.data(), n);
  out[n] = 0;
  // Clears the whole slot, including what was cut off beyond kMaxTextLength.
  slot.clear();
  return n;
}

void StoreFromTermText(int index, const char* text, size_t length) {
  std::lock_guard<std::mutex> g(servicetest::recorder().lock);
  servicetest::recorder().from_term.at(index).assign(text, std::min<size_t>(length, kMaxTextLength));
}

int32_t ShowMessage(const char* text) {
  std::lock_guard<std::mutex> g(servicetest::recorder().lock);
  servicetest::recorder().warnings.emplace_back(text);
  return 0;
}

std::shared_ptr<const NetworkConfig> CurrentConfig() {
  return std::make_shared<const NetworkConfig>(servicetest::recorder().config);
}

void StageText::set(const char* text) {
  while (lock_.test_and_set(std::memory_order_acquire)) {
  }
  // Null counts as empty text, and the cut at kStageTextSize - 1 leaves room for the closing zero.
  const size_t n = text ? strnlen(text, kStageTextSize - 1) : 0;
  std::memcpy(text_, text ? text : "", n);
  text_[n] = '\0';
  lock_.clear(std::memory_order_release);
}

std::string StageText::get() const {
  // Waits for a writer to finish, so the copy is not a mix of two texts.
  while (lock_.test_and_set(std::memory_order_acquire)) {
  }
  std::string copy(text_);
  lock_.clear(std::memory_order_release);
  return copy;
}

EngineBlock& Block() {
  static EngineBlock block{};
  return block;
}

}  // namespace quorvan
