// SPDX-License-Identifier: MIT
// Name lookup with a deadline, for the socket units. getaddrinfo() has no
// deadline of its own (a resolver that never answers holds it for its own
// retries, seconds), so a name is looked up on a thread of its own and waited
// for only until the connection's deadline; numeric addresses need no thread.
// net_socket.cpp holds the waiting, which is the same on every system; each
// system's socket unit supplies the calls below it.
#pragma once
#include <string>

#include "platform/os/net_socket.h"

struct addrinfo;

namespace platform::net {

// 0 with *list (free_addresses frees it), ENOENT for a name that does not
// resolve, ETIMEDOUT when the deadline came first, or another errno value.
int resolve(const std::string& host, const std::string& service, Socket::Clock::time_point deadline,
            addrinfo** list);

// What each system supplies. resolve_numeric takes only a numeric address
// (0 with *list, else nonzero) and never waits; resolve_name looks any name
// up, as long as it takes: 0 with *list, ENOENT, or another errno value.
int resolve_numeric(const std::string& host, const std::string& service, addrinfo** list);
int resolve_name(const std::string& host, const std::string& service, addrinfo** list);
void free_addresses(addrinfo* list);
// A lookup thread runs this library's code: once one has started, the
// library must stay loaded until it ends, even when the host unloads it
// before then. Pins the library in the process, the first time only.
void keep_library_loaded();

}  // namespace platform::net
