// quorvan: try the terminal network driver without hardware (demo, sim), run
// it on a real line (run), and edit its configuration (config).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "include/quorvan.h"
#include "platform/shared_block.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tools/config_edit.h"
#include "tools/live_view.h"

namespace {

std::atomic<bool> g_interrupted{false};
void on_signal(int) { g_interrupted = true; }
void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int usage() {
  std::fputs(
      "usage:\n"
      "  quorvan demo [--terminals N] [--seconds S] [--keep]\n"
      "      the whole system on a simulated network, no hardware needed\n"
      "  quorvan run\n"
      "      the driver on the line of ./stalvo.cfg until Ctrl-C\n"
      "  quorvan sim [--terminals N] [--first-address A] [--request-rate R]\n"
      "      only the simulated network, on a new pseudo-terminal\n"
      "  quorvan config show [-f FILE]\n"
      "  quorvan config new [-f FILE] --terminal SLOT:ADDRESS[:APPFILE]... [--port COMn]\n"
      "                     [--uart COMn=BASE] [--count N]\n"
      "  quorvan config set [-f FILE] FIELD VALUE   (count, port, address.N, app.N, uart.COMn)\n",
      stderr);
  return 2;
}

bool take_int(int argc, char** argv, int& i, long min, long max, long& out) {
  if (i + 1 >= argc) return false;
  char* end = nullptr;
  long v = std::strtol(argv[++i], &end, 0);
  if (*end || v < min || v > max) return false;
  out = v;
  return true;
}

struct Rotation {
  std::map<uint16_t, uint64_t> last_polls;
  std::map<uint16_t, bool> fast;
  void update(const std::map<uint16_t, uint64_t>& polls) {
    uint64_t most = 0;
    for (auto& [a, p] : polls) most = std::max(most, p - last_polls[a]);
    for (auto& [a, p] : polls) {
      // Fast rotation polls at every visit, slow at one in 21.
      if (most >= 4) fast[a] = (p - last_polls[a]) * 4 >= most;
      last_polls[a] = p;
    }
  }
};

// ---- demo -------------------------------------------------------------

int demo(int argc, char** argv) {
  long terminals = 4, seconds = 20;
  bool keep = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--terminals") {
      if (!take_int(argc, argv, i, 1, 32, terminals)) return usage();
    } else if (a == "--seconds") {
      if (!take_int(argc, argv, i, 1, 3600, seconds)) return usage();
    } else if (a == "--keep") {
      keep = true;
    } else {
      return usage();
    }
  }
  catch_interrupts();

  char tmpl[] = "/tmp/quorvan-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  std::filesystem::current_path(dir);

  // One signed program for the first terminal: it asks for it and rebuilds it.
  std::mt19937 rng(7);
  std::vector<uint8_t> program(6000);
  for (auto& b : program) b = static_cast<uint8_t>(rng());
  {
    std::ofstream f("PROG.QEO", std::ios::binary);
    f.write("QELDROX", 7);
    f.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
  }
  tools::ConfigImage cfg;
  std::string err;
  std::vector<sim::TerminalSpec> specs;
  for (int slot = 0; slot < terminals; ++slot) {
    const uint16_t address = static_cast<uint16_t>(11 + slot);
    cfg.set_address(slot, address);
    cfg.set_app(slot, slot == 0 ? "PROG.QEO" : ".QEO", err);
    sim::TerminalSpec t;
    t.address = address;
    t.script = {27, 28, 34, 31};
    if (slot == 0) {
      t.script.insert(t.script.begin(), 2);
      t.program = program;
      t.program_load_address = 38400;
    }
    t.texts_out = {"terminal " + std::to_string(address) + " reporting"};
    t.random_request_rate = 0.01;
    specs.push_back(t);
  }
  cfg.set_count(static_cast<int>(terminals));
  cfg.set_port_flag(1, true);
  cfg.set_uart(1, 0x3F8);
  if (!tools::save_config("stalvo.cfg", cfg, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }

  int e = 0;
  auto line = sim::PtyPair::create(&e);
  if (!line) {
    std::fprintf(stderr, "cannot make a pseudo-terminal: %s\n", std::strerror(e));
    return 1;
  }
  setenv("COM1_DEVICE", line->slave_path().c_str(), 1);
  const std::string shm = "/quorvan-demo-" + std::to_string(getpid());
  setenv("QUORVAN_SHM", shm.c_str(), 1);

  sim::TerminalNetwork net(line->master_fd(), specs, 11);
  net.start();

  std::printf("demo folder %s, line %s, %ld terminals\n", dir.c_str(), line->slave_path().c_str(),
              terminals);
  const int32_t rc = StartCom();
  if (rc != 0) {
    std::fprintf(stderr, "StartCom failed with %d\n", rc);
    net.stop();
    return 1;
  }
  std::vector<std::string> posted(static_cast<size_t>(terminals));
  for (int slot = 0; slot < terminals; ++slot) {
    posted[slot] = "hello terminal " + std::to_string(11 + slot);
    SendToTerm(static_cast<uint16_t>(slot), posted[slot].c_str());
  }

  const auto t0 = Clock::now();
  auto last_draw = t0 - std::chrono::seconds(1);
  std::vector<std::string> read_back(static_cast<size_t>(terminals));
  Rotation rotation;
  int comm_errors = 0;
  bool all_done = false;
  Clock::time_point done_at{};
  const size_t blocks_expected = (program.size() + 799) / 800;
  auto check = [&](int slot, const sim::TerminalStats& s) {
    bool ok = s.served_by_code.count(27) && s.served_by_code.count(28) && s.texts_out > 0 &&
              !s.texts_in.empty() && s.texts_in.front() == posted[slot] &&
              read_back[slot] == specs[slot].texts_out.front();
    if (slot == 0) ok = ok && s.download.intact;
    return ok;
  };
  while (!g_interrupted && seconds_since(t0) < seconds) {
    PumpMessages(50);
    comm_errors += CommError();
    if (Clock::now() - last_draw < std::chrono::milliseconds(250)) continue;
    last_draw = Clock::now();
    std::vector<tools::TerminalRow> rows;
    std::map<uint16_t, uint64_t> polls;
    bool done = true;
    for (int slot = 0; slot < terminals; ++slot) {
      char text[251] = {0};
      if (ReadFromTerm(static_cast<uint16_t>(slot), text) > 0) read_back[slot] = text;
      const auto s = net.stats(specs[slot].address);
      polls[specs[slot].address] = s.polls;
      tools::TerminalRow r;
      r.address = specs[slot].address;
      r.slot = slot;
      r.last_request = s.last_request;
      r.served = s.requests_served;
      r.texts_in = s.texts_in.size();
      r.texts_out = s.texts_out;
      r.nacks = s.nacks;
      if (slot == 0) {
        r.blocks = s.download.blocks;
        r.blocks_expected = blocks_expected;
        r.download_done = s.download.finished;
      }
      rows.push_back(r);
      done = done && check(slot, s);
    }
    rotation.update(polls);
    for (auto& r : rows) r.fast = rotation.fast[r.address];
    const std::string view = tools::render_view(rows, seconds_since(t0), comm_errors,
                                                done ? "every terminal served" : "");
    if (tools::redraw_supported()) {
      std::printf("\x1b[H\x1b[J%s", view.c_str());
    } else if (static_cast<int>(seconds_since(t0) * 4) % 8 == 0 || done) {
      std::printf("%s", view.c_str());
    }
    std::fflush(stdout);
    if (done && !all_done) {
      all_done = true;
      done_at = Clock::now();
    }
    if (all_done && Clock::now() - done_at > std::chrono::seconds(1)) break;
  }
  EndCom();
  net.stop();

  std::printf("\nsummary after %.1f s%s:\n", seconds_since(t0), g_interrupted ? " (interrupted)" : "");
  bool ok = true;
  for (int slot = 0; slot < terminals; ++slot) {
    const auto s = net.stats(specs[slot].address);
    const bool good = check(slot, s);
    ok = ok && good;
    std::printf("  terminal %u (slot %d): polled %llu, served %llu, time \"%s\", date \"%s\", "
                "text in \"%s\", text out \"%s\"%s  %s\n",
                specs[slot].address, slot, static_cast<unsigned long long>(s.polls),
                static_cast<unsigned long long>(s.requests_served), s.time_text.c_str(),
                s.date_text.c_str(), s.texts_in.empty() ? "" : s.texts_in.front().c_str(),
                read_back[slot].c_str(),
                slot == 0 ? (s.download.intact ? ", program downloaded intact"
                                               : ", program download NOT intact")
                          : "",
                good ? "ok" : "INCOMPLETE");
  }
  std::printf("%s\n", ok ? "every terminal was polled and served" : "not every terminal was served");
  platform::SharedBlock::unlink(shm);
  std::filesystem::current_path("/");
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return ok ? 0 : 1;
}

