// SPDX-License-Identifier: MIT
// The preloaded RS-485 shim (tests/support/rs485_shim.c), reached from the
// test: the process re-runs itself with the shim preloaded when it was
// started without it, so that every case and the libraries it loads see the
// same ioctl.
#pragma once
#include <dlfcn.h>
#include <linux/serial.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// What the shim's driver holds before a test: receive while sending, 7 ms and 9 ms.
inline constexpr unsigned kSiteFlags = SER_RS485_RX_DURING_TX, kSiteBefore = 7, kSiteAfter = 9;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// The journal's lines that hold `part`.
inline int count_with(const std::string& journal, const std::string& part) {
  int n = 0;
  for (const auto& l : lines_of(journal)) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace shim
