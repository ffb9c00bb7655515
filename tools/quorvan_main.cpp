// quorvan: try the terminal network driver without hardware (demo, sim), run
// it on a real line (run), and edit its configuration (config).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "include/quorvan.h"
#include "tools/arguments.h"
#include "tools/config_edit.h"
#include "tools/live_view.h"
#include "tools/os.h"
#include "tools/quorvan_tool.h"
#include "tools/serial_devices.h"
#include "tools/trace_reader.h"

namespace quorvan_tool {

std::atomic<bool> g_interrupted{false};
void catch_interrupts() { tools::catch_interrupts(&g_interrupted); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr const char* kHelp =
    "usage: quorvan [--help | --version] COMMAND [OPTIONS]\n"
    "Runs and sets up the terminal network driver.\n"
    "\n"
    "  quorvan demo [--terminals N] [--seconds S] [--keep]\n"
    "      the whole system on a simulated network, no hardware needed\n"
    "  quorvan run\n"
    "      the driver on the line of ./stalvo.cfg until Ctrl-C\n"
    "  quorvan sim [--terminals N] [--first-address A] [--request-rate R]\n"
    "      only the simulated network, on a new pseudo-terminal\n"
    "  quorvan trace FILE\n"
    "      a frame trace (written with QUORVAN_TRACE=FILE or HORVEX_TRACE=FILE) in words\n"
    "  quorvan ports [--root DIR]\n"
    "      the serial devices of this machine and the port names (COMn) they stand behind\n"
    "  quorvan config show [-f FILE]\n"
    "  quorvan config new [-f FILE] [--force] --terminal SLOT:ADDRESS[:APPFILE]...\n"
    "                     [--port COMn] [--uart COMn=BASE]... [--count N]\n"
    "  quorvan config set [-f FILE] FIELD VALUE   (count, port, address.N, app.N, uart.COMn)\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x (011 is eleven). COMn_DEVICE names the\n"
    "device behind COMn (default /dev/ttyS<n-1>). FILE defaults to stalvo.cfg.\n"
    "Exit codes: 0 done, 1 a failure of the line, a device or a file, 2 a refused command line.\n";

// One getopt_long loop for a command: handle(c) returns -1 to go on or an exit code.
template <class Handle>
int parse_options(int argc, char** argv, const char* shorts, const option* longs, Handle handle) {
  opterr = 0;
  optind = 0;  // glibc starts afresh, so each command parses its own arguments
  int c = 0;
  while ((c = getopt_long(argc, argv, shorts, longs, nullptr)) != -1) {
    if (c == 'h') {
      std::fputs(kHelp, stdout);
      std::fputs(tools::system_help_note(), stdout);
      return tools::kExitOk;
    }
    if (c == '?' || c == ':') return tools::refuse(kProgram, tools::getopt_refusal(c, argv));
    if (const int rc = handle(c); rc >= 0) return rc;
  }
  return -1;
}

int number_option(const char* name, long min, long max, long& out) {
  std::string why;
  if (tools::parse_number(optarg, min, max, out, why)) return -1;
  return tools::refuse(kProgram, std::string(name) + ": " + why);
}

// One terminal's row from the driver's own status: rotation, traffic, download.
tools::TerminalRow status_row(int slot) {
  QuorvanTerminalStatus st{};
  quorvan_GetTerminalStatus(static_cast<uint16_t>(slot), &st);
  tools::TerminalRow r;
  r.address = st.address;
  r.slot = slot;
  r.fast = st.fast != 0;
  r.polls = st.polls;
  r.answers = st.answers;
  r.ms_since_answer = st.ms_since_answer == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(st.ms_since_answer);
  r.served = st.served;
  r.nacks = st.nacks;
  r.blocks = st.download_blocks_sent;
  r.blocks_expected = st.download_blocks_total;
  r.download_done = st.download_state == QUORVAN_DOWNLOAD_DONE;
  return r;
}

// ---- run --------------------------------------------------------------

int run_line(int argc, char** argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  if (const int rc = parse_options(argc, argv, ":h", kLong, [](int) { return -1; }); rc >= 0) return rc;
  if (optind < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind] + "'");
  catch_interrupts();
  // The driver ends the process over an unusable file; say why before it does.
  if (const std::string refusal = tools::driver_refusal("stalvo.cfg"); !refusal.empty()) {
    std::fprintf(stderr,
                 "quorvan: %s\n"
                 "Make one with 'quorvan config new --terminal SLOT:ADDRESS:APPFILE --port COMn', or\n"
                 "see what is wrong with 'quorvan config show'.\n",
                 refusal.c_str());
    return 1;
  }
  tools::ConfigImage cfg;
  std::string err;
  if (!tools::load_config("stalvo.cfg", cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  for (const auto& p : tools::config_problems(cfg)) std::fprintf(stderr, "warning: %s\n", p.c_str());
  const int com = cfg.selected_port();
  const std::string port = com ? "COM" + std::to_string(com) : std::string();
  int declared = 0;
  for (int slot = 0; slot < 32; ++slot) declared += cfg.address(slot) != 0;
  const int32_t rc = StartCom();
  if (rc != 0) {
    std::fprintf(stderr, "quorvan: cannot open %s; the driver retries every 4 s\n",
                 port.empty() ? "a port: none is flagged in stalvo.cfg" : tools::open_failure(port, rc).c_str());
  } else {
    std::printf("the driver runs on %s -> %s, polling %d terminals\n", port.c_str(),
                tools::device_of(port).c_str(), declared);
  }
  std::fflush(stdout);
  const auto t0 = Clock::now();
  std::map<int, std::string> last_text;
  int comm_errors = 0;
  const tools::Terminal terminal = tools::terminal_of(STDOUT_FILENO);
  tools::LiveView live(terminal);
  while (!g_interrupted) {
    PumpMessages(500);
    std::string news;
    char line[400];
    if (CommError() != 0) {
      ++comm_errors;
      std::snprintf(line, sizeof line, "%7.1f s  line error recorded (%d so far; see CommErrors.txt)\n",
                    seconds_since(t0), comm_errors);
      news += line;
    }
    std::vector<tools::TerminalRow> rows;
    int64_t quiet_ms = static_cast<int64_t>(seconds_since(t0) * 1000);  // since the last answer of any
    for (int slot = 0; slot < 32; ++slot) {
      if (cfg.address(slot) == 0) continue;
      char text[251] = {0};
      if (ReadFromTerm(static_cast<uint16_t>(slot), text) > 0 && last_text[slot] != text) {
        last_text[slot] = text;
        std::snprintf(line, sizeof line, "%7.1f s  terminal %u (slot %d) says: %s\n", seconds_since(t0),
                      cfg.address(slot), slot, text);
        news += line;
      }
      tools::TerminalRow r = status_row(slot);
      r.requests_known = false;
      if (r.ms_since_answer >= 0) quiet_ms = std::min(quiet_ms, r.ms_since_answer);
      rows.push_back(r);
    }
    // Piped, the footer is printed whenever it changes: there it names the
    // 10 s once instead of counting the seconds of silence.
    const int64_t quiet_s = terminal.redraw ? quiet_ms / 1000 : 10;
    const std::string footer = quiet_ms < 10000 ? ""
                                                : "no terminal has answered for " + std::to_string(quiet_s) +
                                                      " s: check the line, the addresses and the wiring";
    std::fputs(live.update(rows, seconds_since(t0), comm_errors, footer, news).c_str(), stdout);
    std::fflush(stdout);
  }
  EndCom();
  return 0;
}

// ---- ports ------------------------------------------------------------

int ports(int argc, char** argv) {
  std::string root = "/";
  static const option kLong[] = {{"root", required_argument, nullptr, 'r'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  const int parsed = parse_options(argc, argv, ":h", kLong, [&](int) {
    root = optarg;
    return -1;
  });
  if (parsed >= 0) return parsed;
  if (optind < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind] + "'");
  return tools::show_serial_devices(root);
}

// ---- trace ------------------------------------------------------------

int trace(int argc, char** argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  if (const int rc = parse_options(argc, argv, ":h", kLong, [](int) { return -1; }); rc >= 0) return rc;
  if (optind >= argc) return tools::refuse(kProgram, "trace needs the FILE a trace was written to");
  if (optind + 1 < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind + 1] + "'");
  const std::string path = argv[optind];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::fprintf(stderr, "quorvan: %s is not a trace file: %s\n", path.c_str(),
                 std::filesystem::exists(path, ec) ? "not a regular file" : "it does not exist");
    return 1;
  }
  std::ifstream in(path);
  std::string line;
  uint64_t first = 0;
  size_t number = 0, unreadable = 0;
  while (std::getline(in, line)) {
    ++number;
    if (const auto words = tools::describe_trace_line(line, first)) {
      std::printf("%s\n", words->c_str());
    } else {
      ++unreadable;
      std::printf("line %zu is not a trace line: %.60s\n", number, line.c_str());
    }
  }
  if (unreadable) std::fprintf(stderr, "quorvan: %zu of %zu lines of %s were not trace lines\n", unreadable, number, path.c_str());
  return unreadable ? 1 : 0;
}

// ---- config -----------------------------------------------------------

int config_show(int argc, char** argv) {
  std::string file = "stalvo.cfg";
  static const option kLong[] = {{"file", required_argument, nullptr, 'f'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  const int parsed = parse_options(argc, argv, ":f:h", kLong, [&](int) {
    file = optarg;
    return -1;
  });
  if (parsed >= 0) return parsed;
  if (optind < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind] + "'");
  tools::ConfigImage cfg;
  std::string err;
  if (!tools::load_config(file, cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  std::fputs(tools::describe_config(cfg).c_str(), stdout);
  // Any problem counts: the driver takes some of these files but then polls the
  // wrong terminals, or none.
  for (const auto& r : tools::config_refusals(cfg))
    std::fprintf(stderr, "quorvan: %s: the driver cannot run: %s\n", file.c_str(), r.c_str());
  const size_t problems = tools::config_problems(cfg).size();
  if (problems != 0)
    std::fprintf(stderr, "quorvan: %s has %zu problem%s (listed above)\n", file.c_str(), problems,
                 problems == 1 ? "" : "s");
  return problems == 0 ? 0 : 1;
}

int config_set(int argc, char** argv) {
  std::string file = "stalvo.cfg";
  static const option kLong[] = {{"file", required_argument, nullptr, 'f'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  const int parsed = parse_options(argc, argv, ":f:h", kLong, [&](int) {
    file = optarg;
    return -1;
  });
  if (parsed >= 0) return parsed;
  if (argc - optind < 2)
    return tools::refuse(kProgram, argc - optind == 0 ? "config set needs a FIELD and a VALUE"
                                                      : "config set needs a VALUE after the FIELD");
  if (argc - optind > 2) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind + 2] + "'");
  tools::ConfigImage cfg;
  std::string err;
  if (!tools::load_config(file, cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  if (!tools::set_config_field(cfg, argv[optind], argv[optind + 1], err))
    return tools::refuse(kProgram, std::string(argv[optind]) + " " + argv[optind + 1] + ": " + err);
  if (!tools::save_config(file, cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

int config_new(int argc, char** argv) {
  std::string file = "stalvo.cfg", port = "COM1";
  bool force = false;
  long count = -1;
  int declared = 0;
  tools::ConfigImage cfg;
  static const uint16_t kBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  for (int com = 1; com <= 4; ++com) cfg.set_uart(com, kBases[com - 1]);
  enum { kTerminal = 256, kPort, kUart, kCount, kForce };
  static const option kLong[] = {{"file", required_argument, nullptr, 'f'},
                                 {"terminal", required_argument, nullptr, kTerminal},
                                 {"port", required_argument, nullptr, kPort},
                                 {"uart", required_argument, nullptr, kUart},
                                 {"count", required_argument, nullptr, kCount},
                                 {"force", no_argument, nullptr, kForce},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  std::string err;
  const int parsed = parse_options(argc, argv, ":f:h", kLong, [&](int c) {
    const std::string v = optarg ? optarg : "";
    switch (c) {
      case 'f': file = v; return -1;
      case kForce: force = true; return -1;
      case kPort: port = v; return -1;
      case kCount: return number_option("--count", 1, 32, count);
      case kUart: {
        const size_t eq = v.find('=');
        if (eq == std::string::npos) return tools::refuse(kProgram, "--uart " + v + ": write it COMn=BASE, e.g. COM2=0x2F8");
        if (!tools::set_config_field(cfg, "uart." + v.substr(0, eq), v.substr(eq + 1), err))
          return tools::refuse(kProgram, "--uart " + v + ": " + err);
        return -1;
      }
      default: {  // --terminal SLOT:ADDRESS[:APPFILE]
        const size_t c1 = v.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
        if (c1 == std::string::npos)
          return tools::refuse(kProgram, "--terminal " + v + ": write it SLOT:ADDRESS[:APPFILE], e.g. 0:11:PROG.QEO");
        const std::string slot = v.substr(0, c1);
        const std::string address = v.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
        if (!tools::set_config_field(cfg, "address." + slot, address, err) ||
            (c2 != std::string::npos && !tools::set_config_field(cfg, "app." + slot, v.substr(c2 + 1), err)))
          return tools::refuse(kProgram, "--terminal " + v + ": " + err);
        ++declared;
        return -1;
      }
    }
  });
  if (parsed >= 0) return parsed;
  if (optind < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind] + "'");
  if (declared == 0)
    return tools::refuse(kProgram, "config new needs at least one --terminal SLOT:ADDRESS[:APPFILE], "
                                   "e.g. --terminal 0:11:PROG.QEO");
  if (!tools::set_config_field(cfg, "port", port, err)) return tools::refuse(kProgram, "--port " + port + ": " + err);
  cfg.set_count(static_cast<int>(count < 0 ? declared : count));
  const auto problems = tools::config_problems(cfg);
  if (!problems.empty()) {
    for (const auto& p : problems) std::fprintf(stderr, "quorvan: refused: %s\n", p.c_str());
    return tools::kExitUsage;
  }
  std::error_code ec;
  if (!force && std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
    std::fprintf(stderr, "quorvan: %s exists; 'config new --force' replaces it, 'config set' changes one field\n",
                 file.c_str());
    return 1;
  }
  if (!tools::save_config(file, cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

int config(int argc, char** argv) {
  if (argc < 2) return tools::refuse(kProgram, "config needs show, new or set");
  const std::string verb = argv[1];
  if (verb == "show") return config_show(argc - 1, argv + 1);
  if (verb == "set") return config_set(argc - 1, argv + 1);
  if (verb == "new") return config_new(argc - 1, argv + 1);
  if (verb == "--help" || verb == "-h") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  return tools::refuse(kProgram, "config has show, new and set, not '" + verb + "'");
}

int parse_command_options(int argc, char** argv, const char* shorts, const option* longs,
                          const std::function<int(int)>& handle) {
  return parse_options(argc, argv, shorts, longs, handle);
}

}  // namespace quorvan_tool

using namespace quorvan_tool;

int main(int argc, char** argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c = 0;
  // "+": options up to the command only; the rest belong to the command.
  while ((c = getopt_long(argc, argv, "+:hV", kLong, nullptr)) != -1) {
    if (c == 'h') {
      std::fputs(kHelp, stdout);
      std::fputs(tools::system_help_note(), stdout);
      return 0;
    }
    if (c == 'V') {
      std::printf("quorvan %s\n", tools::tool_version());
      return 0;
    }
    return tools::refuse(kProgram, tools::getopt_refusal(c, argv));
  }
  if (optind >= argc) return tools::refuse(kProgram, "no command given");
  const std::string cmd = argv[optind];
  const int sub_argc = argc - optind;
  char** sub_argv = argv + optind;
  if (cmd == "demo") return demo(sub_argc, sub_argv);
  if (cmd == "run") return run_line(sub_argc, sub_argv);
  if (cmd == "sim") return run_sim(sub_argc, sub_argv);
  if (cmd == "ports") return ports(sub_argc, sub_argv);
  if (cmd == "trace") return trace(sub_argc, sub_argv);
  if (cmd == "config") return config(sub_argc, sub_argv);
  return tools::refuse(kProgram, "unknown command '" + cmd + "'");
}
