/* SPDX-License-Identifier: MIT */
/* Preloaded into the RS-485 line tests (and the benchmark that counts the
 * turn-round's calls): gives a pseudo-terminal what a driver that knows
 * RS-485 offers. Where the driver refuses TIOCGRS485 or TIOCSRS485 this
 * keeps one struct serial_rs485 for the process and answers from it; where
 * it refuses a modem-line ioctl it answers as a loopback plug (CTS follows
 * RTS, DSR follows DTR), so that the port believes it has modem lines and
 * drives them. Every call it answers is written to a journal that the test
 * reads through rs485_shim_journal(); rs485_shim_set() puts the kept struct
 * in a known state and rs485_shim_refuse() makes one request fail with an
 * error, as a driver without the mode would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct serial_rs485 kept;
static int levels = TIOCM_DTR | TIOCM_RTS;
static unsigned long refused_request;
static int refused_error;
static char journal[1 << 16];
static size_t journal_used;

static void note(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (journal_used < sizeof journal) {
    int n = vsnprintf(journal + journal_used, sizeof journal - journal_used, format, ap);
    if (n > 0) journal_used += (size_t)n;
    if (journal_used > sizeof journal) journal_used = sizeof journal;
  }
  va_end(ap);
}

static const char *line_names(int bits) {
  static char text[32];
  text[0] = 0;
  if (bits & TIOCM_DTR) strcat(text, " DTR");
  if (bits & TIOCM_RTS) strcat(text, " RTS");
  if (!(bits & (TIOCM_DTR | TIOCM_RTS))) strcat(text, " -");
  return text;
}

static int with_plug(int bits) {
  bits &= TIOCM_DTR | TIOCM_RTS;
  if (bits & TIOCM_RTS) bits |= TIOCM_CTS;
  if (bits & TIOCM_DTR) bits |= TIOCM_DSR;
  return bits;
}

EXPORT void rs485_shim_set(unsigned flags, unsigned before_ms, unsigned after_ms) {
  pthread_mutex_lock(&lock);
  memset(&kept, 0, sizeof kept);
  kept.flags = flags;
  kept.delay_rts_before_send = before_ms;
  kept.delay_rts_after_send = after_ms;
  journal_used = 0;
  refused_request = 0;
  refused_error = 0;
  pthread_mutex_unlock(&lock);
}

EXPORT void rs485_shim_refuse(unsigned long request, int error) {
  pthread_mutex_lock(&lock);
  refused_request = request;
  refused_error = error;
  pthread_mutex_unlock(&lock);
}

/* A copy of the journal, one line per call answered. */
EXPORT size_t rs485_shim_journal(char *out, size_t capacity) {
  pthread_mutex_lock(&lock);
  size_t n = journal_used < capacity ? journal_used : capacity;
  memcpy(out, journal, n);
  pthread_mutex_unlock(&lock);
  return n;
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  int rc = real(fd, request, arg);
  if (rc == 0 || (errno != ENOTTY && errno != EINVAL)) return rc;
  const int driver_error = errno;
  int *bits = (int *)arg;
  struct serial_rs485 *rs = (struct serial_rs485 *)arg;
  pthread_mutex_lock(&lock);
  rc = 0;
  if (request == refused_request && refused_error != 0) {
    note("%s refused\n", request == TIOCGRS485 ? "TIOCGRS485" : request == TIOCSRS485 ? "TIOCSRS485" : "ioctl");
    errno = refused_error;
    rc = -1;
  } else {
    switch (request) {
      case TIOCGRS485:
        *rs = kept;
        note("TIOCGRS485\n");
        break;
      case TIOCSRS485:
        kept = *rs;
        note("TIOCSRS485 flags=0x%x before=%u after=%u\n", kept.flags, kept.delay_rts_before_send,
             kept.delay_rts_after_send);
        break;
      case TIOCMGET:
        *bits = with_plug(levels);
        note("TIOCMGET\n");
        break;
      case TIOCMSET:
        levels = with_plug(*bits);
        note("TIOCMSET%s\n", line_names(*bits));
        break;
      case TIOCMBIS:
        levels = with_plug(levels | *bits);
        note("TIOCMBIS%s\n", line_names(*bits));
        break;
      case TIOCMBIC:
        levels = with_plug(levels & ~*bits);
        note("TIOCMBIC%s\n", line_names(*bits));
        break;
      default:
        errno = driver_error;
        rc = -1;
        break;
    }
  }
  pthread_mutex_unlock(&lock);
  return rc;
}
