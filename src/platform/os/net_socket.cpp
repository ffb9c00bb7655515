// SPDX-License-Identifier: MIT
// The part of the socket unit that knows no operating system: addresses,
// and a name lookup that keeps to the connection's deadline.
#include "platform/os/net_socket.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os/net_lookup.h"

namespace platform::net {

bool split_host_port(std::string_view text, std::string& host, uint16_t& port) {
  size_t colon;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = std::string(text.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
  }
  const std::string_view digits = text.substr(colon + 1);
  if (host.empty() || digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

namespace {

// A lookup that outlives its caller's deadline finishes on its own and frees
// what it found; this many still running at once mean the resolver does not
// answer, and later names fail at once rather than pile up more threads.
constexpr int kMostAbandonedLookups = 8;
std::atomic<int> g_abandoned_lookups{0};

struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  int error = 0;
  addrinfo* list = nullptr;
  std::string host, service;
};

}  // namespace

int resolve(const std::string& host, const std::string& service, Socket::Clock::time_point deadline,
            addrinfo** list) {
  if (resolve_numeric(host, service, list) == 0) return 0;
  if (g_abandoned_lookups.load() >= kMostAbandonedLookups) return ETIMEDOUT;

  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = service;
  keep_library_loaded();
  try {
    std::thread([lookup] {
      addrinfo* found = nullptr;
      const int error = resolve_name(lookup->host, lookup->service, &found);
      std::lock_guard lock(lookup->mutex);
      if (lookup->abandoned) {
        if (error == 0) free_addresses(found);
        g_abandoned_lookups.fetch_sub(1);
        return;
      }
      lookup->error = error;
      lookup->list = found;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    g_abandoned_lookups.fetch_add(1);
    return ETIMEDOUT;
  }
  if (lookup->error != 0) return lookup->error;
  *list = lookup->list;
  return 0;
}

}  // namespace platform::net
