/* SPDX-License-Identifier: MIT */
/* Reads the version resource of each file named, as Explorer's Properties
 * does (GetFileVersionInfo), and prints its fields one per line:
 *   FILE|FIELD|VALUE
 * Exit 1 when a file has no version resource. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static const char *const fields[] = {"FileVersion", "ProductVersion", "ProductName", "FileDescription",
                                     "OriginalFilename", "LegalCopyright"};

int main(int argc, char **argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(argv[i], &ignored);
        void *data = size ? malloc(size) : NULL;
        if (!data || !GetFileVersionInfoA(argv[i], 0, size, data)) {
            printf("%s|none|%lu\n", argv[i], (unsigned long)GetLastError());
            status = 1;
            free(data);
            continue;
        }
        VS_FIXEDFILEINFO *fixed = NULL;
        UINT length = 0;
        if (VerQueryValueA(data, "\\", (void **)&fixed, &length) && fixed)
            printf("%s|fixed|%lu.%lu.%lu.%lu\n", argv[i], (unsigned long)HIWORD(fixed->dwFileVersionMS),
                   (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
                   (unsigned long)LOWORD(fixed->dwFileVersionLS));
        for (size_t f = 0; f < sizeof fields / sizeof fields[0]; ++f) {
            char path[128];
            char *value = NULL;
            snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", fields[f]);
            if (VerQueryValueA(data, path, (void **)&value, &length) && value) printf("%s|%s|%s\n", argv[i], fields[f], value);
            else printf("%s|%s|\n", argv[i], fields[f]);
        }
        free(data);
    }
    return status;
}
