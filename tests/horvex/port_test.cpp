// SPDX-License-Identifier: MIT
// Port handling of the clock library in process, over the fakeplug backend.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "horvex.h"
#include "horvex/commands.h"
#include "platform/serial/uart.h"
#include "tests/horvex/clock_fixture.h"

namespace {

using PortHandling = ClockLibraryTest;

TEST_F(PortHandling, NamesAreCutUpperCasedAndRecorded) {
  struct Case {
    const char* given;
    const char* becomes;
    int com;
    uint16_t base;
  };
  std::shared_ptr<fakeplug::Line> lines[] = {nullptr, line_for(1), line_for(2), line_for(3), line_for(4)};
  for (const Case& c : {Case{"com2", "COM2", 2, 0x2F8}, Case{"COM12", "COM1", 1, 0x3F8},
                        Case{"cOm3", "COM3", 3, 0x3E8}, Case{"Com1xyz", "COM1", 1, 0x3F8},
                        Case{"com4", "COM4", 4, 0x2E8}}) {
    char buffer[16] = {};
    std::strcpy(buffer, c.given);
    const int opens_before = lines[c.com]->opens;
    EXPECT_EQ(horvex::AbrePorta(buffer), 0u) << c.given;
    EXPECT_STREQ(buffer, c.becomes);
    EXPECT_STREQ(horvex::ProcessClockPort().name, c.becomes);
    EXPECT_EQ(horvex::ProcessClockPort().uart_base, c.base) << c.given;
    ASSERT_TRUE(horvex::ProcessClockPort().handle) << c.given;
    EXPECT_EQ(lines[c.com]->opens, opens_before + 1) << c.given;
    EXPECT_EQ(horvex::FechaPorta(), 0u);
    EXPECT_FALSE(horvex::ProcessClockPort().handle);
  }
}

TEST_F(PortHandling, NetworkEngineLetsGoFirstAndStartsAgainAtEveryExit) {
  using Calls = std::vector<std::string>;
  const auto line = line_for(2);
  char name[] = "COM2";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  EXPECT_EQ(line->log, (Calls{"EndCom", "open", "queues", "settings", "StartCom"}));
  line->log.clear();
  ASSERT_EQ(horvex::AbrePorta(name), 0u);  // already open
  EXPECT_EQ(line->log, (Calls{"EndCom", "StartCom"}));
  line->log.clear();
  ASSERT_EQ(horvex::FechaPorta(), 0u);
  EXPECT_EQ(line->log, (Calls{"close", "StartCom"}));
  line->log.clear();
  ASSERT_EQ(horvex::FechaPorta(), 0u);  // nothing open
  EXPECT_EQ(line->log, (Calls{"StartCom"}));

  network_stand_in::journal().clear();
  char missing[] = "COM7";
  EXPECT_EQ(horvex::AbrePorta(missing), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(network_stand_in::journal(), (Calls{"EndCom", "StartCom"}));
  line->set_settings_result = EINVAL;
  network_stand_in::journal().clear();
  EXPECT_EQ(horvex::AbrePorta(name), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(network_stand_in::journal(), (Calls{"EndCom", "StartCom"}));
  network_stand_in::journal().clear();
  EXPECT_EQ(horvex::AbrePorta(nullptr), static_cast<uint32_t>(EINVAL));
  EXPECT_TRUE(network_stand_in::journal().empty());
}

TEST_F(PortHandling, ShortNamesAreNotWrittenPastTheirEnd) {
  char buffer[8] = {'c', 'o', 'm', '\0', 'x', 'y', 'z', '\0'};
  EXPECT_EQ(horvex::AbrePorta(buffer), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(std::string(buffer, 8), std::string("COM\0xyz\0", 8));
  EXPECT_STREQ(horvex::ProcessClockPort().name, "");
}

TEST_F(PortHandling, UnknownNamesOpenButKeepTheRecordedPort) {
  const auto five = line_for(5);
  char name[] = "com5";
  EXPECT_EQ(horvex::AbrePorta(name), 0u);
  EXPECT_STREQ(name, "COM5");
  EXPECT_EQ(five->opens, 1);
  EXPECT_STREQ(horvex::ProcessClockPort().name, "");
  EXPECT_EQ(horvex::ProcessClockPort().uart_base, 0);
  EXPECT_EQ(horvex::FechaPorta(), 0u);

  const auto two = line_for(2);
  char com2[] = "COM2";
  ASSERT_EQ(horvex::AbrePorta(com2), 0u);
  ASSERT_EQ(horvex::FechaPorta(), 0u);
  char lpt1[] = "lpt1";
  EXPECT_EQ(horvex::AbrePorta(lpt1), static_cast<uint32_t>(ENOENT));
  EXPECT_STREQ(lpt1, "LPT1");
  EXPECT_STREQ(horvex::ProcessClockPort().name, "COM2");
  EXPECT_EQ(horvex::ProcessClockPort().uart_base, 0x2F8);
  EXPECT_FALSE(horvex::ProcessClockPort().handle);
}

TEST_F(PortHandling, LineSettingsGoOverThePortsOwn) {
  const auto line = line_for(1);
  platform::CommSettings& r = line->reported;
  r.DCBlength = 30; r.BaudRate = 9600; r.fBinary = 0; r.fParity = 1; r.fOutxCtsFlow = 1;
  r.fOutxDsrFlow = 1; r.fDtrControl = 2; r.fDsrSensitivity = 1; r.fTXContinueOnXoff = 0;
  r.fOutX = 1; r.fInX = 1; r.fErrorChar = 1; r.fNull = 1; r.fRtsControl = 2; r.fAbortOnError = 1;
  r.fDummy2 = 0x1234; r.wReserved = 5; r.XonLim = 111; r.XoffLim = 222; r.ByteSize = 7;
  r.Parity = 2; r.StopBits = 2; r.XonChar = 'q'; r.XoffChar = 's'; r.ErrorChar = '?';
  r.EofChar = 0x1A; r.EvtChar = 0x7E; r.wReserved1 = 9;

  char name[] = "COM1";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  EXPECT_EQ(line->in_queue, 4096u);
  EXPECT_EQ(line->out_queue, 4096u);
  ASSERT_EQ(line->applied.size(), 1u);
  platform::CommSettings e;
  e.DCBlength = 28; e.BaudRate = 57600; e.fBinary = 1; e.fParity = 0; e.fOutxCtsFlow = 0;
  e.fOutxDsrFlow = 0; e.fDtrControl = 0; e.fDsrSensitivity = 0; e.fTXContinueOnXoff = 1;
  e.fOutX = 0; e.fInX = 0; e.fErrorChar = 0; e.fNull = 0; e.fRtsControl = 0; e.fAbortOnError = 0;
  e.fDummy2 = 0x1234; e.wReserved = 0; e.XonLim = 111; e.XoffLim = 222; e.ByteSize = 8;
  e.Parity = 0; e.StopBits = 0; e.XonChar = 'q'; e.XoffChar = 's'; e.ErrorChar = '?';
  e.EofChar = 0x1A; e.EvtChar = 0x7E; e.wReserved1 = 9;
  EXPECT_TRUE(line->applied[0] == e);
  EXPECT_EQ(line->applied[0].BaudRate, 57600u);
  EXPECT_EQ(line->applied[0].XonLim, 111);
}

TEST_F(PortHandling, SecondOpenNeitherReopensNorReconfigures) {
  const auto line = line_for(1);
  char first[] = "COM1";
  char second[] = "com1";
  EXPECT_EQ(horvex::AbrePorta(first), 0u);
  EXPECT_EQ(horvex::AbrePorta(second), 0u);
  EXPECT_EQ(line->opens, 1);
  EXPECT_EQ(line->applied.size(), 1u);
  EXPECT_EQ(line->closes, 0);
}

TEST_F(PortHandling, FailedConfigurationLeavesThePortOpen) {
  struct Case {
    int queues, get, set;
    uint32_t code;
  };
  for (const Case& c : {Case{EIO, 0, 0, EIO}, Case{0, EBADF, 0, EBADF}, Case{0, 0, EINVAL, EINVAL}}) {
    fakeplug::uninstall();
    fakeplug::install();
    const auto line = line_for(1);
    line->setup_queues_result = c.queues;
    line->get_settings_result = c.get;
    line->set_settings_result = c.set;
    char name[] = "COM1";
    EXPECT_EQ(horvex::AbrePorta(name), c.code);
    EXPECT_TRUE(horvex::ProcessClockPort().handle);
    const size_t applied = line->applied.size();
    char again[] = "COM1";
    EXPECT_EQ(horvex::AbrePorta(again), 0u);
    EXPECT_EQ(line->opens, 1);
    EXPECT_EQ(line->applied.size(), applied);
    EXPECT_EQ(horvex::FechaPorta(), 0u);
    EXPECT_EQ(line->closes, 1);
    EXPECT_FALSE(horvex::ProcessClockPort().handle);
  }
}

TEST_F(PortHandling, CloseOfAClosedPortAndAFailedClose) {
  EXPECT_EQ(horvex::FechaPorta(), 0u);
  const auto line = line_for(2);
  char name[] = "COM2";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  line->close_failures = 1;
  EXPECT_EQ(horvex::FechaPorta(), static_cast<uint32_t>(EIO));
  EXPECT_TRUE(horvex::ProcessClockPort().handle);
  EXPECT_EQ(horvex::FechaPorta(), 0u);
  EXPECT_FALSE(horvex::ProcessClockPort().handle);
  EXPECT_EQ(line->closes, 2);
}

TEST_F(PortHandling, RegistersAnswerForTheOpenPortOnly) {
  const auto line = line_for(3);
  char name[] = "COM3";
  ASSERT_EQ(horvex::AbrePorta(name), 0u);
  line->transmitter_stuck = true;
  EXPECT_EQ(platform::DlPortReadPortUchar(0x3E8 + 5) & platform::LSR_TEMT, 0);
  ASSERT_EQ(horvex::FechaPorta(), 0u);
  EXPECT_EQ(platform::DlPortReadPortUchar(0x3E8 + 5), 0xFF);
}

}  // namespace
