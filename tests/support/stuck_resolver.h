// SPDX-License-Identifier: MIT
// A name service that never answers, for names under ".invalid": this
// executable's getaddrinfo comes before the C library's for every library it
// loads, as a preloaded one would. A lookup of such a name holds its caller
// 30 s, longer than any connection's time-out, and then fails; every other
// name goes to the C library. Include it in one unit of an executable.
#pragma once
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {
inline constexpr unsigned kStuckLookupSeconds = 30;
inline bool NameThatNeverResolves(const char* node) {
  const size_t n = node != nullptr ? std::strlen(node) : 0;
  return n >= 8 && std::strcmp(node + n - 8, ".invalid") == 0;
}
}  // namespace testsupport

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  // A numeric-only look never asks the name service.
  const bool numeric = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
  if (!numeric && testsupport::NameThatNeverResolves(node)) {
    for (unsigned left = testsupport::kStuckLookupSeconds; left > 0;) left = ::sleep(left);
    return EAI_AGAIN;
  }
  return real(node, service, hints, res);
}
