// SPDX-License-Identifier: MIT
// Port names, what they open, and the backends registered by URL scheme.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/serial/serial_port.h"

namespace {

using platform::SerialPort;

// Sets (or clears) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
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
  const char* value;
  const char* device;
};

// Case names for CTest: letters, digits and underscores only.
inline std::string case_name(std::string text) {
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
  std::optional<ScopedEnv> set;
  if (c.variable) set.emplace(c.variable, c.value);
  EXPECT_EQ(platform::resolve_port_device(c.name), c.device);
}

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
      return std::to_string(info.index) + "_" + case_name(info.param.name) +
             (info.param.variable ? std::string("_with_") + info.param.variable : std::string());
    });

TEST(PortOpen, MissingDeviceIsEnoent) {
  int error = -1;
  EXPECT_EQ(SerialPort::open("/dev/no-such-serial-device", &error), nullptr);
  EXPECT_EQ(error, ENOENT);

  ScopedEnv env("COM5_DEVICE", "/nonexistent/dir/ttyX");
  error = -1;
  EXPECT_EQ(SerialPort::open("COM5", &error), nullptr);
  EXPECT_EQ(error, 2);
}

TEST(PortOpen, UnknownSchemeIsEnoent) {
  int error = -1;
  EXPECT_EQ(SerialPort::open("nosuchscheme://x", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

TEST(PortOpen, LoopSchemeIsBuiltIn) {
  int error = -1;
  auto port = SerialPort::open("loop://", &error);
  ASSERT_NE(port, nullptr);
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
  ScopedEnv env("COM6_DEVICE", "faulty://drop-every-third");
  int error = 0;
  EXPECT_EQ(SerialPort::open("COM6", &error), nullptr);
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(seen, "faulty://drop-every-third");

  platform::unregister_serial_backend("faulty");
  error = 0;
  seen.clear();
  EXPECT_EQ(SerialPort::open("faulty://again", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(seen.empty());
}

TEST(PortOpen, RegisteredBackendCanWrapTheLoop) {
  platform::register_serial_backend("wrapped", [](const std::string&, int* error) {
    return SerialPort::open("loop://inner", error);
  });
  int error = -1;
  auto port = SerialPort::open("wrapped://x", &error);
  platform::unregister_serial_backend("wrapped");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(port->device(), "loop://inner");
}

TEST(PortOpen, FailingFactoryWithoutCodeStillReportsOne) {
  platform::register_serial_backend("silent", [](const std::string&, int*) {
    return platform::SerialPortPtr();
  });
  int error = 0;
  EXPECT_EQ(SerialPort::open("silent://", &error), nullptr);
  platform::unregister_serial_backend("silent");
  EXPECT_NE(error, 0);
}

}  // namespace
