/* SPDX-License-Identifier: MIT */
/* Test-only LD_PRELOAD shim: a name service that never answers, for names
 * under ".invalid". Wine's getaddrinfo ends in the C library's, which this
 * comes before: a lookup of such a name holds its caller 30 s, longer than
 * any connection's time-out, and then fails. A numeric-only look never asks
 * the name service and goes through, as does every other name. The Linux
 * tests have the same in tests/support/stuck_resolver.h, linked into their
 * own executables. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

enum { kStuckLookupSeconds = 30 };

static int never_resolves(const char* node) {
  const size_t n = node != NULL ? strlen(node) : 0;
  return n >= 8 && strcmp(node + n - 8, ".invalid") == 0;
}

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                        const struct addrinfo* hints, struct addrinfo** res) {
  static getaddrinfo_fn real;
  if (real == NULL) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  const int numeric = hints != NULL && (hints->ai_flags & AI_NUMERICHOST) != 0;
  if (!numeric && never_resolves(node)) {
    for (unsigned left = kStuckLookupSeconds; left > 0;) left = sleep(left);
    return EAI_AGAIN;
  }
  return real(node, service, hints, res);
}
