/* SPDX-License-Identifier: MIT */
/* Test-only LD_PRELOAD shim: a pseudo-terminal has no modem lines, so Wine's
 * EscapeCommFunction and GetCommModemStatus fail on it (ERROR_NOT_SUPPORTED).
 * This answers TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC on pty slaves as a
 * port with a loopback plug would: CTS follows RTS and DSR follows DTR. With
 * TIOCM_SHIM_PLUG=none the outputs still switch but nothing comes back (no
 * plug). Every other request, and every other descriptor, goes to the C
 * library untouched.
 *
 * The line state belongs to the device, not the descriptor, so a port opened
 * twice sees one set of lines, as on a real UART. It lives in this process
 * only: the far end is never told.
 *
 * 32-bit glibc built with 64-bit time routes ioctl through __ioctl_time64,
 * which is what Wine's 32-bit ntdll calls; both names are covered. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

enum { kDevices = 32 };
static struct {
  dev_t device;
  int lines; /* TIOCM_DTR | TIOCM_RTS as last set */
} devices[kDevices];
static int device_count;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Unix98 pty slaves have majors 136 to 143. */
static int pty_slave(int fd, dev_t* device) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  const unsigned int major_number = major(st.st_rdev);
  if (major_number < 136 || major_number > 143) return 0;
  *device = st.st_rdev;
  return 1;
}

/* The device's slot; a device seen for the first time has DTR and RTS up,
 * as after opening a real port. NULL when the table is full. */
static int* lines_of(dev_t device) {
  for (int i = 0; i < device_count; ++i)
    if (devices[i].device == device) return &devices[i].lines;
  if (device_count == kDevices) return NULL;
  devices[device_count].device = device;
  devices[device_count].lines = TIOCM_DTR | TIOCM_RTS;
  return &devices[device_count++].lines;
}

static int plugged(void) {
  const char* plug = getenv("TIOCM_SHIM_PLUG");
  return plug == NULL || strcmp(plug, "none") != 0;
}

/* 1 when the request was answered here (result in *rc), 0 to pass it on. */
static int answer(int fd, unsigned long request, int* arg, int* rc) {
  if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC)
    return 0;
  dev_t device;
  if (!pty_slave(fd, &device)) return 0;
  if (arg == NULL) {
    errno = EFAULT;
    *rc = -1;
    return 1;
  }
  pthread_mutex_lock(&lock);
  int* lines = lines_of(device);
  if (lines == NULL) {
    pthread_mutex_unlock(&lock);
    return 0;
  }
  const int outputs = TIOCM_DTR | TIOCM_RTS;
  switch (request) {
    case TIOCMGET: {
      int v = *lines;
      if (plugged()) {
        if (v & TIOCM_RTS) v |= TIOCM_CTS;
        if (v & TIOCM_DTR) v |= TIOCM_DSR;
      }
      *arg = v;
      break;
    }
    case TIOCMSET: *lines = *arg & outputs; break;
    case TIOCMBIS: *lines |= *arg & outputs; break;
    case TIOCMBIC: *lines &= ~(*arg & outputs); break;
  }
  pthread_mutex_unlock(&lock);
  *rc = 0;
  return 1;
}

static int forward(const char* name, ioctl_fn* cache, int fd, unsigned long request, void* arg) {
  if (*cache == NULL) *cache = (ioctl_fn)dlsym(RTLD_NEXT, name);
  if (*cache == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return (*cache)(fd, request, arg);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  static ioctl_fn real;
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int rc;
  if (answer(fd, request, (int*)arg, &rc)) return rc;
  return forward("ioctl", &real, fd, request, arg);
}

#if defined(__i386__)
__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request, ...) {
  static ioctl_fn real;
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int rc;
  if (answer(fd, request, (int*)arg, &rc)) return rc;
  return forward("__ioctl_time64", &real, fd, request, arg);
}
#endif
