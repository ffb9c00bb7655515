/* SPDX-License-Identifier: MIT */
/* A host as the legacy ones are written: LoadLibrary, then GetProcAddress by
 * the plain export names. Calls only what needs neither a line nor
 * "stalvo.cfg" (FechaPorta starts the network engine, which ends a process
 * without one), and checks each documented result. Exit code 0 when all hold. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "quorvan_api.h"

typedef int32_t(QUORVAN_CALL *NoArgs)(void);
typedef int32_t(QUORVAN_CALL *OneInt)(int32_t);
typedef int32_t(QUORVAN_CALL *Pump)(uint32_t);
typedef int32_t(QUORVAN_CALL *ReadText)(uint16_t, char *);
typedef int32_t(QUORVAN_CALL *SendText)(uint16_t, const char *);
typedef uint32_t(QUORVAN_CALL *OpenClock)(char *);

static int failures = 0;

static void expect(const char *what, long got, long wanted) {
  if (got != wanted) {
    printf("FAIL %s: %ld, expected %ld\n", what, got, wanted);
    ++failures;
  } else {
    printf("ok   %s = %ld\n", what, got);
  }
}

/* void (*)(void) is the type a function pointer may pass through without
 * a warning on its way to the real prototype. */
typedef void (*AnyFunction)(void);

static AnyFunction need(HMODULE module, const char *dll, const char *name) {
  AnyFunction f = (AnyFunction)GetProcAddress(module, name);
  if (f == NULL) {
    printf("FAIL %s has no export %s\n", dll, name);
    ++failures;
  }
  return f;
}

int main(void) {
  static const char *const quorvan_exports[] = {
      "StartCom", "AbrePorta", "EndCom",     "Suspende",     "Ativa",        "NTerm",       "CommError",
      "PrioridadeBaixa", "LePorta", "EscrevePorta", "SendToTerm", "ReadFromTerm",
      "quorvan_ReadFromTermNew", "PumpMessages", "SetMessageBoxHandler"};
  static const char *const horvex_exports[] = {"AbrePorta",       "FechaPorta",  "TransmiteComando",
                                               "RecebeDados",     "TransmiteTabela", "TestaSerial",
                                               "SetMessageBoxHandler"};
  HMODULE quorvan = LoadLibraryA("quorvan.dll");
  if (quorvan == NULL) {
    printf("FAIL LoadLibrary quorvan.dll: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  for (size_t i = 0; i < sizeof quorvan_exports / sizeof *quorvan_exports; ++i)
    need(quorvan, "quorvan.dll", quorvan_exports[i]);
  if (GetProcAddress(quorvan, "StartCom@0") != NULL) {
    printf("FAIL quorvan.dll exports the decorated StartCom@0\n");
    ++failures;
  }
  if (failures) return 1;

  /* No engine was started: everything answers "not started". */
  expect("NTerm", ((NoArgs)need(quorvan, "quorvan.dll", "NTerm"))(), 0);
  expect("EndCom", ((NoArgs)need(quorvan, "quorvan.dll", "EndCom"))(), 1);
  expect("Suspende", ((NoArgs)need(quorvan, "quorvan.dll", "Suspende"))(), 1);
  expect("Ativa", ((NoArgs)need(quorvan, "quorvan.dll", "Ativa"))(), 1);
  expect("CommError", ((NoArgs)need(quorvan, "quorvan.dll", "CommError"))(), 0);
  expect("PrioridadeBaixa(1)", ((OneInt)need(quorvan, "quorvan.dll", "PrioridadeBaixa"))(1), 1);
  expect("PumpMessages(0)", ((Pump)need(quorvan, "quorvan.dll", "PumpMessages"))(0), 0);
  {
    char text[251];
    memset(text, 'x', sizeof text);
    expect("ReadFromTerm(32)", ((ReadText)need(quorvan, "quorvan.dll", "ReadFromTerm"))(32, text), 0);
    expect("text untouched", text[0], 'x');
    expect("SendToTerm(32)", ((SendText)need(quorvan, "quorvan.dll", "SendToTerm"))(32, "hello"), -1);
  }

  HMODULE horvex = LoadLibraryA("horvex.dll");
  if (horvex == NULL) {
    printf("FAIL LoadLibrary horvex.dll: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  for (size_t i = 0; i < sizeof horvex_exports / sizeof *horvex_exports; ++i)
    need(horvex, "horvex.dll", horvex_exports[i]);
  if (failures) return 1;
  /* Each library keeps its own AbrePorta. */
  if (GetProcAddress(horvex, "AbrePorta") == GetProcAddress(quorvan, "AbrePorta")) {
    printf("FAIL both DLLs hand out the same AbrePorta\n");
    ++failures;
  }
  expect("horvex AbrePorta(NULL)", (long)((OpenClock)need(horvex, "horvex.dll", "AbrePorta"))(NULL), 22);
  expect("horvex TestaSerial", ((NoArgs)need(horvex, "horvex.dll", "TestaSerial"))(), 16);

  FreeLibrary(horvex);
  FreeLibrary(quorvan);
  printf("%s\n", failures ? "FAILED" : "PASSED");
  return failures ? 1 : 0;
}
