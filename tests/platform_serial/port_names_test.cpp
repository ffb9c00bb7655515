// SPDX-License-Identifier: MIT
// Port names, what they open, and the backends registered by URL scheme.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/os/errors.h"
#include "platform/serial/line_options.h"
#include "platform/serial/serial_port.h"

namespace {

using platform::SerialPort;

// Sets (or clears) one environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value removes the variable, while an empty string sets it to empty. The two must stay
  // apart: the COM2 case with "" in the table below checks a variable that exists but holds
  // nothing.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The old value is copied into a string before the change, because the pointer getenv returns
    // may stop being valid once setenv or unsetenv runs.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, so it is removed again; one that existed
    // with an empty value is put back as empty. Objects for the same variable have to end in the
    // reverse order of their making, or an older value overwrites the right one.
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct NameCase {
  const char* name;
  const char* variable;  // environment variable set for the case, or nullptr
  // Only looked at when variable is not null.
  const char* value;
  // The exact text resolve_port_device has to return for name.
  const char* device;
};

// Case names for CTest: letters, digits and underscores only.
inline std::string case_name(std::string text) {
  // The loop changes the function's own copy, so the caller's string stays as it was.
  // "/dev/ttyUSB0" becomes "_dev_ttyUSB0". The ranges are spelled out so that the result does not
  // depend on the locale.
  for (char& c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return text;
}

class PortNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortNames, ResolveToDevice) {
  const NameCase& c = GetParam();
  // Every COMn_DEVICE the cases touch starts out unset.
  ScopedEnv clear1("COM1_DEVICE", nullptr), clear2("COM2_DEVICE", nullptr),
      clear3("COM3_DEVICE", nullptr), clear9("COM9_DEVICE", nullptr);
  // Declared after the clearing objects so that it is destroyed first: it puts back the unset
  // state, then they put back what the process had from outside. Declared before them, it would
  // run last and leave the variable unset.
  std::optional<ScopedEnv> set;
  // emplace builds the object in place. Assigning from a temporary would run the temporary's
  // destructor and undo the setting before the name is resolved.
  if (c.variable) set.emplace(c.variable, c.value);
  EXPECT_EQ(platform::resolve_port_device(c.name), c.device);
}

// COM1 to COM9 map to ttyS with the number less one, so COM4 gives /dev/ttyS3, and the letters may
// be lower case. A non-empty COMn_DEVICE wins over that; an empty one counts as not set. Names
// outside the range, such as COM0, COM10 and COMX, come back unchanged. The COM10 row sets
// COM1_DEVICE to show that the name is not matched by its first four characters.
INSTANTIATE_TEST_SUITE_P(
    Table, PortNames,
    ::testing::Values(NameCase{"COM1", nullptr, nullptr, "/dev/ttyS0"},
                      NameCase{"COM4", nullptr, nullptr, "/dev/ttyS3"},
                      NameCase{"COM9", nullptr, nullptr, "/dev/ttyS8"},
                      NameCase{"com2", nullptr, nullptr, "/dev/ttyS1"},
                      NameCase{"COM3", "COM3_DEVICE", "/dev/pts/77", "/dev/pts/77"},
                      NameCase{"COM1", "COM1_DEVICE", "loop://", "loop://"},
                      NameCase{"COM2", "COM2_DEVICE", "", "/dev/ttyS1"},
                      // Another port's variable does not leak over.
                      NameCase{"COM2", "COM3_DEVICE", "/dev/pts/5", "/dev/ttyS1"},
                      NameCase{"COM9", "COM9_DEVICE", "/dev/ttyUSB3", "/dev/ttyUSB3"},
                      NameCase{"COM0", nullptr, nullptr, "COM0"},
                      NameCase{"COM10", "COM1_DEVICE", "/dev/pts/9", "COM10"},
                      NameCase{"COMX", nullptr, nullptr, "COMX"},
                      NameCase{"LPT1", nullptr, nullptr, "LPT1"},
                      NameCase{"/dev/ttyUSB0", nullptr, nullptr, "/dev/ttyUSB0"},
                      NameCase{"", nullptr, nullptr, ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
      // The index keeps the names unique, since COM1 and COM2 occur more than once, and keeps the
      // last one from being empty. Row 4 becomes "4_COM3_with_COM3_DEVICE", and the empty port
      // name becomes "14_".
      return std::to_string(info.index) + "_" + case_name(info.param.name) +
             (info.param.variable ? std::string("_with_") + info.param.variable : std::string());
    });

TEST(PortOpen, MissingDeviceIsEnoent) {
  // A start value that is neither success nor an errno code shows that open really wrote its
  // result.
  int error = -1;
  EXPECT_EQ(SerialPort::open("/dev/no-such-serial-device", &error), nullptr);
  EXPECT_EQ(error, ENOENT);

  // COM5 is first resolved through its variable, so the failure belongs to the path behind the
  // name and not to the name itself.
  ScopedEnv env("COM5_DEVICE", "/nonexistent/dir/ttyX");
  // Reset, or the ENOENT of the first open could satisfy the check below.
  error = -1;
  EXPECT_EQ(SerialPort::open("COM5", &error), nullptr);
  // 2 is the number of ENOENT on Linux, so here the failure is pinned by value as well as by name.
  EXPECT_EQ(error, 2);
}

TEST(PortOpen, UnknownSchemeIsEnoent) {
  int error = -1;
  // A scheme without a backend gives the same code as a device that is not there, so callers need
  // only one check for both.
  EXPECT_EQ(SerialPort::open("nosuchscheme://x", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

TEST(PortOpen, LoopSchemeIsBuiltIn) {
  int error = -1;
  auto port = SerialPort::open("loop://", &error);
  ASSERT_NE(port, nullptr);
  // Success has to write 0 over the -1; leaving the variable alone is not enough.
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(port->is_open());
  EXPECT_EQ(port->device(), "loop://");
}

// A stand-in backend that only records how it was reached.
TEST(PortOpen, RegisteredBackendGetsTheWholeUrl) {
  std::string seen;
  platform::register_serial_backend("faulty", [&seen](const std::string& url, int* error) {
    seen = url;
    *error = EACCES;
    return platform::SerialPortPtr();
  });
  // Two steps are chained here: COM6 resolves to the URL in its variable, and the scheme of that
  // URL then picks the backend.
  ScopedEnv env("COM6_DEVICE", "faulty://drop-every-third");
  int error = 0;
  EXPECT_EQ(SerialPort::open("COM6", &error), nullptr);
  // The code set by the factory has to reach the caller unchanged.
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(seen, "faulty://drop-every-third");

  // From here on the scheme is unknown again, so the next open has to end in ENOENT without
  // calling the lambda.
  platform::unregister_serial_backend("faulty");
  error = 0;
  // Cleared so that an empty string afterwards proves the lambda did not run a second time.
  seen.clear();
  EXPECT_EQ(SerialPort::open("faulty://again", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(seen.empty());
}

TEST(PortOpen, RegisteredBackendCanWrapTheLoop) {
  platform::register_serial_backend("wrapped", [](const std::string&, int* error) {
    // The factory calls SerialPort::open from inside SerialPort::open. A plain mutex held by the
    // outer call while the factory runs would deadlock here.
    return SerialPort::open("loop://", error);
  });
  int error = -1;
  auto port = SerialPort::open("wrapped://x", &error);
  // Unregistered before the assertions, because a failing ASSERT_NE returns at once and would
  // leave the backend behind for later tests.
  platform::unregister_serial_backend("wrapped");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(port->device(), "loop://");
}

TEST(PortOpen, FailingFactoryWithoutCodeStillReportsOne) {
  // This factory fails but ignores its error pointer, so a code can only come from open itself.
  platform::register_serial_backend("silent", [](const std::string&, int*) {
    return platform::SerialPortPtr();
  });
  int error = 0;
  EXPECT_EQ(SerialPort::open("silent://", &error), nullptr);
  platform::unregister_serial_backend("silent");
  // Any code but 0 will do: a null port together with 0 would look like success to a caller that
  // checks only the code.
  EXPECT_NE(error, 0);
}

// One rule for the options of every line, device or URL: an option unknown
// to the line and to its backend, given twice, or with a value not in its
// exact form is refused with EINVAL before anything is opened or connected,
// and the message names it; so is a path after loop:// and a "://" that is
// not at the start of the name.
struct OptionCase {
  const char* name;
  const char* device;
  const char* message;  // nullptr: accepted
  const char* kept;     // the name the backend gets, when accepted
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.device; }
OptionCase Refused(const char* name, const char* device, const char* message) { return {name, device, message, nullptr}; }
// Refused and Kept each leave the other's field null; the test tells the two kinds apart by
// message alone.
OptionCase Kept(const char* name, const char* device, const char* kept) { return {name, device, nullptr, kept}; }

class LineOptionRule : public ::testing::TestWithParam<OptionCase> {};

TEST_P(LineOptionRule, RefusedNamingTheOptionOrKept) {
  const OptionCase& c = GetParam();
  const platform::NamedLine line = platform::split_line_options(c.device);
  if (c.message == nullptr) {
    EXPECT_EQ(line.error, 0) << line.message;
    EXPECT_EQ(line.name, c.kept);
    return;
  }
  EXPECT_EQ(line.error, platform::kErrInvalid);
  EXPECT_EQ(line.message, c.message);
  int error = -1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SerialPort::open(c.device, &error), nullptr);
  // The whole of stderr is compared, so the message must appear once, with one newline and nothing
  // beside it. Fetching the text also ends the capture.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.message) + "\n");
  EXPECT_EQ(error, EINVAL);
}

// The limits of timeout are themselves accepted, 0.01 and 60, while 0.009 and 60.001 are not.
// 0.0101 lies in range but is refused for its fourth decimal. A repeated option is reported by its
// second occurrence, as 'timeout=2' shows. In RemoteAll, echo is taken out of the name the backend
// gets and the other options keep their order. A "://" behind the question mark does not turn a
// device path into a URL.
INSTANTIATE_TEST_SUITE_P(
    Options, LineOptionRule,
    ::testing::Values(
        Refused("LoopMisspeltEcho", "loop://?ecoh", "serial: loop://: option 'ecoh' is not known (echo)"),
        Refused("LoopWithAPath", "loop://inner", "serial: loop://inner: loop:// takes no path ('inner')"),
        Refused("LoopWithAPathAndEcho", "loop://x/y?echo", "serial: loop://x/y: loop:// takes no path ('x/y')"),
        Refused("LoopTimeout", "loop://?timeout=1", "serial: loop://: option 'timeout=1' is not known (echo)"),
        Refused("SocketTimeout", "socket://127.0.0.1:9?timeout=1",
                   "serial: socket://127.0.0.1:9: option 'timeout=1' is not known (echo)"),
        Refused("TimeoutHex", "rfc2217://127.0.0.1:9?timeout=0x3C",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout=0x3C' takes seconds from 0.01 to 60"),
        Refused("TimeoutLeadingSpace", "rfc2217://127.0.0.1:9?timeout= 1",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout= 1' takes seconds from 0.01 to 60"),
        Refused("TimeoutExponent", "rfc2217://127.0.0.1:9?timeout=1e1",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout=1e1' takes seconds from 0.01 to 60"),
        Refused("TimeoutSign", "rfc2217://127.0.0.1:9?timeout=+1",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout=+1' takes seconds from 0.01 to 60"),
        Refused("TimeoutBarePoint", "rfc2217://127.0.0.1:9?timeout=1.",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout=1.' takes seconds from 0.01 to 60"),
        Refused("TimeoutFourDecimals", "rfc2217://127.0.0.1:9?timeout=0.0101",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout=0.0101' takes seconds from 0.01 to 60"),
        Refused("TimeoutTooLong", "rfc2217://127.0.0.1:9?timeout=60.001",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout=60.001' takes seconds from 0.01 to 60"),
        Refused("TimeoutTooShort", "rfc2217://127.0.0.1:9?timeout=0.009",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout=0.009' takes seconds from 0.01 to 60"),
        Refused("TimeoutEmpty", "rfc2217://127.0.0.1:9?timeout",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout' takes seconds from 0.01 to 60"),
        Refused("TimeoutTwice", "rfc2217://127.0.0.1:9?timeout=1&timeout=2",
                   "serial: rfc2217://127.0.0.1:9: option 'timeout=2' is given twice"),
        Refused("IgnSetControlWithValue", "rfc2217://127.0.0.1:9?ign_set_control=1",
                   "serial: rfc2217://127.0.0.1:9: option 'ign_set_control=1' takes no value"),
        Refused("IgnSetControlTwice", "rfc2217://127.0.0.1:9?ign_set_control&ign_set_control",
                   "serial: rfc2217://127.0.0.1:9: option 'ign_set_control' is given twice"),
        Refused("RemoteMisspelt", "rfc2217://127.0.0.1:9?tiemout=1",
                   "serial: rfc2217://127.0.0.1:9: option 'tiemout=1' is not known (timeout, ign_set_control, echo)"),
        Refused("RemoteEchoTwice", "rfc2217://127.0.0.1:9?echo&timeout=1&echo",
                   "serial: rfc2217://127.0.0.1:9: option 'echo' is given twice"),
        Refused("RemoteEmptyItem", "rfc2217://127.0.0.1:9?timeout=1&",
                   "serial: rfc2217://127.0.0.1:9: option '' is empty"),
        Refused("DeviceWithAUrlInItsOption", "/dev/null?x=://",
                   "serial: /dev/null: option 'x=://' is not known (rs485, rts_on_send, delay_before_ms, "
                   "delay_after_ms, echo)"),
        Kept("LoopEcho", "loop://?echo", "loop://"),
        Kept("RemoteAll", "rfc2217://h:7000?timeout=0.5&echo&ign_set_control",
             "rfc2217://h:7000?timeout=0.5&ign_set_control"),
        Kept("RemoteLongest", "rfc2217://h:7000?timeout=60", "rfc2217://h:7000?timeout=60"),
        Kept("RemoteShortest", "rfc2217://h:7000?timeout=0.01", "rfc2217://h:7000?timeout=0.01"),
        Kept("DevicePathWithColons", "/tmp/a://b", "/tmp/a://b")),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

}  // namespace
