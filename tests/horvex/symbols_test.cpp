// SPDX-License-Identifier: MIT
// Both libraries export AbrePorta. A host that loads libquorvan.so first and
// globally must still get horvex's own AbrePorta inside libhorvex, while
// StartCom and EndCom reach libquorvan.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "tests/horvex/pty_fixture.h"

namespace {

using blackbox::HostProcess;
using blackbox::Horvex;
using blackbox::Script;
using Bytes = std::vector<uint8_t>;

TEST_F(ClockOverPty, QuorvanLoadedGloballyFirstDoesNotCaptureOurAbrePorta) {
  HostProcess host(
      [](Horvex& h, Script& s) {
        void* quorvan = dlopen(QUORVAN_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
        if (quorvan == nullptr) return s.say(std::string("quorvan: ") + dlerror());
        auto nterm = reinterpret_cast<int32_t (*)()>(dlsym(quorvan, "NTerm"));
        if (nterm == nullptr) return s.say("no NTerm");
        s.say("terminals", nterm());
        if (std::string error = h.load(); !error.empty()) return s.say("horvex: " + error);
        s.say("distinct", reinterpret_cast<void*>(h.AbrePorta) != dlsym(RTLD_DEFAULT, "AbrePorta"));
        char name[] = "com2";
        s.say("open " + std::to_string(h.AbrePorta(name)) + " " + name);
        // StartCom of libquorvan ran the engine's start: it counted the
        // configuration's three terminals.
        s.say("terminals", nterm());
        s.say("send", h.TransmiteComando(5, 0x14));  // on the port just opened
        s.say("send", h.TransmiteComando(5, 0x14));  // reopened by name inside horvex
        s.say("selftest", h.TestaSerial());          // closed again by horvex
      },
      false);
  const Bytes frame = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x14, 0x00, 0x02, 0x00, 0x00, 0x10, 0x03, 0xBE};
  const Bytes reply = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x00, 0x10, 0x03, 0xC0};
  EXPECT_EQ(host.next(), "terminals 0");
  EXPECT_EQ(host.next(), "distinct 1");
  EXPECT_EQ(host.next(), "open 0 COM2");
  EXPECT_EQ(host.next(), "terminals 3");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(frame_on(*clock_), frame) << i;
    ASSERT_TRUE(clock_->write(reply));
    EXPECT_EQ(host.next(), "send 0") << i;
  }
  EXPECT_EQ(host.next(), "selftest 16");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
