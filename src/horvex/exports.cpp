// SPDX-License-Identifier: MIT
// The C entry points of libhorvex. Each is a thin wrapper: internal code calls
// the horvex:: functions, never these, so a host that loaded libquorvan (with
// its own AbrePorta) first and globally still gets ours inside the library.
//
// Each export exists under its plain name and as horvex_<name>, which a host
// that also links libquorvan can always reach; both run the same body. A new
// export is one line in the list below (and one in horvex.def).
#include <new>

#include "horvex.h"
#include "horvex/commands.h"
#include "horvex/link_status.h"
#include "horvex/port.h"
#include "horvex/self_test.h"
#include "horvex/tables.h"
#include "platform/os/errors.h"
#include "platform/os/message_box.h"
#include "wire/exports.h"

// Nothing we call throws by design; a failed allocation inside the standard
// library is the one exception that can reach us, and it must not cross.
using wire::StopExceptions;

namespace exported {

uint32_t AbrePorta(char* name) {
  return StopExceptions<uint32_t>(platform::kErrNoMemory, [&] { return horvex::AbrePorta(name); });
}
uint32_t FechaPorta() {
  return StopExceptions<uint32_t>(platform::kErrNoMemory, [] { return horvex::FechaPorta(); });
}
int32_t TransmiteComando(uint16_t address, uint16_t command) {
  return StopExceptions<int32_t>(-1, [&] { return horvex::TransmiteComando(address, command); });
}
int32_t RecebeDados(uint16_t address, uint16_t command, char* text) {
  return StopExceptions<int32_t>(-1, [&] { return horvex::RecebeDados(address, command, text); });
}
int32_t TransmiteTabela(uint16_t address, uint16_t nrobytes, const char* table) {
  return StopExceptions<int32_t>(-1, [&] { return horvex::TransmiteTabela(address, nrobytes, table); });
}
int32_t TestaSerial() {
  return StopExceptions<int32_t>(-1, [] { return horvex::TestaSerial(); });
}
int32_t GetLinkStatus(HorvexLinkStatus* status) {
  return StopExceptions<int32_t>(-1, [&] { return horvex::GetLinkStatus(status); });
}
void SetMessageBoxHandler(horvex_message_box_handler handler) {
  platform::set_message_box_handler(handler);
}
const char* Version() { return HORVEX_VERSION_STRING; }

}  // namespace exported

// HORVEX_BOTH_NAMES(result, name, (parameters), (arguments)) defines name and
// horvex_name; HORVEX_PREFIXED_ONLY defines horvex_name alone.
#define HORVEX_PREFIXED_ONLY(Result, name, params, args) \
  WIRE_EXPORT_PREFIXED(HORVEX_API, HORVEX_CALL, horvex_, Result, name, params, args)
#define HORVEX_BOTH_NAMES(Result, name, params, args) \
  WIRE_EXPORT_BOTH(HORVEX_API, HORVEX_CALL, horvex_, Result, name, params, args)

extern "C" {

HORVEX_BOTH_NAMES(uint32_t, AbrePorta, (char* name), (name))
HORVEX_BOTH_NAMES(uint32_t, FechaPorta, (void), ())
HORVEX_BOTH_NAMES(int32_t, TransmiteComando, (uint16_t address, uint16_t command), (address, command))
HORVEX_BOTH_NAMES(int32_t, RecebeDados, (uint16_t address, uint16_t command, char* text),
                  (address, command, text))
HORVEX_BOTH_NAMES(int32_t, TransmiteTabela, (uint16_t address, uint16_t nrobytes, const char* table),
                  (address, nrobytes, table))
HORVEX_BOTH_NAMES(int32_t, TestaSerial, (void), ())
HORVEX_BOTH_NAMES(void, SetMessageBoxHandler, (horvex_message_box_handler handler), (handler))
HORVEX_PREFIXED_ONLY(int32_t, GetLinkStatus, (HorvexLinkStatus* status), (status))
HORVEX_PREFIXED_ONLY(const char*, Version, (void), ())

}  // extern "C"
