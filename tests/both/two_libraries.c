/* SPDX-License-Identifier: MIT */
/* One host, both libraries, one process: the terminal network through the
 * quorvan_ names and the clock through the horvex_ names. Built as C and as
 * C++, and linked in both orders (-lhorvex -lquorvan, -lquorvan -lhorvex).
 * The environment points COM3 at the simulated network and COM1 at the
 * simulated clock; stalvo.cfg names COM3. Exit code 0 when every step gave
 * what it should. */
#define QUORVAN_NO_PLAIN_NAMES
#if !defined(KEEP_HORVEX_PLAIN_NAMES)
#define HORVEX_NO_PLAIN_NAMES
#endif
#include <quorvan.h>
#include <horvex.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(const char *what, long got, long wanted) {
  printf("%s %s: %ld (expected %ld)\n", got == wanted ? "ok  " : "FAIL", what, got, wanted);
  if (got != wanted) ++failures;
}

/* Pumps until the terminal in slot 0 has reported a text, at most 15 s. */
static long wait_for_report(char *text) {
  int i;
  for (i = 0; i < 300; ++i) {
    long n;
    quorvan_PumpMessages(50);
    n = quorvan_ReadFromTerm(0, text);
    if (n > 0) return n;
  }
  return 0;
}

int main(void) {
  static const uint16_t poll_list[] = {21, 22};
  char text[QUORVAN_TEXT_AREA];
  char port[] = "com1";
  char number[HORVEX_NUMBER_AREA] = {0};

  expect("versions match their headers", strcmp(quorvan_Version(), QUORVAN_VERSION_STRING) == 0 &&
                                            strcmp(horvex_Version(), HORVEX_VERSION_STRING) == 0, 1);
  expect("quorvan_StartCom", quorvan_StartCom(), QUORVAN_OK);
  expect("quorvan_NTerm", quorvan_NTerm(), 2);
  /* A read-only name: libhorvex's AbrePorta would write into it and fault. */
  expect("quorvan_AbrePorta on the running engine", quorvan_AbrePorta("COM3", 2, poll_list), QUORVAN_OK);
  expect("quorvan_SendToTerm", quorvan_SendToTerm(0, "hello from the host"), 19);
  expect("a terminal reported", wait_for_report(text) > 0, 1);

  /* The clock's exchanges stop and restart the network engine around them. */
  expect("horvex_AbrePorta", (long)horvex_AbrePorta(port), 0);
  expect("the clock's port name upper-cased in place", strcmp(port, "COM1") == 0, 1);
  expect("horvex_TransmiteComando", horvex_TransmiteComando(1, 0x14), HORVEX_OK);
  expect("horvex_RecebeDados (number)", horvex_RecebeDados(1, 10, number), HORVEX_OK);
  expect("the clock's number", strcmp(number, "123456") == 0, 1);

  /* The engine runs again after the clock's exchanges: EndCom finds it. */
  expect("quorvan_NTerm after the clock", quorvan_NTerm(), 2);
  expect("quorvan_PrioridadeBaixa(1)", quorvan_PrioridadeBaixa(1), QUORVAN_OK);
  expect("quorvan_EndCom", quorvan_EndCom(), QUORVAN_OK);
  expect("quorvan_EndCom again", quorvan_EndCom(), QUORVAN_NOT_STARTED);
  printf("%s\n", failures == 0 ? "both libraries served" : "FAILED");
  return failures == 0 ? 0 : 1;
}
