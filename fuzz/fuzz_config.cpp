// SPDX-License-Identifier: MIT
// Feeds the configuration reader any file: the input is written as
// stalvo.cfg in a scratch directory and read back. Its verdict must be the
// one the four rules give when worked out here from the bytes alone, its
// message one of the four texts (cut, never spilled, in a small buffer), and
// the record and its accessors must show the file's bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quorvan/config.h"

namespace {

constexpr size_t kRecord = 4125;
constexpr const char* kNoFile = "Nao Existe o Arquivo de Configuracao 'STALVO.CFG'!";
constexpr const char* kShortRead = "Erro ao Ler Arquivo de Configuracao!";
constexpr const char* kNoTerminal = "Nenhum Terminal Foi Declarado!";
constexpr const char* kNoApplication = "Nenhum Aplicativo Foi Declarado Para Um Terminal!";
constexpr char kGuard = 'Z';

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

unsigned Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }

// The four rules, straight from the file's bytes; nullptr when usable.
const char* ExpectedRefusal(const uint8_t* file, size_t size) {
  if (size < kRecord) return kShortRead;
  if (file[64] == 0) return kNoTerminal;
  for (size_t slot = 0; slot < 32; ++slot) {
    const uint8_t* name = file + 2053 + slot * 64;
    size_t length = 0;
    while (length < 64 && name[length] != 0) ++length;
    if (Le16(file + slot * 2) != 0 && length >= 5) return nullptr;
  }
  return kNoApplication;
}

bool WriteConfig(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen("stalvo.cfg", "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Reads with a message buffer of exactly message_size bytes on the heap, so
// that a write past it is caught; checks the message against expected.
bool ReadWithBuffer(quorvan::NetworkConfig& config, size_t message_size, const char* expected) {
  std::unique_ptr<char[]> message(new char[message_size]);
  std::memset(message.get(), kGuard, message_size);
  const bool usable = quorvan::ReadConfig(config, message.get(), message_size);
  if (expected == nullptr) {
    // Nothing to report: the buffer holds an empty text or was left alone.
    Require(message[0] == '\0' || message[0] == kGuard, "no message for a usable file");
    return usable;
  }
  const size_t full = std::strlen(expected);
  const size_t kept = full < message_size - 1 ? full : message_size - 1;
  Require(std::memcmp(message.get(), expected, kept) == 0 && message[kept] == '\0',
          "the message is the refusal text, cut to the buffer and ended by a zero");
  return usable;
}

char g_dir[] = "/tmp/fuzz-config-XXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(g_dir) == nullptr || chdir(g_dir) != 0) {
    std::perror("fuzz_config: scratch directory");
    std::abort();
  }
  // The first rule needs no file at all: once here, since the reader waits
  // 100 ms before its second try.
  quorvan::NetworkConfig config;
  char message[128];
  Require(!quorvan::ReadConfig(config, message, sizeof message) && std::strcmp(message, kNoFile) == 0,
          "a missing file is refused as missing");
  std::atexit([] {
    unlink("stalvo.cfg");
    rmdir(g_dir);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteConfig(data, size)) std::abort();
  const char* expected = ExpectedRefusal(data, size);

  quorvan::NetworkConfig config;
  config.bytes.fill(0xEE);
  const bool usable = ReadWithBuffer(config, 128, expected);
  Require(usable == (expected == nullptr), "verdict of the four rules");

  // Whatever the verdict, the bytes that came are the file's.
  const size_t got = size < kRecord ? size : kRecord;
  Require(std::memcmp(config.bytes.data(), data, got) == 0, "the record holds the file's bytes");
  if (size >= kRecord) {
    for (int slot = 0; slot < 32; ++slot) {
      Require(config.address(slot) == Le16(data + slot * 2), "slot address");
      const char* field = reinterpret_cast<const char*>(data + 2053 + slot * 64);
      size_t length = 0;
      while (length < 63 && field[length] != '\0') ++length;
      Require(config.app_name(slot) == std::string_view(field, length), "application name, 63 at most");
    }
    Require(config.terminal_count() == static_cast<int8_t>(data[64]), "terminal count is signed");
    for (int port = 0; port < 4; ++port) {
      Require(config.port_flag(port) == (data[65 + port] != 0), "port flag");
      Require(config.uart_base(port) == Le16(data + 4109 + port * 2), "UART base");
    }
    Require(config.address(-1) == 0 && config.address(32) == 0 && config.app_name(32).empty() &&
                !config.port_flag(4) && config.uart_base(-1) == 0,
            "out-of-range indexes read nothing");
  }

  // A small buffer cuts the same message; no buffer at all still gives the verdict.
  quorvan::NetworkConfig again;
  const size_t small = 1 + (size % 60);
  Require(ReadWithBuffer(again, small, expected) == usable, "same verdict with a small buffer");
  Require(quorvan::ReadConfig(again, nullptr, 0) == usable, "same verdict without a buffer");
  return 0;
}
