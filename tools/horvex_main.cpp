// horvex: a technician's tool for a time clock on a serial line, a simulated
// clock, and an end-to-end demo on that simulated clock.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "include/horvex.h"
#include "platform/shared_block.h"
#include "sim/clock_sim.h"
#include "sim/pty.h"
#include "tools/config_edit.h"

namespace {

std::atomic<bool> g_interrupted{false};
void on_signal(int) { g_interrupted = true; }

int usage() {
  std::fputs(
      "usage (common options: --port COMn (default COM1), --address A (default 1)):\n"
      "  horvex command COMMAND       send a command, print the exchange's result\n"
      "  horvex number                read the clock's number (command 10)\n"
      "  horvex punches [--command C] download the punch records, one a line\n"
      "  horvex table FILE [--after COMMAND]  send a table (after COMMAND, for packed tables)\n"
      "  horvex selftest              loopback-plug test of the port\n"
      "  horvex sim [--address A] [--number N] [--punches K]  a simulated clock on a pty\n"
      "  horvex demo                  the simulated clock end to end\n"
      "A usable stalvo.cfg must be in the current folder (the network driver is paused and\n"
      "restarted around each exchange).\n",
      stderr);
  return 2;
}

const char* result_text(int32_t code) {
  switch (code) {
    case HORVEX_OK: return "done";
    case 2: return "done, the list ended";
    case HORVEX_PORT_NOT_OPEN: return "the port cannot be opened";
    case HORVEX_NO_HEADER: return "no reply from the clock";
    case HORVEX_SHORT_HEADER: return "the reply's header was cut";
    case HORVEX_NO_END: return "the reply was cut or too long";
    case HORVEX_NO_CHECKSUM: return "the reply's checksum byte did not come";
    case HORVEX_BAD_FRAME: return "the reply was damaged or from another address";
    case HORVEX_TX_TIMEOUT: return "the frame did not leave the port in time";
    case HORVEX_TABLE_TOO_BIG: return "the table does not fit one frame";
    case -1: return "out of memory";
    default: return "error";
  }
}

struct Options {
  std::string port = "COM1";
  long address = 1;
  std::vector<std::string> args;
  long after = -1, command = -1, number = 123456, punches = 40;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](long& out, long min, long max) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      out = std::strtol(argv[++i], &end, 0);
      return *end == '\0' && out >= min && out <= max;
    };
    if (a == "--port" && i + 1 < argc) o.port = argv[++i];
    else if (a == "--address") { if (!num(o.address, 0, 65535)) return false; }
    else if (a == "--after") { if (!num(o.after, 0, 65535)) return false; }
    else if (a == "--command") { if (!num(o.command, 0, 65535)) return false; }
    else if (a == "--number") { if (!num(o.number, 0, 999999)) return false; }
    else if (a == "--punches") { if (!num(o.punches, 0, 100000)) return false; }
    else if (a.rfind("--", 0) == 0) return false;
    else o.args.push_back(a);
  }
  return true;
}

int open_port(const Options& o) {
  char name[16] = {0};
  std::snprintf(name, sizeof name, "%s", o.port.c_str());
  const uint32_t rc = AbrePorta(name);
  if (rc != 0) std::fprintf(stderr, "cannot open %s: %s\n", name, std::strerror(static_cast<int>(rc)));
  return static_cast<int>(rc);
}

// Downloads every page of punch records; returns the records and the last code.
int32_t download_punches(uint16_t address, uint16_t command, std::vector<std::string>& records) {
  for (int page = 0; page < 1000; ++page) {
    std::vector<char> text(2751, 0);
    const int32_t rc = RecebeDados(address, command, text.data());
    if (rc != 0 && rc != 2) return rc;
    for (size_t off = 0; off + 22 <= text.size() && text[off] == '+'; off += 22)
      records.emplace_back(text.data() + off, 20);
    if (rc == 2) return rc;
  }
  return 0;
}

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

