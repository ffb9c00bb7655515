/* A host linked against quorvan's import library through quorvan.h: the
 * __stdcall symbols of the header must bind to the DLL's plain names. */
#include <stdio.h>

#include "quorvan.h"

int main(void) {
  const int32_t terminals = NTerm();
  const int32_t stopped = EndCom();
  printf("NTerm %d EndCom %d\n", (int)terminals, (int)stopped);
  return terminals == 0 && stopped == 1 ? 0 : 1;
}
