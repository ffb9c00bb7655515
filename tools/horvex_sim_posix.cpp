// SPDX-License-Identifier: MIT
// horvex demo and horvex sim: the simulated clock on a pseudo-terminal.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "horvex.h"
#include "platform/os/shared_block.h"
#include "sim/clock_sim.h"
#include "sim/pty.h"
#include "tools/config_edit.h"
#include "tools/horvex_tool.h"
#include "tools/os.h"
#include "wire/commands.h"

namespace horvex_tool {
namespace {

std::vector<sim::Punch> sample_punches(long n) {
  std::vector<sim::Punch> out;
  for (long i = 0; i < n; ++i) {
    sim::Punch p;
    p.day = 1 + static_cast<int>(i / 30) % 28;
    p.month = 3;
    p.year = 2026;
    p.hour = 8 + static_cast<int>(i % 30) / 6;
    p.minute = static_cast<int>(i * 7) % 60;
    p.number = 1 + static_cast<int>(i * 37) % 8000;
    p.code = i % 5 == 0 ? static_cast<int>(i % 50) : -1;
    out.push_back(p);
  }
  return out;
}

}  // namespace

int demo() {
  char tmpl[] = "/tmp/horvex-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("horvex: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  std::filesystem::current_path(dir);
  int e = 0;
  auto clock_line = sim::PtyPair::create(&e);
  auto network_line = sim::PtyPair::create(&e);
  if (!clock_line || !network_line) {
    std::fprintf(stderr, "horvex: cannot make pseudo-terminals: %s\n", std::strerror(e));
    return 1;
  }
  // The network driver needs its configuration even here; its terminals sit
  // on another line that stays silent.
  tools::ConfigImage cfg;
  std::string err;
  cfg.set_address(0, 11);
  cfg.set_app(0, "PROG.QEO", err);
  cfg.set_count(1);
  cfg.set_port_flag(3, true);
  cfg.set_uart(3, 0x3E8);
  tools::save_config("stalvo.cfg", cfg, err);
  setenv("COM1_DEVICE", clock_line->slave_path().c_str(), 1);
  setenv("COM3_DEVICE", network_line->slave_path().c_str(), 1);
  const std::string shm = "/horvex-demo-" + std::to_string(getpid());
  setenv("QUORVAN_SHM", shm.c_str(), 1);

  const uint16_t address = 5;
  const auto punches = sample_punches(60);
  sim::ClockSim clock(clock_line->master_fd(), address, 314159, punches);
  clock.start();
  bool ok = true;
  if (!open_default_port()) return 1;

  int32_t rc = TransmiteComando(address, 0x14);
  std::printf("command 0x14: %s\n", result_text(rc, address, "COM1").c_str());
  ok = ok && rc == 0;

  char number[8] = {0};
  rc = RecebeDados(address, wire::command::kClockNumber, number);
  std::printf("number: %s (%s)\n", number, result_text(rc, address, "COM1").c_str());
  ok = ok && rc == 0 && std::string(number) == "314159";

  const Download d = download_punches(address, sim::ClockSim::kPunchCommand);
  std::printf("punch records (%zu, %s):\n", d.records.size(),
              d.ended ? "the list ended" : result_text(d.rc, address, "COM1").c_str());
  size_t matching = 0;
  for (size_t i = 0; i < d.records.size(); ++i) {
    std::printf("  %s\n", d.records[i].c_str());
    if (i < punches.size() && d.records[i] == sim::punch_record_text(punches[i]).substr(0, 20)) ++matching;
  }
  const bool punches_ok = d.ended && d.records.size() == punches.size() && matching == punches.size();
  std::printf("%s\n", punches_ok ? "every record decoded exactly as the clock holds it"
                                 : "records differ from what the clock holds");
  ok = ok && punches_ok;

  rc = TransmiteComando(address, 160);
  const char table[] = "0123456789ABCDEF";
  rc = rc == 0 ? TransmiteTabela(address, 16, table) : rc;
  usleep(100000);
  const auto got = clock.last_table();
  const std::vector<uint8_t> want = {'0', '0', '8', 0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0};
  std::printf("packed table: %s, the clock %s it\n", result_text(rc, address, "COM1").c_str(),
              got == want ? "kept" : "did not keep");
  ok = ok && rc == 0 && got == want;

  clock.stop();
  platform::SharedBlock::unlink(shm);
  std::filesystem::current_path("/");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("%s\n", ok ? "clock demo passed" : "clock demo FAILED");
  return ok ? 0 : 1;
}

int sim_clock(long address, long number, long punches, const std::string& device) {
  tools::catch_interrupts(&g_interrupted);
  int e = 0;
  std::unique_ptr<sim::PtyPair> line;
  int fd = -1;
  if (!device.empty()) {
    fd = sim::open_line_device(device, &e);
    if (fd < 0) {
      std::fprintf(stderr, "horvex: cannot open %s: %s\n", device.c_str(), std::strerror(e));
      return 1;
    }
  } else {
    line = sim::PtyPair::create(&e);
    if (!line) {
      std::fprintf(stderr, "horvex: cannot make a pseudo-terminal: %s\n", std::strerror(e));
      return 1;
    }
    fd = line->master_fd();
  }
  sim::ClockSim clock(fd, static_cast<uint16_t>(address), static_cast<uint32_t>(number),
                      sample_punches(punches));
  clock.start();
  if (line)
    std::printf("simulated clock at address %ld on %s (COM1_DEVICE=%s); Ctrl-C ends\n", address,
                line->slave_path().c_str(), line->slave_path().c_str());
  else
    std::printf("simulated clock at address %ld on %s; Ctrl-C ends\n", address, device.c_str());
  std::fflush(stdout);
  while (!g_interrupted) usleep(100000);
  clock.stop();
  if (!line) ::close(fd);
  return 0;
}

}  // namespace horvex_tool
