// The exported entry points of libquorvan: thin wrappers over the internal
// functions, which the driver's own code calls instead (libhorvex exports an
// AbrePorta of its own, and a host may load both libraries globally).
#include "quorvan.h"

#include "engine.h"
#include "host_interface.h"
#include "status.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"

extern "C" {

QUORVAN_API int32_t QUORVAN_CALL StartCom(void) { return quorvan::StartCom(); }

QUORVAN_API int32_t QUORVAN_CALL AbrePorta(const char* port_name, uint16_t count,
                                          const uint16_t* poll_list) {
  return quorvan::AbrePorta(port_name, count, poll_list);
}

QUORVAN_API int32_t QUORVAN_CALL EndCom(void) { return quorvan::EndCom(); }
QUORVAN_API int32_t QUORVAN_CALL Suspende(void) { return quorvan::Suspende(); }
QUORVAN_API int32_t QUORVAN_CALL Ativa(void) { return quorvan::Ativa(); }
QUORVAN_API int32_t QUORVAN_CALL NTerm(void) { return quorvan::NTerm(); }
QUORVAN_API int32_t QUORVAN_CALL CommError(void) { return quorvan::CommError(); }
QUORVAN_API int32_t QUORVAN_CALL PrioridadeBaixa(int32_t position) {
  return quorvan::PrioridadeBaixa(position);
}

QUORVAN_API int32_t QUORVAN_CALL LePorta(uint16_t* address, uint8_t* data, uint8_t* command,
                                        uint16_t* length, uint32_t wait_ms) {
  return quorvan::LePorta(address, data, command, length, wait_ms);
}

QUORVAN_API int32_t QUORVAN_CALL EscrevePorta(int32_t address, const uint8_t* data,
                                             uint8_t command, int16_t length) {
  return quorvan::EscrevePorta(address, data, command, length);
}

QUORVAN_API int32_t QUORVAN_CALL SendToTerm(uint16_t index, const char* text) {
  return quorvan::SendToTerm(index, text);
}

QUORVAN_API int32_t QUORVAN_CALL ReadFromTerm(uint16_t index, char* text) {
  return quorvan::ReadFromTerm(index, text);
}

QUORVAN_API int32_t QUORVAN_CALL quorvan_ReadFromTermNew(uint16_t index, char* text, uint32_t* sequence) {
  return quorvan::ReadFromTermNew(index, text, sequence);
}

QUORVAN_API int32_t QUORVAN_CALL quorvan_GetTerminalStatus(uint16_t index, QuorvanTerminalStatus* status) {
  return quorvan::status::GetTerminalStatus(index, status);
}

QUORVAN_API int32_t QUORVAN_CALL PumpMessages(uint32_t wait_ms) {
  return platform::MessageQueue::current()->pump(wait_ms);
}

QUORVAN_API void QUORVAN_CALL SetMessageBoxHandler(
    int32_t(QUORVAN_CALL* handler)(const char* text, const char* caption, uint32_t style)) {
  platform::set_message_box_handler(handler);
}

}  // extern "C"
