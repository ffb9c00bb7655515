// SPDX-License-Identifier: MIT
// Stand-ins for the units around the command service, linked in their place so
// that AtendeComando and EnviaAplicativo run alone: every frame handed to
// EscrevePorta and every warning is recorded with its time, the text slots are
// plain tables, and the configuration is whatever the test sets.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvan/config.h"

namespace servicetest {

struct QueuedFrame {
  int32_t address;
  uint8_t command;
  std::vector<uint8_t> data;
  std::chrono::steady_clock::time_point when;
};

void reset_recording_host();
std::vector<QueuedFrame> queued_frames();
std::vector<std::string> warnings();
void set_config(const quorvan::NetworkConfig& config);
void set_to_term_text(int index, const std::string& text);
std::string to_term_text(int index);
std::string from_term_text(int index);
std::string laco_stage();
// The next `times` queue attempts answer "busy" (TXBuffer taken for 500 ms).
void answer_busy(int times);
int busy_given();
// The transfer's exchange closes after this many more frames.
void end_transfer_after(int frames);
// Texts handed to the event logger.
std::vector<std::string> events();

}  // namespace servicetest
