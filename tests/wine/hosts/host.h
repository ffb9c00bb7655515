// SPDX-License-Identifier: MIT
/* What a test host needs of its system, for both kinds of host: a Windows
 * program that loads the DLLs with LoadLibrary and GetProcAddress by their
 * plain names and runs a real message loop, and a Linux program that loads
 * the shared libraries with dlopen and pumps with PumpMessages. The hosts
 * speak to the test that runs them in lines on standard output, one fact per
 * line ("start 0"), and watch their working directory for a file named
 * "stop" when the test decides how long they run. */
#ifndef TEST_HOST_H
#define TEST_HOST_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
/* Every export is __stdcall on 32-bit Windows; WINAPI says so there and
 * nothing on 64-bit. */
#define HOST_CALL WINAPI
typedef HMODULE host_library;
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#define HOST_CALL
typedef void* host_library;
#endif

/* One fact per line, flushed at once: the test reads the lines as they come.
 * One write per line, so that a line from a box's thread never lands inside
 * one of the main thread's. */
static inline void say(const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  fwrite(line, 1, (size_t)n, stdout);
  fflush(stdout);
}

static inline void host_init(void) {
#ifdef _WIN32
  /* Bytes as they are: no CR added before the line feeds, no CP1252 text
   * changed on its way out. */
  _setmode(_fileno(stdout), _O_BINARY);
  /* A fault must end the process with the library's own exit code, not wait
   * for a debugger or show a box nobody can close. */
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
}

/* Loads a library of the project from dir ("quorvan" gives quorvan.dll or
 * libquorvan.so); exits with 90 when it cannot be loaded. */
static inline host_library load_library(const char* dir, const char* name) {
  char path[1024];
#ifdef _WIN32
  /* horvex.dll finds quorvan.dll, which it imports, through the same folder. */
  SetDllDirectoryA(dir);
  snprintf(path, sizeof path, "%s\\%s.dll", dir, name);
  host_library lib = LoadLibraryA(path);
  if (lib == NULL) {
    say("load-failed %s %lu", path, (unsigned long)GetLastError());
    exit(90);
  }
#else
  snprintf(path, sizeof path, "%s/lib%s.so", dir, name);
  host_library lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    say("load-failed %s %s", path, dlerror());
    exit(90);
  }
#endif
  return lib;
}

/* An export by its plain name; exits with 91 when it is missing. */
static inline void* export_of(host_library lib, const char* name) {
#ifdef _WIN32
  void* p = (void*)GetProcAddress(lib, name);
#else
  void* p = dlsym(lib, name);
#endif
  if (p == NULL) {
    say("missing-export %s", name);
    exit(91);
  }
  return p;
}

static inline int stop_requested(void) {
#ifdef _WIN32
  return GetFileAttributesA("stop") != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return stat("stop", &st) == 0;
#endif
}

static inline uint64_t now_ms(void) {
#ifdef _WIN32
  return GetTickCount64();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
#endif
}

static inline void pause_ms(unsigned ms) {
#ifdef _WIN32
  Sleep(ms);
#else
  usleep(ms * 1000u);
#endif
}

#endif
