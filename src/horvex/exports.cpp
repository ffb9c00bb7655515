// The C entry points of libhorvex. Each is a thin wrapper: internal code calls
// the horvex:: functions, never these, so a host that loaded libquorvan (with
// its own AbrePorta) first and globally still gets ours inside the library.
#include <new>

#include "horvex.h"
#include "horvex/commands.h"
#include "horvex/link_status.h"
#include "horvex/port.h"
#include "horvex/self_test.h"
#include "horvex/tables.h"
#include "platform/errors.h"
#include "platform/message_box.h"

namespace {

// Nothing we call throws by design; a failed allocation inside the standard
// library is the one exception that can reach us, and it must not cross.
template <typename Result, typename Body>
Result guarded(Result on_failure, Body&& body) {
  try {
    return body();
  } catch (...) {
    return on_failure;
  }
}

}  // namespace

extern "C" {

HORVEX_API uint32_t HORVEX_CALL AbrePorta(char* name) {
  return guarded<uint32_t>(platform::kErrNoMemory, [&] { return horvex::AbrePorta(name); });
}

HORVEX_API uint32_t HORVEX_CALL FechaPorta(void) {
  return guarded<uint32_t>(platform::kErrNoMemory, [] { return horvex::FechaPorta(); });
}

HORVEX_API int32_t HORVEX_CALL TransmiteComando(uint16_t address, uint16_t command) {
  return guarded<int32_t>(-1, [&] { return horvex::TransmiteComando(address, command); });
}

HORVEX_API int32_t HORVEX_CALL RecebeDados(uint16_t address, uint16_t command, char* text) {
  return guarded<int32_t>(-1, [&] { return horvex::RecebeDados(address, command, text); });
}

HORVEX_API int32_t HORVEX_CALL TransmiteTabela(uint16_t address, uint16_t nrobytes, const char* table) {
  return guarded<int32_t>(-1, [&] { return horvex::TransmiteTabela(address, nrobytes, table); });
}

HORVEX_API int32_t HORVEX_CALL TestaSerial(void) {
  return guarded<int32_t>(-1, [] { return horvex::TestaSerial(); });
}

HORVEX_API int32_t HORVEX_CALL horvex_GetLinkStatus(HorvexLinkStatus* status) {
  return guarded<int32_t>(-1, [&] { return horvex::GetLinkStatus(status); });
}

HORVEX_API void HORVEX_CALL SetMessageBoxHandler(
    int32_t(HORVEX_CALL* handler)(const char* text, const char* caption, uint32_t style)) {
  platform::set_message_box_handler(handler);
}

}  // extern "C"
