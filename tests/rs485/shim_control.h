// The preloaded RS-485 shim (tests/support/rs485_shim.c), reached from the
// test: the process re-runs itself with the shim preloaded when it was
// started without it, so that every case and the libraries it loads see the
// same ioctl.
#pragma once
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace shim {

inline void preload_or_rerun() {
  const char* now = std::getenv("LD_PRELOAD");
  if (now != nullptr && std::strstr(now, RS485_SHIM) != nullptr) return;
  std::string preload = RS485_SHIM;
  if (now != nullptr && *now != '\0') preload += std::string(":") + now;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) std::abort();
  path[n] = '\0';
  std::string args;
  {
    // The original arguments, as the kernel kept them.
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) std::abort();
    char buf[65536];
    const size_t got = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    args.assign(buf, got);
  }
  std::vector<char*> argv;
  for (size_t at = 0; at < args.size(); at += std::strlen(args.c_str() + at) + 1) argv.push_back(args.data() + at);
  argv.push_back(nullptr);
  ::execv(path, argv.data());
  std::abort();
}

template <class F>
F* symbol(const char* name) {
  return reinterpret_cast<F*>(::dlsym(RTLD_DEFAULT, name));
}

inline bool loaded() { return symbol<void(unsigned, unsigned, unsigned)>("rs485_shim_set") != nullptr; }

inline void set(unsigned flags, unsigned before_ms, unsigned after_ms) {
  symbol<void(unsigned, unsigned, unsigned)>("rs485_shim_set")(flags, before_ms, after_ms);
}
inline void refuse(unsigned long request, int error) {
  symbol<void(unsigned long, int)>("rs485_shim_refuse")(request, error);
}
inline std::string journal() {
  static char buf[1 << 16];
  const size_t n = symbol<size_t(char*, size_t)>("rs485_shim_journal")(buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace shim
