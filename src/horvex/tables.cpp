// SPDX-License-Identifier: MIT
#include "horvex/tables.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "horvex/transaction.h"
#include "wire/frame_layout.h"
#include "platform/os/message_box.h"
#include "platform/os/thread.h"

namespace horvex {
namespace {

// Not a digit check: anything else gives whatever the subtraction leaves.
uint8_t DigitValue(uint8_t c) {
  const uint8_t decimal = static_cast<uint8_t>(c - 0x30);
  return decimal <= 9 ? decimal : static_cast<uint8_t>(c - 0x37);
}

std::unique_ptr<uint8_t[]> AllocateWorkingCopy(const WorkingCopyAllocator& allocate, size_t bytes) {
  if (allocate) return allocate(bytes);
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
}

void ReportNoMemory(uint16_t nrobytes) {
  char text[96];
  std::snprintf(text, sizeof text, "Sem memoria para alocacao de buffer de dados\r\nnrobytes = %u",
                unsigned{nrobytes});
  platform::message_box(text, "Erro em Transmite Tabela", platform::MB_SYSTEMMODAL | platform::MB_ICONHAND);
}

}  // namespace

size_t PackHexPairs(uint8_t* work, size_t n) {
  if (n % 2 != 0) work[n++] = '0';
  for (size_t i = 0; i < n; i += 2)
    work[i / 2] = static_cast<uint8_t>((DigitValue(work[i + 1]) << 4) | DigitValue(work[i]));
  return n / 2;
}

TableFrame BuildTableFrame(FrameBuffer frame, uint16_t address, const uint8_t* table,
                             uint16_t nrobytes, const WorkingCopyAllocator& allocate) {
  TableFrame result;
  std::unique_ptr<uint8_t[]> work = AllocateWorkingCopy(allocate, size_t{nrobytes} + 1);
  if (!work) {
    ReportNoMemory(nrobytes);
    result.code = -1;
    return result;
  }
  if (nrobytes > 0) std::memcpy(work.get(), table, nrobytes);
  size_t n = nrobytes;
  if (PacksTables(wire::FrameView(frame).command())) n = PackHexPairs(work.get(), n);

  size_t doubled = 0;
  for (size_t i = 0; i < n; ++i) doubled += work[i] == wire::DLE;
  if (kTableFrameOverhead + n + doubled > frame.size()) {
    result.code = HORVEX_TABLE_TOO_BIG;
    return result;
  }

  size_t at = 0;
  frame[at++] = wire::DLE;
  frame[at++] = wire::STX;
  frame[at++] = static_cast<uint8_t>(address >> 8);
  frame[at++] = static_cast<uint8_t>(address & 0xFF);
  frame[at++] = static_cast<uint8_t>(wire::kHostAddress >> 8);
  frame[at++] = static_cast<uint8_t>(wire::kHostAddress & 0xFF);
  frame[at++] = kTableCommand;
  const size_t length = n + kTableFieldsSize;
  frame[at++] = static_cast<uint8_t>(length >> 8);
  frame[at++] = static_cast<uint8_t>(length & 0xFF);
  // "%03d", cut to its first three digits from 1000 on.
  char size_text[8];
  std::snprintf(size_text, sizeof size_text, "%03u", static_cast<unsigned>(n % 10000));
  for (int i = 0; i < 3; ++i) frame[at++] = static_cast<uint8_t>(size_text[i]);
  frame[at++] = 0x00;
  for (size_t i = 0; i < n; ++i) {
    frame[at++] = work[i];
    if (work[i] == wire::DLE) frame[at++] = wire::DLE;
  }
  frame[at++] = 0x00;
  result.data_length = static_cast<uint16_t>(at - wire::kDataOffset);
  frame[at++] = wire::DLE;
  frame[at++] = wire::ETX;
  frame[at] = wire::FrameChecksum(frame.data(), static_cast<int>(at));
  result.size = at + 1;
  return result;
}

int32_t TransmiteTabela(uint16_t address, uint16_t nrobytes, const char* table,
                        const WorkingCopyAllocator& allocate) {
  if (table == nullptr && nrobytes > 0) return HORVEX_BAD_ARGUMENT;
  ClockBuffers& buffers = ProcessClockBuffers();
  const TableFrame built = BuildTableFrame(
      buffers.tx_frame, address, reinterpret_cast<const uint8_t*>(table), nrobytes, allocate);
  if (built.code != 0) return built.code;
  buffers.tx_data_length = built.data_length;
  platform::sleep_ms(kTablePauseMs);
  return ClockTransaction(address);
}

}  // namespace horvex
