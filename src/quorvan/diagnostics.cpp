// SPDX-License-Identifier: MIT
// Exception and event records in "excecoes.txt", the exception guard and the
// warning boxes. Talks to the platform layer (events, threads, boxes, fault
// guard, local time); PutLF's stage text goes where the engine block says.
//
// Records are bounded, 200 bytes for an exception and 250 for an event; an
// over-long caller text is cut so that the record still ends with its time
// and CR LF.
#include "quorvan/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/os/errors.h"
#include "platform/os/fault_guard.h"
#include "platform/os/local_time.h"
#include "wire/log_limit.h"
#include "platform/os/message_box.h"
#include "platform/os/process.h"
#include "platform/os/thread.h"

namespace quorvan {
namespace {

constexpr const char* kLogName = "excecoes.txt";
constexpr size_t kExceptionRecordSize = 200;
constexpr size_t kEventRecordSize = 250;
constexpr uint32_t kExceptionLockWaitMs = 1000;
constexpr uint32_t kEventLockWaitMs = 15000;
constexpr size_t kMessageThreadStack = 10240;
constexpr const char* kBoxCaption = "Quorvan.dll";

std::atomic<bool> g_lock_started{false};

std::mutex g_message_thread_mutex;
std::shared_ptr<platform::Thread> g_message_thread;  // MessageThreadHandle: nothing waits on it

// A host's handler may keep its box open for as long as nobody answers it, and
// each open box holds a thread: past this many, a warning goes to standard
// error at once, on the caller's thread, instead of starting another.
constexpr int kMaxOpenBoxes = 8;
std::atomic<int> g_open_boxes{0};

bool TakeBoxSlot() {
  int open = g_open_boxes.load();
  do {
    if (open >= kMaxOpenBoxes) return false;
  } while (!g_open_boxes.compare_exchange_weak(open, open + 1));
  return true;
}

// "<text> - <time text>" plus the spare zero byte that PutLF turns into the LF
// of CR LF, within capacity. The text is cut first so that the tail survives.
void FormatRecord(char* out, size_t capacity, std::string_view text, std::string_view time_text) {
  if (capacity < 2) {
    if (capacity == 1) out[0] = '\0';
    return;
  }
  constexpr std::string_view kSeparator = " - ";
  const size_t room = capacity - 2;  // the spare byte and the terminating zero
  const size_t tail = std::min(room, kSeparator.size() + time_text.size());
  const size_t head = std::min(text.size(), room - tail);
  std::memcpy(out, text.data(), head);
  size_t n = head;
  for (size_t i = 0; i < tail; ++i, ++n)
    out[n] = i < kSeparator.size() ? kSeparator[i] : time_text[i - kSeparator.size()];
  out[n] = '\0';
  out[n + 1] = '\0';
}

void Append(const char* record) { wire::append_log(kLogName, record); }

std::string TimeText() { return platform::asctime_text(platform::local_now()); }

}  // namespace

platform::EventPtr LogLock() {
  static const platform::EventPtr lock = platform::make_event(false, true);
  return lock;
}

void EnsureLogLock() {
  LogLock();
  g_lock_started.store(true);
}

uint32_t ExceptionNumber(uint32_t code) {
  switch (code) {
    case 0xC0000005u: return 1;   // access violation
    case 0x80000002u: return 2;   // datatype misalignment
    case 0x80000004u: return 3;   // single step
    case 0xC000008Cu: return 4;   // array bounds exceeded
    case 0xC000008Du: return 5;   // float denormal operand
    case 0xC000008Eu: return 6;   // float divide by zero
    case 0xC000008Fu: return 7;   // float inexact result
    case 0xC0000090u: return 8;   // float invalid operation
    case 0xC0000091u: return 9;   // float overflow
    case 0xC0000092u: return 10;  // float stack check
    case 0xC0000093u: return 11;  // float underflow
    case 0xC0000094u: return 12;  // integer divide by zero
    case 0xC0000095u: return 13;  // integer overflow
    case 0xC0000096u: return 14;  // privileged instruction
    case 0xC0000025u: return 15;  // noncontinuable exception
    default: return code;
  }
}

namespace {
std::atomic<StageWriter> g_putlf_stage{nullptr};
}  // namespace

void SetPutLFStage(StageWriter writer) { g_putlf_stage.store(writer); }

void PutLF(char* text, size_t capacity) {
  if (const StageWriter stage = g_putlf_stage.load()) stage("em PutLF");
  if (text == nullptr || capacity == 0) return;
  const size_t length = strnlen(text, capacity);
  // Only a text with its final line feed, its spare byte and its terminating
  // zero all inside the buffer is touched; anything else stays as it came.
  if (length == 0 || length + 2 > capacity || text[length - 1] != '\n') return;
  text[length - 1] = '\r';
  text[length] = '\n';
  text[length + 1] = '\0';
}

void LogException(uint32_t code, const char* site_text) {
  const std::string time_text = TimeText();
  if (g_lock_started.load()) LogLock()->wait(kExceptionLockWaitMs);  // kept: the process ends

  if (site_text == nullptr) site_text = "";
  const unsigned long number = ExceptionNumber(code);
  // The site is cut so that the message fits its own buffer and, with its
  // time, the record's, keeping "na QUORVAN.DLL !" at its end.
  const int fixed = std::snprintf(nullptr, 0, "Excecao n\xBA%lu em \nna QUORVAN.DLL !", number);
  const size_t record_overhead = 2 + 3 + time_text.size();  // zeros, " - ", time
  const size_t record_room =
      kExceptionRecordSize > record_overhead ? kExceptionRecordSize - record_overhead : 0;
  const size_t message_room = std::min(kExceptionRecordSize - 1, record_room);
  const size_t site_room = message_room > static_cast<size_t>(fixed) ? message_room - fixed : 0;
  const int site_length = static_cast<int>(strnlen(site_text, site_room));

  char message[kExceptionRecordSize];
  std::snprintf(message, sizeof message, "Excecao n\xBA%lu em %.*s\nna QUORVAN.DLL !", number,
                site_length, site_text);

  platform::message_box(message, kBoxCaption, platform::MB_OK | platform::MB_ICONSTOP);

  char record[kExceptionRecordSize];
  FormatRecord(record, sizeof record, message, time_text);
  PutLF(record, sizeof record);
  // The file is opened only now, when the record is whole: a log that a box
  // kept open for hours could have been rotated away under it.
  Append(record);
  // No static destructor of a process that faulted half-way may run.
  platform::end_process(1);
}

namespace {
thread_local int t_in_log_event = 0;
}  // namespace

bool InLogEvent() { return t_in_log_event > 0; }

int32_t LogEvent(const char* text) {
  const std::string time_text = TimeText();
  ++t_in_log_event;

  // Before a StartCom of this process there is no lock to wait on.
  const bool started = g_lock_started.load();
  const platform::WaitResult outcome =
      started ? LogLock()->wait(kEventLockWaitMs) : platform::WaitResult::Failed;

  std::string_view prefix;
  int32_t error = 0;
  switch (outcome) {
    case platform::WaitResult::Signalled: break;
    case platform::WaitResult::Timeout: prefix = "TimeOut: "; error = platform::kErrTimedOut; break;
    case platform::WaitResult::Failed: prefix = "Espera falhou: "; error = platform::kErrBadHandle; break;
    case platform::WaitResult::Abandoned: prefix = "Espera abandonada: "; error = platform::kErrAbandoned; break;
  }

  std::string prefixed(prefix);
  prefixed += text != nullptr ? text : "";
  char record[kEventRecordSize];
  FormatRecord(record, sizeof record, prefixed, time_text);
  PutLF(record, sizeof record);
  Append(record);

  if (started) LogLock()->set();
  --t_in_log_event;
  return error;
}

int32_t ShowMessage(const char* text) {
  if (!TakeBoxSlot()) {
    // The text is still shown, only not in a box: the caller gets 0 as for a box.
    // Skipped when standard error cannot take it at once: nothing to retry,
    // the event record of the warning is written all the same.
    (void)platform::message_box_to_console_now(text, kBoxCaption);
    return 0;
  }
  std::string copy = text != nullptr ? text : "";
  int error = 0;
  auto thread = platform::Thread::start(
      [copy = std::move(copy)]() -> uint32_t {
        GuardFaults([] { return std::string("ShowMessage"); },
                [&copy] {
                  platform::message_box(copy.c_str(), kBoxCaption,
                                        platform::MB_ICONEXCLAMATION | platform::MB_OK |
                                            platform::MB_SYSTEMMODAL);
                  platform::message_beep(platform::MB_ICONEXCLAMATION);
                });
        g_open_boxes.fetch_sub(1);
        return 0;
      },
      kMessageThreadStack, platform::ThreadPriority::Normal, &error);
  if (thread == nullptr) {
    g_open_boxes.fetch_sub(1);
    return error != 0 ? error : platform::kErrAgain;
  }
  std::lock_guard<std::mutex> hold(g_message_thread_mutex);
  g_message_thread = std::move(thread);
  return 0;
}

void GuardFaults(const std::function<std::string()>& site, const std::function<void()>& body) {
  if (const auto code = platform::run_guarded(body)) LogException(*code, site().c_str());
}

}  // namespace quorvan
