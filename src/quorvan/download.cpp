// SPDX-License-Identifier: MIT
// Program download, run on the main loop's thread while the link thread stays
// in its transmit steps for the requesting terminal. Every frame goes through
// EscrevePorta; the file is open only for the transfer.
#include "quorvan/download.h"
#include "quorvan/status.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quorvan/config.h"
#include "quorvan/diagnostics.h"
#include "quorvan/engine.h"
#include "quorvan/host_interface.h"
#include "platform/os/regular_file.h"
#include "platform/os/thread.h"
#include "wire/commands.h"

namespace quorvan {

namespace {

constexpr char kSignature[] = "QELDROX";
constexpr size_t kSignatureSize = 7;
constexpr char kNoApplication[] = ".QEO";
constexpr char kSecondKindExtension[] = "QE1";

// Names are at most 63 characters in the configuration, 67 once derived; the
// warnings around them fit well within this, so no memory is asked for while
// a download runs.
constexpr size_t kNameSize = 128;
constexpr size_t kWarningSize = 256;
// 500 ms each: a terminal may stop reading for several seconds on a
// pseudo-terminal line before its transfer is given up.
constexpr int kTransferTries = 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsSignature(const uint8_t* bytes) {
  for (size_t i = 0; i < kSignatureSize; ++i)
    if (AsciiUpper(static_cast<char>(bytes[i])) != kSignature[i]) return false;
  return true;
}

// Read and write access first, then reading alone, so that a read-only
// program file still downloads. Only a
// regular file is a program: a directory would download as nothing, a FIFO
// would hold the service thread in its first read, a device would send
// blocks for ever.
File OpenProgram(const char* name) {
  using platform::FileAccess;
  using platform::RegularFile;
  std::optional<RegularFile> file = RegularFile::open(name, FileAccess::ReadWrite);
  if (!file) file = RegularFile::open(name, FileAccess::ReadOnly);
  if (!file) return nullptr;
  return File(file->release_as_stream());
}

long FileLength(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  return std::ftell(f);
}

void SendEndFrame(const Reader& reader, uint16_t address) {
  EscrevePorta(reader, address, nullptr, wire::command::kEnd, 0);
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<WarningClock> g_warning_clock{nullptr};

// A terminal whose program is missing asks for it again at every poll, and
// its warning would follow each time. The last warning for each slot's two
// files (and for terminals without a slot) is kept with when it was shown;
// the same text again within kWarningRepeatMs is not shown. Fixed places, so
// that nothing is allocated while a download runs.
class WarningRepeats {
 public:
  bool due(int index, int kind, const char* text) {
    const WarningClock clock = g_warning_clock.load();
    const int64_t now = clock != nullptr ? clock() : SteadyMs();
    const size_t slot = index >= 0 && index < kSlots ? static_cast<size_t>(index) : kSlots;
    const size_t at = slot * 2 + (kind == 0 ? 0 : 1);
    std::lock_guard lock(mutex_);
    Last& last = last_[at];
    if (last.shown && std::strcmp(last.text, text) == 0 && now - last.when < kWarningRepeatMs) return false;
    std::snprintf(last.text, sizeof last.text, "%s", text);
    last.when = now;
    last.shown = true;
    return true;
  }

 private:
  struct Last {
    bool shown = false;
    int64_t when = 0;
    char text[kWarningSize] = {};
  };
  std::mutex mutex_;
  std::array<Last, (kSlots + 1) * 2> last_{};
};

WarningRepeats& Repeats() {
  static WarningRepeats repeats;
  return repeats;
}

// The end frame at once, so that the terminal is not left waiting, then the
// warning unless the same one was shown for this slot's file within the minute.
void Refuse(const Reader& reader, uint16_t address, int index, int kind, const char* warning) {
  SendEndFrame(reader, address);
  if (Repeats().due(index, kind, warning)) ShowMessage(warning);
}

// Queues one frame of a running transfer, trying the same frame again while
// TXBuffer stays busy: a block is never skipped. Gives up when the transfer
// cannot go on: the link thread left it (line gone, its wait ran out), the
// engine is stopping, or the buffer stayed busy for kTransferTries waits.
bool QueueInTransfer(const Reader& reader, uint16_t address, const uint8_t* data, uint8_t command, int16_t length) {
  QueueOptions options;
  options.reply_only = true;
  for (int tries = 0; tries < kTransferTries; ++tries) {
    switch (QueueFrame(reader, address, data, command, length, options)) {
      case QueueResult::Queued:
        return true;
      case QueueResult::Busy:
        if (WaitForEngineStop(reader, 0)) return false;
        continue;
      case QueueResult::Refused:
      case QueueResult::Closed:
        return false;
    }
  }
  return false;
}

}  // namespace

void SetWarningClock(WarningClock clock) { g_warning_clock.store(clock); }

size_t TrocaExtensao(char* out, size_t out_size, const char* name, const char* extension) {
  if (out_size == 0) return 0;
  std::string_view in(name);
  std::string_view ext(extension);
  std::string_view kept = in;
  bool add_dot = false;
  if (!ext.empty()) {
    // Only a dot in the file's own name counts: "v1.2/PROG" has no extension.
    size_t base = in.find_last_of("/\\");
    base = base == std::string_view::npos ? 0 : base + 1;
    size_t dot = in.rfind('.');
    if (dot != std::string_view::npos && dot >= base) {
      kept = in.substr(0, dot + 1);
    } else {
      add_dot = true;
    }
  }
  size_t n = 0;
  auto put = [&](std::string_view piece) {
    size_t take = std::min(piece.size(), out_size - 1 - n);
    std::memcpy(out + n, piece.data(), take);
    n += take;
  };
  put(kept);
  if (!ext.empty()) {
    if (add_dot) put(".");
    put(ext);
  }
  out[n] = 0;
  return n;
}

std::string TrocaExtensao(const std::string& name, const std::string& extension) {
  std::string out(name.size() + extension.size() + 2, '\0');
  out.resize(TrocaExtensao(out.data(), out.size(), name.c_str(), extension.c_str()));
  return out;
}

void EnviaAplicativo(const Reader& reader, uint16_t address, uint8_t* block_area, int index, int kind) {
  char warning[kWarningSize] = {};
  char name[kNameSize] = {};

  if (index >= 0 && index < kSlots) {
    const auto config = CurrentConfig();
    std::string_view declared = config->app_name(index);
    char stored[kNameSize] = {};
    std::memcpy(stored, declared.data(), std::min(declared.size(), sizeof stored - 1));
    if (kind == 0)
      std::memcpy(name, stored, sizeof stored);
    else
      TrocaExtensao(name, sizeof name, stored, kSecondKindExtension);
  } else {
    // A terminal without a slot declares nothing; the end frame still frees
    // the link thread at once instead of after its 5-second wait.
    std::memcpy(name, kNoApplication, sizeof kNoApplication);
  }

  // A name that leaves the working folder is not looked for at all: to the
  // terminal and the user it is a program that is not there.
  File file = ProgramNameStaysInFolder(name) ? OpenProgram(name) : nullptr;
  if (!file) {
    if (std::strcmp(name, kNoApplication) == 0)
      std::snprintf(warning, sizeof warning, "Nenhum aplicativo declarado para o terminal %d",
                    static_cast<int>(address));
    else
      std::snprintf(warning, sizeof warning, "O aplicativo %s declarado para o terminal %d nao existe.",
                    name, static_cast<int>(address));
    Refuse(reader, address, index, kind, warning);
    return;
  }

  const long length = FileLength(file.get());
  if (length <= 0) {
    std::snprintf(warning, sizeof warning, "O arquivo %s nao e valido.", name);
    Refuse(reader, address, index, kind, warning);
    return;
  }

  uint32_t load_address = kUnsignedLoadAddress;
  long payload = length;
  uint8_t head[kSignatureSize] = {};
  std::rewind(file.get());
  if (std::fread(head, 1, kSignatureSize, file.get()) == kSignatureSize && IsSignature(head)) {
    load_address = kSignedLoadAddress;
    payload -= static_cast<long>(kSignatureSize);
  } else {
    std::rewind(file.get());
  }
  // Each block carries a 16-bit load address: a program that does not end
  // below 0x10000 would wrap over the terminal's low memory, and would hold
  // the network for as long as the file lasts. It is refused whole.
  if (static_cast<unsigned long long>(payload) > kLoadAddressLimit - load_address) {
    std::snprintf(warning, sizeof warning, "O arquivo %s nao e valido.", name);
    Refuse(reader, address, index, kind, warning);
    return;
  }
  const unsigned total = static_cast<unsigned>((payload + kBlockFileBytes - 1) / kBlockFileBytes);
  unsigned sent = 0;
  status::DownloadProgress(address, sent, total, false);
  auto abandon = [&] {
    // No end frame: the terminal must not take what it has for a whole
    // program. Its next request starts the transfer again from the top.
    std::snprintf(warning, sizeof warning, "Envio de %s ao terminal %d interrompido apos %u de %u blocos",
                  name, static_cast<int>(address), sent, total);
    LogEvent(warning);
  };

  for (;;) {
    // Cleared for every block, so a short last block carries zeros behind the
    // file's end rather than the tail of the block before it.
    std::memset(block_area, 0, kBlockAreaSize);
    size_t got = std::fread(block_area + 2, 1, kBlockFileBytes, file.get());
    if (got == 0) break;
    block_area[0] = static_cast<uint8_t>((load_address >> 8) & 0xFF);
    block_area[1] = static_cast<uint8_t>(load_address & 0xFF);
    if (!QueueInTransfer(reader, address, block_area, wire::command::kBlock, static_cast<int16_t>(kBlockAreaSize))) {
      abandon();
      return;
    }
    ++sent;
    status::DownloadProgress(address, sent, total, false);
    load_address += static_cast<uint32_t>(got);
    if (WaitForEngineStop(reader, kBlockPauseMs)) {
      abandon();
      return;
    }
  }

  if (!QueueInTransfer(reader, address, nullptr, wire::command::kEnd, 0)) {
    abandon();
    return;
  }
  status::DownloadProgress(address, sent, total, true);
  WaitForEngineStop(reader, kBlockPauseMs);
}

}  // namespace quorvan
