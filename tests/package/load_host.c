/* SPDX-License-Identifier: MIT */
/* A host that loads a DLL at run time, as many hosts load horvex.dll: by the
 * path given (LoadLibraryA), from the working folder it was started in.
 * Prints "loaded" and the file of every quorvan.dll the process then holds,
 * or "error N" with GetLastError; exits 0 only when the load succeeded. The
 * guide's rule for where the two DLLs go is checked with it. */
#include <windows.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: load_host DLL\n");
        return 2;
    }
    /* No box for a DLL that is not a DLL: the error code says it. */
    SetErrorMode(SEM_FAILCRITICALERRORS);
    HMODULE module = LoadLibraryA(argv[1]);
    if (module == NULL) {
        printf("error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    char path[MAX_PATH] = {0};
    HMODULE quorvan = GetModuleHandleA("quorvan.dll");
    if (quorvan != NULL) GetModuleFileNameA(quorvan, path, sizeof path);
    printf("loaded, quorvan.dll from %s\n", quorvan != NULL ? path : "(none)");
    return 0;
}