int demo() {
  char tmpl[] = "/tmp/horvex-demo-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  std::filesystem::current_path(dir);
  int e = 0;
  auto clock_line = sim::PtyPair::create(&e);
  auto network_line = sim::PtyPair::create(&e);
  if (!clock_line || !network_line) {
    std::fprintf(stderr, "cannot make pseudo-terminals: %s\n", std::strerror(e));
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
  Options o;
  if (open_port(o) != 0) return 1;

  int32_t rc = TransmiteComando(address, 0x14);
  std::printf("command 0x14: %s (%d)\n", result_text(rc), rc);
  ok = ok && rc == 0;

  char number[8] = {0};
  rc = RecebeDados(address, 10, number);
  std::printf("number: %s (%s)\n", number, result_text(rc));
  ok = ok && rc == 0 && std::string(number) == "314159";

  std::vector<std::string> records;
  rc = download_punches(address, 0x20, records);
  std::printf("punch records (%zu, %s):\n", records.size(), result_text(rc));
  size_t matching = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    std::printf("  %s\n", records[i].c_str());
    if (i < punches.size() && records[i] == sim::punch_record_text(punches[i]).substr(0, 20)) ++matching;
  }
  const bool punches_ok = rc == 2 && records.size() == punches.size() && matching == punches.size();
  std::printf("%s\n", punches_ok ? "every record decoded exactly as the clock holds it"
                                 : "records differ from what the clock holds");
  ok = ok && punches_ok;

  rc = TransmiteComando(address, 160);
  const char table[] = "0123456789ABCDEF";
  rc = rc == 0 ? TransmiteTabela(address, 16, table) : rc;
  usleep(100000);
  const auto got = clock.last_table();
  const std::vector<uint8_t> want = {'0', '0', '8', 0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0};
  std::printf("packed table: %s, the clock %s it\n", result_text(rc), got == want ? "kept" : "did not keep");
  ok = ok && rc == 0 && got == want;

  clock.stop();
  platform::SharedBlock::unlink(shm);
  std::filesystem::current_path("/");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("%s\n", ok ? "clock demo passed" : "clock demo FAILED");
  return ok ? 0 : 1;
}

int sim_clock(const Options& o) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  int e = 0;
  auto line = sim::PtyPair::create(&e);
  if (!line) return 1;
  sim::ClockSim clock(line->master_fd(), static_cast<uint16_t>(o.address), static_cast<uint32_t>(o.number),
                      sample_punches(o.punches));
  clock.start();
  std::printf("simulated clock at address %ld on %s (COM1_DEVICE=%s); Ctrl-C ends\n", o.address,
              line->slave_path().c_str(), line->slave_path().c_str());
  std::fflush(stdout);
  while (!g_interrupted) usleep(100000);
  clock.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  Options o;
  if (!parse(argc, argv, o)) return usage();
  const uint16_t address = static_cast<uint16_t>(o.address);
  if (cmd == "demo") return demo();
  if (cmd == "sim") return sim_clock(o);
  if (cmd == "command") {
    if (o.args.size() != 1) return usage();
    if (open_port(o) != 0) return 1;
    const int32_t rc = TransmiteComando(address, static_cast<uint16_t>(std::strtol(o.args[0].c_str(), nullptr, 0)));
    std::printf("%s (%d)\n", result_text(rc), rc);
    return rc == 0 ? 0 : 1;
  }
  if (cmd == "number") {
    if (open_port(o) != 0) return 1;
    char number[8] = {0};
    const int32_t rc = RecebeDados(address, 10, number);
    if (rc != 0) {
      std::printf("%s (%d)\n", result_text(rc), rc);
      return 1;
    }
    std::printf("%s\n", number);
    return 0;
  }
  if (cmd == "punches") {
    if (open_port(o) != 0) return 1;
    std::vector<std::string> records;
    const int32_t rc = download_punches(address, static_cast<uint16_t>(o.command < 0 ? 0x20 : o.command), records);
    for (const auto& r : records) std::printf("%s\n", r.c_str());
    if (rc != 2) std::fprintf(stderr, "%s (%d)\n", result_text(rc), rc);
    return rc == 2 ? 0 : 1;
  }
  if (cmd == "table") {
    if (o.args.size() != 1) return usage();
    std::ifstream in(o.args[0], std::ios::binary);
    std::string table((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", o.args[0].c_str());
      return 1;
    }
    if (table.size() > 65535) {
      std::fprintf(stderr, "a table holds at most 65535 bytes\n");
      return 1;
    }
    if (open_port(o) != 0) return 1;
    if (o.after >= 0) {
      const int32_t rc = TransmiteComando(address, static_cast<uint16_t>(o.after));
      if (rc != 0) {
        std::printf("command %ld: %s (%d)\n", o.after, result_text(rc), rc);
        return 1;
      }
    }
    const int32_t rc = TransmiteTabela(address, static_cast<uint16_t>(table.size()), table.data());
    std::printf("%s (%d)\n", result_text(rc), rc);
    return rc == 0 ? 0 : 1;
  }
  if (cmd == "selftest") {
    if (open_port(o) != 0) return 1;
    const int32_t r = TestaSerial();
    if (r == 16) {
      std::printf("the port is not open\n");
      return 1;
    }
    if (r == 0) std::printf("passed: data, RTS/CTS and DTR/DSR all loop back\n");
    if (r & 1) std::printf("a byte did not come back: TXD/RXD not looped (no plug, or a broken data wire)\n");
    if (r & 2) std::printf("a byte came back changed: noise or a wrong line speed on TXD/RXD\n");
    if (r & 4) std::printf("CTS does not follow RTS: check the RTS-CTS wire of the plug or port\n");
    if (r & 8) std::printf("DSR does not follow DTR: check the DTR-DSR wire of the plug or port\n");
    FechaPorta();
    return r == 0 ? 0 : 1;
  }
  return usage();
}
