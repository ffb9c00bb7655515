// SPDX-License-Identifier: MIT
// What the exports of both libraries share: no C++ exception crosses one, and
// each export exists under its plain name and under its library's prefix,
// both running the one body in the library's namespace `exported`.
#pragma once

namespace wire {

// Runs body and answers with its result, or with not_done when it throws.
template <typename Result, typename Body>
Result StopExceptions(Result not_done, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return not_done;
  }
}

template <typename Body>
void StopExceptions(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace wire

// WIRE_EXPORT_PREFIXED(api, call, prefix, result, name, (parameters),
// (arguments)) defines prefix##name over exported::name; WIRE_EXPORT_BOTH
// defines the plain name beside it.
#define WIRE_EXPORT_PREFIXED(Api, Call, Prefix, Result, name, params, args) \
  Api Result Call Prefix##name params { return exported::name args; }
#define WIRE_EXPORT_BOTH(Api, Call, Prefix, Result, name, params, args) \
  Api Result Call name params { return exported::name args; }         \
  WIRE_EXPORT_PREFIXED(Api, Call, Prefix, Result, name, params, args)
