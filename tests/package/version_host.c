/* SPDX-License-Identifier: MIT */
/* A host as a site builds it from the package alone: the package's header and
 * import library (or pkg-config on Linux). It calls through the import
 * library both a prefixed and a plain __stdcall entry point (NTerm reads the
 * machine-wide block, whose count another process may have set), and exits 0
 * only when the library it loaded is the version of the header it was built
 * with. */
#include <quorvan.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *library = quorvan_Version();
    const int terminals = NTerm();
    printf("header %s, library %s\n", QUORVAN_VERSION_STRING, library);
    fprintf(stderr, "terminals in the machine-wide block: %d\n", terminals);
    return strcmp(library, QUORVAN_VERSION_STRING) == 0 ? 0 : 1;
}