// ---- run --------------------------------------------------------------

int run_line() {
  catch_interrupts();
  tools::ConfigImage cfg;
  std::string err;
  if (!tools::load_config("stalvo.cfg", cfg, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  for (const auto& p : tools::config_problems(cfg)) std::fprintf(stderr, "warning: %s\n", p.c_str());
  const int32_t rc = StartCom();
  if (rc != 0)
    std::fprintf(stderr, "the port cannot be opened yet (error %d); retrying every 4 s\n", rc);
  const auto t0 = Clock::now();
  std::map<int, std::string> last_text;
  int comm_errors = 0;
  while (!g_interrupted) {
    PumpMessages(1000);
    comm_errors += CommError();
    std::printf("%7.1f s  terminals %d  line errors %d\n", seconds_since(t0), NTerm(), comm_errors);
    for (int slot = 0; slot < 32; ++slot) {
      if (cfg.address(slot) == 0) continue;
      char text[251] = {0};
      if (ReadFromTerm(static_cast<uint16_t>(slot), text) > 0 && last_text[slot] != text) {
        last_text[slot] = text;
        std::printf("  terminal %u (slot %d) says: %s\n", cfg.address(slot), slot, text);
      }
    }
    std::fflush(stdout);
  }
  EndCom();
  return 0;
}

// ---- sim --------------------------------------------------------------

int run_sim(int argc, char** argv) {
  long terminals = 4, first = 11;
  double rate = 0.05;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--terminals") {
      if (!take_int(argc, argv, i, 1, 32, terminals)) return usage();
    } else if (a == "--first-address") {
      if (!take_int(argc, argv, i, 2, 65535 - 32, first)) return usage();
    } else if (a == "--request-rate" && i + 1 < argc) {
      rate = std::atof(argv[++i]);
    } else {
      return usage();
    }
  }
  catch_interrupts();
  int e = 0;
  auto line = sim::PtyPair::create(&e);
  if (!line) {
    std::fprintf(stderr, "cannot make a pseudo-terminal: %s\n", std::strerror(e));
    return 1;
  }
  std::vector<sim::TerminalSpec> specs;
  for (long i = 0; i < terminals; ++i) {
    sim::TerminalSpec t;
    t.address = static_cast<uint16_t>(first + i);
    t.random_request_rate = rate;
    specs.push_back(t);
  }
  sim::TerminalNetwork net(line->master_fd(), specs);
  net.start();
  std::printf("simulated network of %ld terminals (addresses %ld..%ld) on %s\n", terminals, first,
              first + terminals - 1, line->slave_path().c_str());
  std::printf("point a port at it, e.g. COM1_DEVICE=%s; Ctrl-C ends\n", line->slave_path().c_str());
  std::fflush(stdout);
  while (!g_interrupted) {
    for (int i = 0; i < 50 && !g_interrupted; ++i) usleep(100000);
    for (uint16_t a : net.addresses()) {
      auto s = net.stats(a);
      std::printf("  %5u: polls %llu, requests served %llu, nacks %llu\n", a,
                  static_cast<unsigned long long>(s.polls),
                  static_cast<unsigned long long>(s.requests_served),
                  static_cast<unsigned long long>(s.nacks));
    }
    std::fflush(stdout);
  }
  net.stop();
  return 0;
}

