// SPDX-License-Identifier: MIT
// The exported entry points of libquorvan: thin wrappers over the internal
// functions, which the driver's own code calls instead (libhorvex exports an
// AbrePorta of its own, and a host may load both libraries globally).
//
// Each export exists twice: under its plain name, for hosts that use this
// library alone and for the Windows DLL's plain exports, and as quorvan_<name>,
// which a host that also links libhorvex can always reach. Both names run the
// same shielded body. A new export is one line in the list below (and one in
// quorvan.def); an export that has no plain name uses QUORVAN_PREFIXED_ONLY.
#include <new>
#include <type_traits>

#include "quorvan/engine.h"
#include "quorvan/engine_block.h"
#include "quorvan/engine_process.h"
#include "quorvan/host_interface.h"
#include "platform/os/errors.h"
#include "platform/os/message_box.h"
#include "platform/os/message_queue.h"
#include "quorvan/status.h"
#include "quorvan.h"
#include "wire/exports.h"

// The header promises hosts the bound that the line thread applies.
static_assert(quorvan::kMaxDeliveredData == QUORVAN_MAX_FRAME_DATA);

namespace {

// No C++ exception may cross an export. The exports that the driver guards
// (StartCom, EndCom, ...) already turn an exception inside their bodies into an
// exception record and the end of the process; StopExceptions catches what the
// C++ runtime throws around those bodies (building a site text, a failed
// allocation), and everything the unguarded exports (AbrePorta, LePorta,
// EscrevePorta, PrioridadeBaixa) may throw, and answers with the export's own
// result for "not done". Processor faults are not its business: the unguarded
// exports keep the behaviour of a plain C function there.
using wire::StopExceptions;

constexpr int32_t kNoMemory = platform::kErrNoMemory;

// Each host thread's ticket: the exchange whose answer its last LePorta took,
// so that its next EscrevePorta is that answer's reply. Plain data: a
// thread_local with a destructor would keep the DLL loaded for as long as
// the host thread lives, past EndCom and FreeLibrary.
thread_local quorvan::ReplyTicket t_host_ticket;
static_assert(std::is_trivially_destructible_v<quorvan::ReplyTicket>);

}  // namespace

// The bodies, once each. Results for "not done" are the ones the header
// documents for an exception: a system error code (ENOMEM) where the export
// returns system error codes, else its own "nothing happened" value.
namespace exported {

// In a child forked after StartCom every export returns at once with its
// "nothing done" result, as in a process where another one runs the engine:
// the engine state it inherited is the parent's (engine_process.h).
#define QUORVAN_NOT_IN_CHILD(result) \
  if (quorvan::InForkedChild()) return result

int32_t StartCom() {
  QUORVAN_NOT_IN_CHILD(0);
  quorvan::ClaimEngineProcess();
  return StopExceptions(kNoMemory, [] { return quorvan::StartCom(); });
}
int32_t AbrePorta(const char* port_name, uint16_t count, const uint16_t* poll_list) {
  QUORVAN_NOT_IN_CHILD(0);
  quorvan::ClaimEngineProcess();
  return StopExceptions(kNoMemory, [&] { return quorvan::AbrePorta(port_name, count, poll_list); });
}
int32_t EndCom() {
  QUORVAN_NOT_IN_CHILD(1);
  return StopExceptions(kNoMemory, [] { return quorvan::EndCom(); });
}
int32_t Suspende() {
  QUORVAN_NOT_IN_CHILD(1);
  return StopExceptions(kNoMemory, [] { return quorvan::Suspende(); });
}
int32_t Ativa() {
  QUORVAN_NOT_IN_CHILD(1);
  return StopExceptions(kNoMemory, [] { return quorvan::Ativa(); });
}
int32_t NTerm() {
  QUORVAN_NOT_IN_CHILD(0);
  return StopExceptions(0, [] { return quorvan::NTerm(); });
}
int32_t CommError() {
  QUORVAN_NOT_IN_CHILD(0);
  return StopExceptions(0, [] { return quorvan::CommError(); });
}
int32_t PrioridadeBaixa(int32_t position) {
  QUORVAN_NOT_IN_CHILD(1);
  return StopExceptions(1, [&] { return quorvan::PrioridadeBaixa(position); });
}
int32_t LePorta(uint16_t* address, uint8_t* data, uint8_t* command, uint16_t* length, uint32_t wait_ms) {
  QUORVAN_NOT_IN_CHILD(1);
  return StopExceptions(1, [&] {
    quorvan::Reader reader = quorvan::HostReader(t_host_ticket);
    const int32_t rc = quorvan::LePorta(reader, address, data, command, length, wait_ms);
    t_host_ticket = reader.ticket;
    return rc;
  });
}
int32_t EscrevePorta(int32_t address, const uint8_t* data, uint8_t command, int16_t length) {
  QUORVAN_NOT_IN_CHILD(1);
  return StopExceptions(1, [&] {
    return quorvan::EscrevePorta(quorvan::HostReader(t_host_ticket), address, data, command, length);
  });
}
int32_t SendToTerm(uint16_t index, const char* text) {
  QUORVAN_NOT_IN_CHILD(-1);
  return StopExceptions(-1, [&] { return quorvan::SendToTerm(index, text); });
}
int32_t ReadFromTerm(uint16_t index, char* text) {
  QUORVAN_NOT_IN_CHILD(0);
  return StopExceptions(0, [&] { return quorvan::ReadFromTerm(index, text); });
}
int32_t ReadFromTermNew(uint16_t index, char* text, uint32_t* sequence) {
  if (quorvan::InForkedChild()) {
    if (sequence != nullptr) *sequence = 0;
    return 0;
  }
  return StopExceptions(0, [&] { return quorvan::ReadFromTermNew(index, text, sequence); });
}
int32_t GetTerminalStatus(uint16_t index, QuorvanTerminalStatus* status) {
  QUORVAN_NOT_IN_CHILD(1);
  return StopExceptions(1, [&] { return quorvan::status::GetTerminalStatus(index, status); });
}
// In a forked child the engine it inherited is the parent's: the block's
// owner record names the parent.
int32_t GetEngineOwner(uint32_t* process_id) {
  return StopExceptions(0, [&] { return quorvan::GetEngineOwner(process_id, quorvan::InForkedChild()); });
}
// The child's copy of the calling thread's queue holds the parent's watchdog
// timer: a tick there would restart the parent's engine from the child.
int32_t PumpMessages(uint32_t wait_ms) {
  QUORVAN_NOT_IN_CHILD(0);
  return StopExceptions(0, [&] { return platform::MessageQueue::current()->pump(wait_ms); });
}
void SetMessageBoxHandler(int32_t(QUORVAN_CALL* handler)(const char*, const char*, uint32_t)) {
  StopExceptions([&] { platform::set_message_box_handler(handler); });
}
const char* Version() { return QUORVAN_VERSION_STRING; }

}  // namespace exported

