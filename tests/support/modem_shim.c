/* SPDX-License-Identifier: MIT */
/* Preloaded into ser2net by the remote-line tests: a pseudo-terminal has no
 * modem lines, so ser2net's DTR and RTS requests would fail and go
 * unacknowledged. Where the driver refuses a modem ioctl, this answers it
 * as a loopback plug would: the levels set are kept, CTS follows RTS and
 * DSR follows DTR. Nothing else is touched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>

static int levels = TIOCM_DTR | TIOCM_RTS;

static int with_plug(int bits) {
  bits &= TIOCM_DTR | TIOCM_RTS;
  if (bits & TIOCM_RTS) bits |= TIOCM_CTS;
  if (bits & TIOCM_DTR) bits |= TIOCM_DSR;
  return bits;
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  int rc = real(fd, request, arg);
  if (rc == 0 || (errno != ENOTTY && errno != EINVAL)) return rc;
  int *bits = (int *)arg;
  switch (request) {
    case TIOCMGET: *bits = with_plug(levels); return 0;
    case TIOCMSET: levels = with_plug(*bits); return 0;
    case TIOCMBIS: levels = with_plug(levels | *bits); return 0;
    case TIOCMBIC: levels = with_plug(levels & ~*bits); return 0;
    default: return rc;
  }
}
