/* SPDX-License-Identifier: MIT */
/* A 32-bit host as Microsoft's compiler and linker see it: compiled for the
 * MSVC ABI (clang --target=i686-pc-windows-msvc) against the package's
 * header, it references __imp__quorvan_Version@0 and __imp__NTerm@0, and is
 * linked by lld-link with quorvan.lib alone. No C runtime: its exit code says
 * whether the DLL it loaded is the header's version. */
#include <quorvan.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

static int same(const char *a, const char *b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void __stdcall start(void) {
    const char *library = quorvan_Version();
    (void)NTerm();
    ExitProcess(same(library, QUORVAN_VERSION_STRING) ? 0 : 1);
}
