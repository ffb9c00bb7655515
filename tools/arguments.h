// SPDX-License-Identifier: MIT
// What both programs share in reading a command line and in saying why a
// port or an exchange failed: numbers as people write them, refusals with a
// reason, system errors in words with the device behind the port name.
#pragma once
#include <getopt.h>

#include <cstdint>
#include <string>

namespace tools {

// Exit codes: a refused command line is not a failure of the line or the device.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Decimal, or hexadecimal only after 0x: a leading zero is not octal, since a
// technician who types 011 means eleven. false with the reason in why.
bool parse_number(const std::string& text, long min, long max, long& out, std::string& why);
bool parse_fraction(const std::string& text, double min, double max, double& out, std::string& why);

// Prints "PROGRAM: REASON" and where to find help to standard error; returns kExitUsage.
int refuse(const char* program, const std::string& reason);

// The text of one getopt_long refusal (its return '?' or ':'), for refuse().
std::string getopt_refusal(int returned, char* const* argv);

// The device a port name stands for, as the libraries resolve it
// (COMn_DEVICE, else /dev/ttyS<n-1>).
std::string device_of(const std::string& port);
// "COM1 -> /dev/ttyUSB0: Permission denied (add the user to the dialout group ...)".
std::string open_failure(const std::string& port, int system_error);

const char* tool_version();

}  // namespace tools
