// SPDX-License-Identifier: MIT
// System error codes as the libraries hand them on: errno values on Linux,
// GetLastError values on Windows. Code above the platform layer names them
// only through these constants; a missing device is 2 on both systems.
#pragma once

#ifndef _WIN32
#include <cerrno>
#endif

namespace platform {

#ifdef _WIN32
inline constexpr int kErrNotFound = 2;     // ERROR_FILE_NOT_FOUND
inline constexpr int kErrBusy = 5;         // ERROR_ACCESS_DENIED: a COM port held by another open
inline constexpr int kErrBadHandle = 6;    // ERROR_INVALID_HANDLE
inline constexpr int kErrNoMemory = 8;     // ERROR_NOT_ENOUGH_MEMORY
inline constexpr int kErrIo = 31;          // ERROR_GEN_FAILURE
inline constexpr int kErrInvalid = 87;     // ERROR_INVALID_PARAMETER
inline constexpr int kErrAgain = 164;      // ERROR_MAX_THRDS_REACHED
inline constexpr int kErrTimedOut = 258;   // WAIT_TIMEOUT
inline constexpr int kErrAbandoned = 735;  // ERROR_ABANDONED_WAIT_0
inline constexpr int kErrCancelled = 1223; // ERROR_CANCELLED
inline constexpr int kErrNoThread = 1444;  // ERROR_INVALID_THREAD_ID
#else
inline constexpr int kErrNotFound = ENOENT;
inline constexpr int kErrBusy = EBUSY;
inline constexpr int kErrBadHandle = EBADF;
inline constexpr int kErrNoMemory = ENOMEM;
inline constexpr int kErrIo = EIO;
inline constexpr int kErrInvalid = EINVAL;
inline constexpr int kErrAgain = EAGAIN;
inline constexpr int kErrTimedOut = ETIMEDOUT;
inline constexpr int kErrAbandoned = EOWNERDEAD;
inline constexpr int kErrCancelled = ECANCELED;
inline constexpr int kErrNoThread = ESRCH;
#endif

}  // namespace platform
