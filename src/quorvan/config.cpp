// The configuration reader: the file is prepared elsewhere and only ever read
// here, but it is opened for writing as well, so that a file the host cannot
// write counts as absent, as the installed base expects. Anything by that name
// that is not a regular file counts as absent too: a FIFO would hold the start
// for ever, a device would hand over whatever it produces.
#include "config.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/os/regular_file.h"
#include "platform/os/thread.h"

namespace quorvan {
namespace {

constexpr const char* kConfigName = "stalvo.cfg";
constexpr uint32_t kReopenDelayMs = 100;
constexpr int kPorts = 4;
constexpr size_t kMinAppNameLength = 5;  // ".QEO" alone is not a declaration

constexpr const char* kNoFile = "Nao Existe o Arquivo de Configuracao 'STALVO.CFG'!";
constexpr const char* kShortRead = "Erro ao Ler Arquivo de Configuracao!";
constexpr const char* kNoTerminal = "Nenhum Terminal Foi Declarado!";
constexpr const char* kNoApplication = "Nenhum Aplicativo Foi Declarado Para Um Terminal!";

bool Refuse(const char* reason, char* message, size_t message_size) {
  if (message != nullptr && message_size > 0) std::snprintf(message, message_size, "%s", reason);
  return false;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

uint16_t NetworkConfig::address(int slot) const {
  if (slot < 0 || slot >= kSlots) return 0;
  return Le16(&bytes[static_cast<size_t>(slot) * 2]);
}

int8_t NetworkConfig::terminal_count() const { return static_cast<int8_t>(bytes[kCountOffset]); }

bool NetworkConfig::port_flag(int port) const {
  if (port < 0 || port >= kPorts) return false;
  return bytes[kPortFlagsOffset + static_cast<size_t>(port)] != 0;
}

uint16_t NetworkConfig::uart_base(int port) const {
  if (port < 0 || port >= kPorts) return 0;
  return Le16(&bytes[kUartBaseOffset + static_cast<size_t>(port) * 2]);
}

std::string_view NetworkConfig::app_name(int slot) const {
  if (slot < 0 || slot >= kSlots) return {};
  const char* field =
      reinterpret_cast<const char*>(&bytes[kAppNameOffset + static_cast<size_t>(slot) * kAppNameSize]);
  // A field without its zero byte is read as if the zero stood in its last byte.
  return std::string_view(field, strnlen(field, kAppNameSize - 1));
}

bool ReadConfig(NetworkConfig& config, char* message, size_t message_size) {
  using platform::FileAccess;
  using platform::RegularFile;
  std::optional<RegularFile> file = RegularFile::open(kConfigName, FileAccess::ReadWrite);
  if (!file) {
    platform::sleep_ms(kReopenDelayMs);
    file = RegularFile::open(kConfigName, FileAccess::ReadWrite);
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
