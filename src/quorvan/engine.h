// The per-process engine: the state each process that starts the engine keeps,
// and the control functions around it (start, stop, suspend, the watchdog).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "config.h"
#include "platform/event.h"
#include "platform/serial_port.h"
#include "platform/thread.h"
#include "poll_schedule.h"

namespace quorvan {

// The configuration read by the last StartCom of this process.
const NetworkConfig& CurrentConfig();

int32_t StartCom();
int32_t AbrePorta(const char* port_name, uint16_t count, const uint16_t* poll_list);
int32_t EndCom();
int32_t Suspende();
int32_t Ativa();
int32_t NTerm();
int32_t CommError();
int32_t PrioridadeBaixa(int32_t position);

}  // namespace quorvan
