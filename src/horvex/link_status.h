// SPDX-License-Identifier: MIT
// What the clock exchanges of this process have come to, for hosts and tools:
// counted as each exchange ends, read by horvex_GetLinkStatus.
#pragma once
#include <cstdint>

#include "horvex.h"

namespace horvex {

// One finished exchange with the clock at address: its command byte and result.
void RecordExchange(uint16_t address, uint8_t command, int32_t result);
int32_t GetLinkStatus(HorvexLinkStatus* out);

}  // namespace horvex
