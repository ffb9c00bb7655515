// SPDX-License-Identifier: MIT
// No C++ exception crosses an export of libquorvan: an allocation that fails
// inside an unguarded export (or around a guarded one's body) comes back as
// the export's documented result, and the library works on afterwards.
//
// The test replaces the global operator new, which libquorvan.so takes from
// the program like every other user of the C++ runtime, so that it fails on
// demand on the calling thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "quorvan.h"
#include "tests/support/blackbox.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHIELD_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHIELD_TEST_SANITIZED 1
#endif

namespace {
thread_local bool t_fail_new = false;
}  // namespace

// The sanitizers bring operator new of their own: there the cases skip.
#if !defined(SHIELD_TEST_SANITIZED)
#if defined(__GNUC__) && !defined(__clang__)
// This pair is the replacement: new and delete are malloc and free here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (t_fail_new) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

struct ShieldCase {
  const char* name;
  std::function<int32_t()> call;
  int32_t without_memory;  // the documented "not done" result
  int32_t afterwards;      // the same call with memory, no device behind COM1
};

void PrintTo(const ShieldCase& c, std::ostream* os) { *os << c.name; }

class ExportShield : public ::testing::TestWithParam<ShieldCase> {
 protected:
  void SetUp() override {
#if defined(SHIELD_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizer's own operator new cannot be replaced";
#endif
    // COM1 names a device that does not exist: opening it fails with 2.
    testsupport::Sandbox::map_port(1, (sandbox_.dir() / "no-such-device").string());
  }
  testsupport::Sandbox sandbox_;
};

// Runs call on a thread of its own, whose every allocation fails; reports
// whether an exception came out of the export.
int32_t WithoutMemory(const std::function<int32_t()>& call, bool& threw) {
  int32_t result = -12345;
  threw = false;
  std::thread t([&] {
    t_fail_new = true;
    try {
      result = call();
    } catch (...) {
      threw = true;
    }
    t_fail_new = false;
  });
  t.join();
  return result;
}

TEST_P(ExportShield, AFailedAllocationComesBackAsTheExportsResult) {
  const ShieldCase& c = GetParam();
  bool threw = false;
  EXPECT_EQ(WithoutMemory(c.call, threw), c.without_memory);
  EXPECT_FALSE(threw) << "an exception crossed " << c.name;
  EXPECT_EQ(c.call(), c.afterwards) << "the library works on after the failure";
}

const uint16_t kPollList[] = {21};

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportShield,
    ::testing::Values(
        ShieldCase{"AbrePorta", [] { return quorvan_AbrePorta("COM1", 1, kPollList); }, ENOMEM, ENOENT},
        ShieldCase{"PumpMessages", [] { return quorvan_PumpMessages(0); }, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
