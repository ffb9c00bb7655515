/* SPDX-License-Identifier: MIT */
/* A host linked against the import libraries through the headers: the
 * __stdcall symbols of the header, plain and prefixed, must bind to the DLLs'
 * undecorated names. quorvan's plain names are taken, horvex's left out, as a
 * host that uses both libraries may do. */
#include <stdio.h>
#include <string.h>

#define HORVEX_NO_PLAIN_NAMES
#include "horvex.h"
#include "quorvan.h"

int main(void) {
  const int32_t terminals = NTerm();
  const int32_t stopped = EndCom();
  const int32_t prefixed_terminals = quorvan_NTerm();
  const int32_t prefixed_stopped = quorvan_EndCom();
  const int same_version = strcmp(quorvan_Version(), QUORVAN_VERSION_STRING) == 0 &&
                           strcmp(horvex_Version(), HORVEX_VERSION_STRING) == 0;
  printf("NTerm %d EndCom %d quorvan_NTerm %d quorvan_EndCom %d versions %s %s\n", (int)terminals,
         (int)stopped, (int)prefixed_terminals, (int)prefixed_stopped, quorvan_Version(), horvex_Version());
  return terminals == 0 && stopped == 1 && prefixed_terminals == 0 && prefixed_stopped == 1 && same_version ? 0 : 1;
}
