// SPDX-License-Identifier: MIT
// The configuration reader: the file is prepared elsewhere and only ever read
// here, so it is opened for reading only. The original driver opened it for
// writing as well and took a read-only file for a missing one, a message that
// sent technicians looking for a file that was there; a read-only file is
// read. Anything by that name that is not a regular file counts as absent:
// a FIFO would hold the start for ever, a device would hand over whatever it
// produces.
#include "quorvan/config.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/os/regular_file.h"
#include "platform/os/thread.h"

namespace quorvan {
namespace {

constexpr const char* kConfigName = "stalvo.cfg";
constexpr uint32_t kReopenDelayMs = 100;

constexpr const char* kNoFile = "Nao Existe o Arquivo de Configuracao 'STALVO.CFG'!";
constexpr const char* kShortRead = "Erro ao Ler Arquivo de Configuracao!";
constexpr const char* kNoTerminal = "Nenhum Terminal Foi Declarado!";
constexpr const char* kNoApplication = "Nenhum Aplicativo Foi Declarado Para Um Terminal!";

bool Refuse(const char* reason, char* message, size_t message_size) {
  if (message != nullptr && message_size > 0) std::snprintf(message, message_size, "%s", reason);
  return false;
}

}  // namespace

bool ReadConfig(NetworkConfig& config, char* message, size_t message_size) {
  using platform::FileAccess;
  using platform::RegularFile;
  std::optional<RegularFile> file = RegularFile::open(kConfigName, FileAccess::ReadOnly);
  if (!file) {
    platform::sleep_ms(kReopenDelayMs);
    file = RegularFile::open(kConfigName, FileAccess::ReadOnly);
  }
  if (!file) return Refuse(kNoFile, message, message_size);

  // The read goes on through short reads, so "fewer" means the file ends early.
  const size_t got = file->read(config.bytes);
  file.reset();
  if (got < kConfigSize) return Refuse(kShortRead, message, message_size);

  if (config.terminal_count() == 0) return Refuse(kNoTerminal, message, message_size);

  for (int slot = 0; slot < kSlots; ++slot) {
    if (config.address(slot) != 0 && config.app_name(slot).size() >= kMinAppNameLength) {
      if (message != nullptr && message_size > 0) message[0] = '\0';
      return true;
    }
  }
  return Refuse(kNoApplication, message, message_size);
}

}  // namespace quorvan