// ---- config -----------------------------------------------------------

int config(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string verb = argv[2];
  std::string file = "stalvo.cfg";
  std::vector<std::string> rest;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc) file = argv[++i];
    else rest.push_back(argv[i]);
  }
  tools::ConfigImage cfg;
  std::string err;
  if (verb == "show") {
    if (!rest.empty()) return usage();
    if (!tools::load_config(file, cfg, err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    std::fputs(tools::describe_config(cfg).c_str(), stdout);
    return 0;
  }
  if (verb == "set") {
    if (rest.size() != 2) return usage();
    if (!tools::load_config(file, cfg, err) || !tools::set_config_field(cfg, rest[0], rest[1], err) ||
        !tools::save_config(file, cfg, err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  if (verb == "new") {
    static const uint16_t kBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    for (int com = 1; com <= 4; ++com) cfg.set_uart(com, kBases[com - 1]);
    int declared = 0;
    long count = -1;
    std::string port = "COM1";
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      const bool has_value = i + 1 < rest.size();
      if (a == "--terminal" && has_value) {
        const std::string v = rest[++i];
        const size_t c1 = v.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
        if (c1 == std::string::npos ||
            !tools::set_config_field(cfg, "address." + v.substr(0, c1),
                                     v.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), err) ||
            (c2 != std::string::npos &&
             !tools::set_config_field(cfg, "app." + v.substr(0, c1), v.substr(c2 + 1), err))) {
          std::fprintf(stderr, "--terminal %s: %s\n", v.c_str(), err.empty() ? "SLOT:ADDRESS[:APPFILE]" : err.c_str());
          return 1;
        }
        ++declared;
      } else if (a == "--port" && has_value) {
        port = rest[++i];
      } else if (a == "--uart" && has_value) {
        const std::string v = rest[++i];
        const size_t eq = v.find('=');
        if (eq == std::string::npos || !tools::set_config_field(cfg, "uart." + v.substr(0, eq), v.substr(eq + 1), err)) {
          std::fprintf(stderr, "--uart %s: %s\n", v.c_str(), err.empty() ? "COMn=BASE" : err.c_str());
          return 1;
        }
      } else if (a == "--count" && has_value) {
        count = std::strtol(rest[++i].c_str(), nullptr, 0);
      } else {
        return usage();
      }
    }
    if (!tools::set_config_field(cfg, "port", port, err) ||
        !tools::set_config_field(cfg, "count", std::to_string(count < 0 ? declared : count), err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    const auto problems = tools::config_problems(cfg);
    if (!problems.empty()) {
      for (const auto& p : problems) std::fprintf(stderr, "refused: %s\n", p.c_str());
      return 1;
    }
    if (!tools::save_config(file, cfg, err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "demo") return demo(argc, argv);
  if (cmd == "run") return argc == 2 ? run_line() : usage();
  if (cmd == "sim") return run_sim(argc, argv);
  if (cmd == "config") return config(argc, argv);
  return usage();
}