// QUORVAN_BOTH_NAMES(result, name, (parameters), (arguments)) defines name and
// quorvan_name; QUORVAN_PREFIXED_ONLY defines quorvan_name alone.
#define QUORVAN_PREFIXED_ONLY(Result, name, params, args) \
  WIRE_EXPORT_PREFIXED(QUORVAN_API, QUORVAN_CALL, quorvan_, Result, name, params, args)
#define QUORVAN_BOTH_NAMES(Result, name, params, args) \
  WIRE_EXPORT_BOTH(QUORVAN_API, QUORVAN_CALL, quorvan_, Result, name, params, args)

using BoxHandler = int32_t(QUORVAN_CALL*)(const char* text, const char* caption, uint32_t style);

extern "C" {

QUORVAN_BOTH_NAMES(int32_t, StartCom, (void), ())
QUORVAN_BOTH_NAMES(int32_t, AbrePorta, (const char* port_name, uint16_t count, const uint16_t* poll_list),
                   (port_name, count, poll_list))
QUORVAN_BOTH_NAMES(int32_t, EndCom, (void), ())
QUORVAN_BOTH_NAMES(int32_t, Suspende, (void), ())
QUORVAN_BOTH_NAMES(int32_t, Ativa, (void), ())
QUORVAN_BOTH_NAMES(int32_t, NTerm, (void), ())
QUORVAN_BOTH_NAMES(int32_t, CommError, (void), ())
QUORVAN_BOTH_NAMES(int32_t, PrioridadeBaixa, (int32_t position), (position))
QUORVAN_BOTH_NAMES(int32_t, LePorta,
                   (uint16_t* address, uint8_t* data, uint8_t* command, uint16_t* length, uint32_t wait_ms),
                   (address, data, command, length, wait_ms))
QUORVAN_BOTH_NAMES(int32_t, EscrevePorta, (int32_t address, const uint8_t* data, uint8_t command, int16_t length),
                   (address, data, command, length))
QUORVAN_BOTH_NAMES(int32_t, SendToTerm, (uint16_t index, const char* text), (index, text))
QUORVAN_BOTH_NAMES(int32_t, ReadFromTerm, (uint16_t index, char* text), (index, text))
QUORVAN_PREFIXED_ONLY(int32_t, ReadFromTermNew, (uint16_t index, char* text, uint32_t* sequence),
                      (index, text, sequence))
QUORVAN_PREFIXED_ONLY(int32_t, GetTerminalStatus, (uint16_t index, QuorvanTerminalStatus* status),
                      (index, status))
QUORVAN_PREFIXED_ONLY(int32_t, GetEngineOwner, (uint32_t* process_id), (process_id))
QUORVAN_BOTH_NAMES(int32_t, PumpMessages, (uint32_t wait_ms), (wait_ms))
QUORVAN_BOTH_NAMES(void, SetMessageBoxHandler, (BoxHandler handler), (handler))
QUORVAN_PREFIXED_ONLY(const char*, Version, (void), ())

}  // extern "C"
