/* SPDX-License-Identifier: MIT */
/* A host built against the installed development package, by pkg-config or
 * by CMake's find_package: both headers together, both libraries linked. It
 * exits 0 only when each library it loaded is the version of its header. */
#define QUORVAN_NO_PLAIN_NAMES
#define HORVEX_NO_PLAIN_NAMES
#include <horvex.h>
#include <quorvan.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *quorvan = quorvan_Version();
    const char *horvex = horvex_Version();
    printf("quorvan %s/%s, horvex %s/%s\n", QUORVAN_VERSION_STRING, quorvan, HORVEX_VERSION_STRING, horvex);
    return strcmp(quorvan, QUORVAN_VERSION_STRING) == 0 && strcmp(horvex, HORVEX_VERSION_STRING) == 0 ? 0 : 1;
}
