// SPDX-License-Identifier: MIT
// quorvan: try the terminal network driver without hardware (demo, sim), run
// it on a real line (run), and edit its configuration (config).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "platform/serial/line_options.h"
#include "quorvan.h"
#include "tools/arguments.h"
#include "tools/cli_text.h"
#include "tools/config_edit.h"
#include "tools/files.h"
#include "tools/live_view.h"
#include "tools/os.h"
#include "tools/quorvan_tool.h"
#include "tools/serial_devices.h"
#include "tools/trace_reader.h"

namespace quorvan_tool {

// run_line tests this at the top of its loop, so an interrupt ends the run between two passes, and
// EndCom, the closing messages and the trace cleanup still happen.
std::atomic<bool> g_interrupted{false};
void catch_interrupts() { tools::catch_interrupts(&g_interrupted); }

// The duration is converted to double before count(), so fractions survive: 1500 ms reads as 1.5,
// not 1.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Printed both by main and by 'quorvan config --help'. The commands named here are matched by hand
// in main and config, so a new command or verb needs a change in both places.
constexpr const char* kHelp =
    "usage: quorvan [--help | --version] COMMAND [OPTIONS]\n"
    "Runs and sets up the terminal network driver.\n"
    "\n"
    "  quorvan demo [--terminals N] [--seconds S] [--keep]\n"
    "      the whole system on a simulated network, no hardware needed\n"
    "  quorvan run [--config FILE] [--device PATH] [--trace FILE] [--retry]\n"
    "      the driver on the line of ./stalvo.cfg until Ctrl-C\n"
    "  quorvan sim [--terminals N] [--first-address A] [--request-rate R] [--text TEXT]...\n"
    "      only the simulated network, on a new pseudo-terminal\n"
    "  quorvan trace FILE\n"
    "      a frame trace (written with QUORVAN_TRACE=FILE or HORVEX_TRACE=FILE) in words\n"
    "  quorvan ports [--root DIR]\n"
    "      the serial devices of this machine and the port names (COMn) they stand behind\n"
    "  quorvan config show [-f FILE]\n"
    "  quorvan config new [-f FILE] [--force] --terminal SLOT:ADDRESS[:APPFILE]...\n"
    "                     [--port COMn] [--uart COMn=BASE]... [--count N]\n"
    "  quorvan config set [-f FILE] FIELD VALUE [FIELD VALUE]...\n"
    "                     (count, port, address.N, app.N, uart.COMn)\n"
    "  quorvan config add [-f FILE] SLOT:ADDRESS[:APPFILE]   quorvan config remove [-f FILE] SLOT\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x (011 is eleven). COMn_DEVICE names the\n"
    "device behind COMn (default /dev/ttyS<n-1>). FILE defaults to stalvo.cfg.\n"
    "'quorvan COMMAND --help' tells more of one command.\n"
    "Exit codes: 0 done, 1 a failure of the line, a device or a file, 2 a refused command line.\n";

constexpr const char* kTraceHelp =
    "usage: quorvan trace FILE\n"
    "A frame trace in words, one line a frame: who sent what to whom, how the receiver\n"
    "took it, and where an exchange got no answer. Write one with 'quorvan run\n"
    "--trace FILE', QUORVAN_TRACE=FILE or HORVEX_TRACE=FILE.\n"
    "Exit codes: 0 every line read, 1 a line that is no trace line or a failed read.\n";

constexpr const char* kConfigShowHelp =
    "usage: quorvan config show [-f FILE]\n"
    "Every field of a stalvo.cfg (default ./stalvo.cfg), and what the driver would\n"
    "refuse or mishandle in it. Exit code 1 when it has a problem.\n";

constexpr const char* kConfigSetHelp =
    "usage: quorvan config set [-f FILE] FIELD VALUE [FIELD VALUE]...\n"
    "Changes fields of a stalvo.cfg (default ./stalvo.cfg), all in one write:\n"
    "  count N          the number of terminals, 1..32\n"
    "  port COMn        the port the driver opens, COM1..COM4 (the only one flagged)\n"
    "  address.N A      slot N's (0..31) terminal address: 0 empty, or 2..65535\n"
    "  app.N FILE       slot N's application file name, at most 63 characters\n"
    "  uart.COMn BASE   the port's UART base address, e.g. 0x3F8\n"
    "A change that leaves the file with a new problem is refused (exit 2) and the file\n"
    "stays as it was; fields that belong together go in one call, e.g.\n"
    "  quorvan config set count 3 address.2 24 app.2 PROG.QEO\n"
    "One line says what changed.\n";

constexpr const char* kConfigAddHelp =
    "usage: quorvan config add [-f FILE] SLOT:ADDRESS[:APPFILE]\n"
    "       quorvan config remove [-f FILE] SLOT\n"
    "Adds a terminal to an empty slot (0..31) of a stalvo.cfg (default ./stalvo.cfg), or\n"
    "empties a slot, keeping the count of terminals in step; one line says what changed.\n"
    "A change that leaves the file with a new problem is refused (exit 2).\n";

constexpr const char* kConfigNewHelp =
    "usage: quorvan config new [-f FILE] [--force] --terminal SLOT:ADDRESS[:APPFILE]...\n"
    "                          [--port COMn] [--uart COMn=BASE]... [--count N]\n"
    "Writes a new stalvo.cfg (default ./stalvo.cfg); an existing one only with --force.\n"
    "\n"
    "  --terminal SLOT:ADDRESS[:APPFILE]  a terminal, e.g. 0:11:PROG.QEO (slot 0..31)\n"
    "  --port COMn        the port the driver opens (default COM1)\n"
    "  --uart COMn=BASE   a port's UART base address (defaults 0x3F8 0x2F8 0x3E8 0x2E8)\n"
    "  --count N          the number of terminals (default: as many as --terminal)\n"
    "A file the driver would refuse is not written (exit 2).\n";

// One getopt_long loop for a command: handle(c) returns -1 to go on or an exit code.
template <class Handle>
int parse_options(int argc, char** argv, const char* shorts, const option* longs, const char* help, Handle handle) {
  // getopt's own messages are silenced, because tools::refuse words each refusal and supplies the
  // exit code.
  opterr = 0;
  // main's own getopt loop has already moved optind along the full argv. The array passed here
  // starts at the command name, which getopt takes for the program name and skips.
  optind = 0;  // glibc starts afresh, so each command parses its own arguments
  int c = 0;
  // None of the short-option strings passed in this file starts with '+', so GNU getopt moves
  // operands behind the options as it goes. When the loop ends, optind stands at the first
  // operand, and callers read their FILE, FIELD or SLOT from there.
  while ((c = getopt_long(argc, argv, shorts, longs, nullptr)) != -1) {
    // Help is answered here, so no handler sees 'h'. The returned kExitOk is 0, which callers take
    // as "stop with this code", like any other value from 0 up.
    if (c == 'h') {
      std::fputs(help, stdout);
      std::fputs(tools::system_help_note(), stdout);
      return tools::kExitOk;
    }
    // The leading ':' in the short options makes getopt return ':' for a missing argument and '?'
    // for an unknown option, so the two can be worded differently.
    if (c == '?' || c == ':') return tools::refuse(kProgram, tools::getopt_refusal(c, argv));
    if (const int rc = handle(c); rc >= 0) return rc;
  }
  return -1;
}

// Reads the global optarg, so it must be called from inside an option handler, before the next
// getopt_long call replaces it. The -1 for a good number is the same "go on" that parse_options
// expects, so a handler can return this result as it is.
int number_option(const char* name, long min, long max, long& out) {
  std::string why;
  if (tools::parse_number(optarg, min, max, out, why)) return -1;
  return tools::refuse(kProgram, std::string(name) + ": " + why);
}

// One terminal's row from the driver's own status: rotation, traffic, download.
tools::TerminalRow status_row(int slot) {
  // The struct starts zeroed, so a field the driver leaves alone shows as 0 rather than as
  // leftover stack contents.
  QuorvanTerminalStatus st{};
  quorvan_GetTerminalStatus(static_cast<uint16_t>(slot), &st);
  tools::TerminalRow r;
  r.address = st.address;
  r.slot = slot;
  r.fast = st.fast != 0;
  r.polls = st.polls;
  r.answers = st.answers;
  // The largest 32-bit value marks a terminal with no answer so far. It becomes -1, which run_line
  // tests as a negative time and keeps out of the minimum it takes over the terminals; copied
  // unchanged it would look like a silence of about 49 days.
  r.ms_since_answer = st.ms_since_answer == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(st.ms_since_answer);
  r.served = st.served;
  r.nacks = st.nacks;
  r.blocks = st.download_blocks_sent;
  r.blocks_expected = st.download_blocks_total;
  r.download_done = st.download_state == QUORVAN_DOWNLOAD_DONE;
  return r;
}

// ---- run --------------------------------------------------------------

constexpr const char* kRunHelp =
    "usage: quorvan run [--config FILE] [--device PATH | PATH] [--trace FILE] [--retry]\n"
    "                   [--send SLOT:TEXT]...\n"
    "Runs the driver on the line that stalvo.cfg flags, until Ctrl-C, and prints every\n"
    "text a terminal reports, in order: \"terminal 21 (slot 0) says: ...\".\n"
    "\n"
    "  --config FILE  the stalvo.cfg to run on (default ./stalvo.cfg); the driver runs in\n"
    "                 its folder and writes its logs there\n"
    "  --device PATH  the device behind the flagged port for this run (as COMn_DEVICE);\n"
    "                 also as the one argument: quorvan run /dev/ttyUSB0\n"
    "  --trace FILE   append every frame on the line to FILE (as QUORVAN_TRACE)\n"
    "  --retry        wait for a device that is missing or goes away, instead of ending\n"
    "  --baud N       only 57600: the line runs at 57600 baud, fixed by the protocol\n"
    "  --send SLOT:TEXT  post TEXT for the terminal in SLOT once the driver runs (it\n"
    "                 fetches it with its next request); while it runs, a line typed\n"
    "                 as SLOT TEXT and Enter posts one too (Linux)\n"
    "\n"
    "Exit codes: 0 ended by Ctrl-C, 1 the line, the device or a file failed (or the driver\n"
    "already runs in another process), 2 a refused command line.\n";

// Whether the machine's engine runs here, elsewhere (*owner names the
// process), or not at all: the library's own answer, which knows its block
// whatever its name (none, on Windows by default) or a private one.
int32_t engine_owner(uint32_t* owner = nullptr) { return quorvan_GetEngineOwner(owner); }

// Returns the exit code so that run_line can end with a plain return, both before StartCom and
// after it has been undone with EndCom.
int already_running(uint32_t owner) {
  std::fprintf(stderr,
               "quorvan: the driver already runs in process %ld on this machine, with its own port and\n"
               "terminals; one engine runs per machine, so this run would drive nothing. Stop process\n"
               "%ld first, or give this run an engine of its own with QUORVAN_SHM=NAME.\n",
               static_cast<long>(owner), static_cast<long>(owner));
  return tools::kExitFailed;
}

// Works in a fixed order: options, the move to the configuration's folder, checks of the file, the
// device and trace settings, StartCom, the loop, EndCom. StartCom takes no arguments, so the
// device and the trace are put into environment variables first; setting them later would come
// after the line has been opened.
int run_line(int argc, char** argv) {
  std::string config_path, device, trace_path;
  bool retry = false;
  // The values start at 256, above any character code, so a long option without a short form
  // cannot be mistaken for 'h', '?' or ':'.
  enum { kConfig = 256, kDevice, kTrace, kRetry, kBaud, kSend };
  // Slot and text of each --send, in the order given. They wait here until the line is up for the
  // first time.
  std::vector<std::pair<int, std::string>> to_send;
  static const option kLong[] = {{"config", required_argument, nullptr, kConfig},
                                 {"device", required_argument, nullptr, kDevice},
                                 {"trace", required_argument, nullptr, kTrace},
                                 {"retry", no_argument, nullptr, kRetry},
                                 {"baud", required_argument, nullptr, kBaud},
                                 {"send", required_argument, nullptr, kSend},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  const int parsed = parse_options(argc, argv, ":h", kLong, kRunHelp, [&](int c) {
    // When --config, --device or --trace is repeated the last one wins, while each --send adds
    // another text.
    if (c == kConfig) config_path = optarg;
    if (c == kDevice) {
      // An empty name is refused here because further down an empty device string means that none
      // was given.
      if (*optarg == '\0') return tools::refuse(kProgram, "--device needs a device");
      device = optarg;
    }
    if (c == kSend) {
      const std::string v = optarg;
      const size_t colon = v.find(':');
      long slot = 0;
      std::string why;
      // The first colon alone splits the value, so 0:a:b posts "a:b" to slot 0. The range 0..31
      // matters beyond the message, since the slot is later used to look up cfg.address.
      if (colon == std::string::npos || !tools::parse_number(v.substr(0, colon), 0, 31, slot, why))
        return tools::refuse(kProgram, "--send " + v + ": write it SLOT:TEXT, e.g. 0:hello (slot 0..31)");
      // The length is what follows the colon: for 0:hello the size is 7 and the colon is at 1, so
      // 7 - 1 - 1 = 5. The refusal leaves the long text itself out.
      if (v.size() - colon - 1 > 250)
        return tools::refuse(kProgram, "--send " + v.substr(0, colon) + ":...: a text holds at most 250 characters");
      to_send.emplace_back(static_cast<int>(slot), v.substr(colon + 1));
    }
    // Technicians bring the habit of a terminal program; this line has one speed.
    if (c == kBaud && std::strcmp(optarg, "57600") != 0)
      return tools::refuse(kProgram, std::string("--baud ") + optarg +
                                         ": the line runs at 57600 baud, fixed by the protocol");
    if (c == kTrace) trace_path = optarg;
    if (c == kRetry) retry = true;
    return -1;
  });
  if (parsed >= 0) return parsed;
  // The device as the one argument, as terminal programs take it.
  if (optind < argc && device.empty() && argv[optind][0] != '\0') device = argv[optind++];
  if (optind < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind] + "'");
  std::error_code ec;
  // Paths the technician typed mean the folder they were typed in, before --config moves on.
  if (!trace_path.empty()) trace_path = std::filesystem::absolute(trace_path, ec).string();
  if (!device.empty()) device = tools::device_typed_here(device);
  if (!config_path.empty()) {
    const std::filesystem::path p(config_path);
    if (p.filename() != "stalvo.cfg")
      return tools::refuse(kProgram, "--config " + config_path +
                                         ": the driver reads only a file named stalvo.cfg, in the folder it runs in");
    // A bare "stalvo.cfg" has no parent path, and changing to an empty path would fail, so "."
    // stands in and the folder stays the same.
    const std::filesystem::path folder = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    // This moves the whole process. From here on the plain name "stalvo.cfg" means the file in
    // that folder, for the checks below as well as for the driver.
    std::filesystem::current_path(folder, ec);
    if (ec) {
      std::fprintf(stderr, "quorvan: cannot run in %s: %s\n", folder.string().c_str(), ec.message().c_str());
      return tools::kExitFailed;
    }
  }
  // Installed ahead of StartCom, so a Ctrl-C while the line is being opened is remembered and the
  // loop ends at its first test.
  catch_interrupts();
  // The driver ends the process over an unusable file; say why before it does.
  if (const std::string refusal = tools::driver_refusal("stalvo.cfg"); !refusal.empty()) {
    if (!tools::path_exists("stalvo.cfg"))
      std::fprintf(stderr, "quorvan: %s\nMake one with 'quorvan config new --terminal SLOT:ADDRESS:APPFILE --port COMn'.\n",
                   refusal.c_str());
    else
      std::fprintf(stderr, "quorvan: %s\nSee what is wrong with 'quorvan config show'.\n",
                   refusal.c_str());
    return 1;
  }
  tools::ConfigImage cfg;
  std::string err;
  // The check above gave just a message; this load fills the image from which the port and the
  // slots' addresses are taken. It is a snapshot: the loop does not read the file again, so an
  // edit made during the run does not change what is shown here.
  if (!tools::load_config("stalvo.cfg", cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  // Problems that the driver does not refuse are warnings here and the run goes on, whereas
  // 'config show' turns them into exit code 1 and 'config new' declines to write the file.
  for (const auto& p : tools::config_problems(cfg)) std::fprintf(stderr, "warning: %s\n", p.c_str());
  // 0 stands for no flagged port. Otherwise the number builds both names used below: 2 gives COM2
  // and COM2_DEVICE.
  const int com = cfg.selected_port();
  if (com == 0) {
    std::fprintf(stderr,
                 "quorvan: stalvo.cfg flags no port, so the driver would open none; flag one with\n"
                 "'quorvan config set port COMn'\n");
    return tools::kExitFailed;
  }
  const std::string port = "COM" + std::to_string(com);
  if (!device.empty()) tools::set_environment(port + "_DEVICE", device);
  if (const char* named = std::getenv((port + "_DEVICE").c_str()); named != nullptr && *named == '\0')
    std::fprintf(stderr, "quorvan: %s_DEVICE is empty, which counts as unset: %s uses %s (--device PATH names another)\n",
                 port.c_str(), port.c_str(), tools::device_of(port).c_str());
  // From here device holds the name in effect, whether it came from the command line, the
  // environment or the default. The messages, the echo check and the test for a vanished device
  // all rely on this value and not on what was typed.
  device = tools::device_of(port);
  const std::string line_name = port + " -> " + device;
  if (!trace_path.empty()) tools::set_environment("QUORVAN_TRACE", trace_path);
  // This covers a trace named by --trace as well as one inherited from the environment. A file
  // that cannot be written costs a warning and not the run.
  if (const char* trace = std::getenv("QUORVAN_TRACE"); trace != nullptr && *trace != '\0') {
    if (const std::string why = tools::trace_file_problem(trace); !why.empty())
      std::fprintf(stderr, "quorvan: the frame trace %s cannot be written (%s); the driver runs without it\n",
                   tools::escape_controls(trace).c_str(), why.c_str());
  }
  // On a `?echo` line the trace's EC lines tell a line that does not echo
  // from a terminal that does not answer: without a trace of the
  // technician's, the run keeps one of its own, removed at the end.
  std::string own_trace;
  if (platform::split_line_options(device).options.echo) {
    const char* trace = std::getenv("QUORVAN_TRACE");
    if (trace == nullptr || *trace == '\0') {
      // The process id keeps the files of two runs apart: process 4321 uses
      // quorvan-echo-4321.trace. A non-empty own_trace is also what later tells the cleanup that
      // the file belongs to this run.
      own_trace = (std::filesystem::temp_directory_path(ec) /
                   ("quorvan-echo-" + std::to_string(platform::current_process_id()) + ".trace"))
                      .string();
      tools::set_environment("QUORVAN_TRACE", own_trace);
    }
  }
  // Read again because the variable may have been set a few lines up. On a line without echo the
  // watch is given an empty path, and the loop then skips polling it.
  const char* watched = std::getenv("QUORVAN_TRACE");
  tools::EchoWatch echo_watch(platform::split_line_options(device).options.echo && watched != nullptr ? watched : "");
  // The destructor covers each return from here on, including the early ones for an engine that
  // runs elsewhere. An empty path means the trace is the user's or there is none, so nothing is
  // deleted. The struct refers to own_trace instead of copying it, so own_trace has to be declared
  // first in order to outlive it.
  struct RemoveOwnTrace {
    const std::string& path;
    ~RemoveOwnTrace() {
      if (path.empty()) return;
      tools::remove_file(path);
      tools::remove_file(path + ".1");
    }
  } remove_own_trace{own_trace};
  if (uint32_t owner = 0; engine_owner(&owner) == QUORVAN_ENGINE_ELSEWHERE) return already_running(owner);
  int declared = 0;
  // Counts the occupied slots and not the configured count: addresses in slots 0 and 2 give 2. The
  // number is used for the messages about polling.
  for (int slot = 0; slot < quorvan::kSlots; ++slot) declared += cfg.address(slot) != 0;

  // A line error an earlier run left in the engine's block is not this run's.
  (void)CommError();
  const int32_t rc = StartCom();
  // The engine may have been taken by another process between the first check and StartCom, which
  // can then return 0 although this process drives nothing. So ownership is asked again after the
  // start, and EndCom undoes that start before leaving.
  if (uint32_t owner = 0; rc == 0 && engine_owner(&owner) == QUORVAN_ENGINE_ELSEWHERE) {
    EndCom();
    return already_running(owner);
  }
  if (rc != 0) {
    std::fprintf(stderr, "quorvan: cannot open %s\n", tools::open_failure(port, rc).c_str());
    // Without --retry a failed start is closed with EndCom and the run ends. With it the code
    // falls through to the loop with up still false. The loop does not call StartCom again: the
    // driver makes the further attempts, and line_up notices when one succeeds.
    if (!retry) {
      EndCom();
      return tools::kExitFailed;
    }
    std::fprintf(stderr, "quorvan: waiting for %s (--retry); the driver tries again every 4 s\n", line_name.c_str());
  } else {
    std::printf("the driver runs on %s, polling %d terminals\n", line_name.c_str(), declared);
    // The hint is for someone at a keyboard. The loop asks for typed lines whether or not stdin is
    // a terminal.
    if (isatty(STDIN_FILENO)) std::printf("to post a text to a terminal, type SLOT TEXT and Enter (e.g. 0 hello)\n");
  }
  // When stdout is a pipe or a file it is fully buffered, so without a flush the start message
  // could sit unseen for a long time.
  std::fflush(stdout);
  // A device named by a path can be seen to go; a remote line only by the driver.
  // The device's own name, without the line options (`?echo`, `?rs485`).
  const std::string device_path = platform::split_line_options(device).name;
  // A name that does not start with a slash has no file to look for. line_up then relies on the
  // engine's state alone.
  const bool device_is_path = !device_path.empty() && device_path[0] == '/';
  // up is the state last reported to the user and ever_up remembers whether the line ever worked,
  // which decides the exit code at the end.
  bool up = rc == 0, ever_up = up;
  // The watchdog's restart stops the engine for a moment: only a device that
  // is gone, or an engine stopped for several checks in a row, counts as down.
  int stopped_checks = 0;
  // A missing device file counts as down at once. Otherwise checks that find the engine not
  // running here are counted: while up, the first three in a row are tolerated and the fourth
  // reports the line down, about two seconds at one check per half second. Once down there is no
  // tolerance, so the line counts as up again only on a check that finds the engine here.
  auto line_up = [&] {
    if (device_is_path && !tools::path_exists(device_path)) return false;
    stopped_checks = engine_owner() == QUORVAN_ENGINE_HERE ? 0 : stopped_checks + 1;
    return stopped_checks == 0 || (up && stopped_checks < 4);
  };
  int exit_code = tools::kExitOk;
  const auto t0 = Clock::now();
  // Set one second back so that the first pass finds the view due and draws at once.
  auto last_view = t0 - std::chrono::seconds(1);
  std::array<uint32_t, quorvan::kSlots> sequence{};  // 0 at the library's load, as the driver's
  uint64_t missed_total = 0;
  // One flag a slot: true while the present silence has already been announced, so the warning is
  // not repeated on every redraw.
  std::array<bool, quorvan::kSlots> silent_told{};
  int comm_errors = 0;
  const tools::Terminal terminal = tools::terminal_of(STDOUT_FILENO);
  tools::LiveView live(terminal);
  // One pass pumps the driver, collects line errors, posts texts, checks the line, reads the
  // reports and then draws. Messages gather in news, so they come out together and in the order in
  // which they arose.
  while (!g_interrupted) {
    // Short waits: the driver keeps one text a terminal, so a slow reader
    // loses the ones a fast terminal reports in between.
    PumpMessages(5);
    std::string news;
    // Taken once a pass, so the echo poll, the line check and the redraw further down act on the
    // same half-second tick.
    const bool view_due = Clock::now() - last_view >= std::chrono::milliseconds(500);
    // Holds the formatted lead-ins. Texts to and from terminals are appended to news as strings
    // instead, so this buffer's size cannot cut them short.
    char line[400];
    if (CommError() != 0) {
      ++comm_errors;
      std::snprintf(line, sizeof line, "%7.1f s  line error recorded on %s (%d so far; see CommErrors.txt)\n",
                    seconds_since(t0), line_name.c_str(), comm_errors);
      news += line;
    }
    // Texts to post: the command line's once the driver runs, then lines typed.
    std::vector<std::pair<int, std::string>> posts;
    // The swap empties to_send, so the command line's texts are posted exactly once. With --retry
    // they wait through passes in which the line is still down.
    if (up && !to_send.empty()) posts.swap(to_send);
    // Takes lines until typed_line has no more, so several lines pasted at once are handled in one
    // pass.
    for (std::string typed; tools::typed_line(typed);) {
      long slot = -1;
      std::string why;
      const size_t space = typed.find(' ');
      // Just the first space splits the line: "3 hi there" posts "hi there" to slot 3. A line
      // without a valid slot brings the hint, and an empty line is ignored.
      if (space != std::string::npos && tools::parse_number(typed.substr(0, space), 0, 31, slot, why))
        posts.emplace_back(static_cast<int>(slot), typed.substr(space + 1));
      else if (!typed.empty())
        news += "         to post a text, type SLOT TEXT and Enter (e.g. 0 hello)\n";
    }
    for (const auto& [slot, text] : posts) {
      // The escaped copy is for display, so control characters cannot disturb the screen.
      // SendToTerm receives the text as it was given.
      const std::string shown = tools::escape_controls(text);
      if (cfg.address(slot) == 0) {
        std::snprintf(line, sizeof line, "%7.1f s  slot %d holds no terminal: the text was not posted\n",
                      seconds_since(t0), slot);
      } else {
        // A negative result is the driver's refusal, and anything from 0 up is printed as the
        // number of characters posted.
        const int32_t n = SendToTerm(static_cast<uint16_t>(slot), text.c_str());
        std::snprintf(line, sizeof line, "%7.1f s  terminal %u (slot %d): ", seconds_since(t0), cfg.address(slot), slot);
        news += line;
        std::snprintf(line, sizeof line, n >= 0 ? "text posted, %d characters: " : "text refused by the driver: ",
                      static_cast<int>(n));
        news += line + shown + "\n";
        // This branch has already added its pieces to news; going on to the shared line below
        // would add the last lead-in a second time.
        continue;
      }
      news += line;
    }
    if (!echo_watch.path().empty() && view_due) {
      if (const auto words = echo_watch.poll()) {
        // Written to stderr as well as to the news, so the finding is still seen when stdout is
        // redirected to a file.
        std::fprintf(stderr, "quorvan: %s: %s\n", line_name.c_str(), words->c_str());
        std::snprintf(line, sizeof line, "%7.1f s  %s: %s\n", seconds_since(t0), line_name.c_str(), words->c_str());
        news += line;
      }
    }
    // line_up counts its own calls, so it is asked only when the view is due; between those ticks
    // the last state stands. Calling it on every pass would use up the tolerance for a short
    // engine stop within milliseconds.
    if (const bool now_up = view_due ? line_up() : up; now_up != up) {
      up = now_up;
      ever_up = ever_up || up;
      // Nothing is restarted here, because the driver has reopened the line by itself. This branch
      // just records the change and reports it.
      if (up) {
        std::snprintf(line, sizeof line, "%7.1f s  %s is back: the driver runs on it, polling %d terminals\n",
                      seconds_since(t0), line_name.c_str(), declared);
        news += line;
      } else if (!retry) {
        std::fprintf(stderr, "quorvan: %s went away; ending (--retry waits for it)\n", line_name.c_str());
        // The break leaves the while loop and not the function, so EndCom and the closing messages
        // still run before this code is returned.
        exit_code = tools::kExitFailed;
        break;
      } else {
        std::snprintf(line, sizeof line, "%7.1f s  %s went away; waiting for it (--retry)\n", seconds_since(t0),
                      line_name.c_str());
        news += line;
      }
    }
    // Every report once, in order: the slot's count tells a new text, an
    // equal one included, and how many were replaced before this read.
    for (int slot = 0; slot < quorvan::kSlots; ++slot) {
      if (cfg.address(slot) == 0) continue;
      char text[QUORVAN_TEXT_AREA];
      // A mark to tell an empty new text from no text at all. Both can come with n equal to 0, but
      // an empty text overwrites the mark with a terminating zero.
      text[0] = '\xff';
      uint32_t seq = sequence[slot];
      const int32_t n = quorvan_ReadFromTermNew(static_cast<uint16_t>(slot), text, &seq);
      // seq goes in as the last count seen and comes back as the present one. Unsigned subtraction
      // stays right when the counter wraps: from 0xFFFFFFFF to 2 is 3 reports.
      const uint32_t reports = seq - sequence[slot];
      if (reports == 0) continue;
      // Stored even when no text could be read, so that the same reports are not counted as missed
      // again on the next pass.
      sequence[slot] = seq;
      const bool got = n > 0 || text[0] == '\0';
      // With a text in hand, one of the reports is that text and the others were replaced. If the
      // count went from 5 to 8, that makes 3 reports, 2 missed and 1 shown; without a text, the 3
      // are counted as missed.
      if (const uint32_t missed = got ? reports - 1 : reports; missed > 0) {
        missed_total += missed;
        std::snprintf(line, sizeof line, "%7.1f s  terminal %u (slot %d): %u text%s missed, replaced before %s read\n",
                      seconds_since(t0), cfg.address(slot), slot, missed, missed == 1 ? "" : "s",
                      missed == 1 ? "it was" : "they were");
        news += line;
      }
      if (got) {
        std::snprintf(line, sizeof line, "%7.1f s  terminal %u (slot %d) says: ", seconds_since(t0), cfg.address(slot),
                      slot);
        news += line + tools::escape_controls(std::string_view(text, static_cast<size_t>(n))) + "\n";
      }
    }
    // Without redrawing, news goes straight out and is cleared, so the view below does not print
    // it twice. On a redrawing terminal it is left for live.update, which has to place it together
    // with the rows it draws.
    if (!terminal.redraw && !news.empty()) {
      std::fputs(news.c_str(), stdout);
      news.clear();
    }
    // News on a redrawing terminal forces a draw at once instead of waiting for the half-second
    // tick.
    if (view_due || !news.empty()) {
      last_view = Clock::now();
      std::vector<tools::TerminalRow> rows;
      // Starts at the age of the run, so a line on which nothing has ever answered counts its
      // silence from the start. Each terminal that has answered can lower it: 12 s into a run,
      // with answers 300 ms and 11000 ms old, it ends at 300.
      int64_t quiet_ms = static_cast<int64_t>(seconds_since(t0) * 1000);  // since the last answer of any
      for (int slot = 0; slot < quorvan::kSlots; ++slot) {
        if (cfg.address(slot) == 0) continue;
        tools::TerminalRow r = status_row(slot);
        // status_row fills in no request count, so the row is marked to keep that from being shown
        // as a real zero.
        r.requests_known = false;
        if (r.ms_since_answer >= 0) quiet_ms = std::min(quiet_ms, r.ms_since_answer);
        rows.push_back(r);
      }
      // One terminal silent while the others answer: a wrong address, a
      // terminal off or a wire cut to it. Named once a silence.
      if (up && quiet_ms < 10000) {
        for (const tools::TerminalRow& r : rows) {
          // A terminal that has never answered has no time to compare, so it is judged by the age
          // of the run instead.
          const bool silent = r.ms_since_answer >= 10000 || (r.ms_since_answer < 0 && seconds_since(t0) >= 10.0);
          bool& told = silent_told[static_cast<size_t>(r.slot)];
          if (silent && !told) {
            std::snprintf(line, sizeof line,
                          "%7.1f s  terminal %u (slot %d) has not answered for 10 s: check its address, its power and "
                          "its wiring\n",
                          seconds_since(t0), r.address, r.slot);
            news += line;
          }
          // An answer clears the flag, so a later silence of the same terminal is announced
          // afresh.
          told = silent;
        }
      }
      // Piped, the footer is printed whenever it changes: there it names the
      // 10 s once instead of counting the seconds of silence.
      const int64_t quiet_s = terminal.redraw ? quiet_ms / 1000 : 10;
      // A line that is down comes first, since silence on it is to be expected. After that, under
      // 10 s of quiet gives an empty footer, and 12700 ms shows as 12 s on a redrawing terminal
      // and as 10 s when piped.
      const std::string footer =
          !up                ? "waiting for " + line_name
          : quiet_ms < 10000 ? ""
                             : "no terminal has answered for " + std::to_string(quiet_s) + " s on " + line_name +
                                   ": check the line, the addresses and the wiring";
      std::fputs(live.update(rows, seconds_since(t0), comm_errors, footer, news).c_str(), stdout);
    }
    std::fflush(stdout);
  }
  // The loop's exits, by interrupt or by a lost line, meet here, so the driver is stopped before
  // the totals are printed and before own_trace is removed on return.
  EndCom();
  if (missed_total > 0)
    std::fprintf(stderr, "quorvan: %llu text%s missed in all\n", static_cast<unsigned long long>(missed_total),
                 missed_total == 1 ? " was" : "s were");
  // Ctrl-C normally means exit code 0, but a --retry run stopped before its device ever appeared
  // has done nothing, so it reports failure.
  if (exit_code == tools::kExitOk && !ever_up) {
    std::fprintf(stderr, "quorvan: %s never came\n", line_name.c_str());
    exit_code = tools::kExitFailed;
  }
  return exit_code;
}

// ---- ports ------------------------------------------------------------

int ports(int argc, char** argv) {
  std::string root = "/";
  static const option kLong[] = {{"root", required_argument, nullptr, 'r'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  // --root is the one option that reaches this handler, so it need not look at the code. The 'r'
  // is missing from the short options, so -r itself is refused.
  const int parsed = parse_options(argc, argv, ":h", kLong, tools::ports_help(), [&](int) {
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
  if (const int rc = parse_options(argc, argv, ":h", kLong, kTraceHelp, [](int) { return -1; }); rc >= 0) return rc;
  if (optind >= argc) return tools::refuse(kProgram, "trace needs the FILE a trace was written to");
  if (optind + 1 < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind + 1] + "'");
  const std::string path = argv[optind];
  std::error_code ec;
  // Folders, pipes and devices are turned away before opening, because reading some of them would
  // wait without end. Symbolic links are followed, so a link to a regular file is accepted.
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::fprintf(stderr, "quorvan: %s is not a trace file: %s\n", path.c_str(),
                 std::filesystem::exists(path, ec) ? "not a regular file" : "it does not exist");
    return 1;
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "quorvan: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // A line longer than any frame's can hold is no trace line: it is skipped
  // as it streams past, never held.
  constexpr size_t kMaxLine = 16384;
  tools::TraceReader reader;
  std::string line;
  bool too_long = false;
  size_t number = 0, unreadable = 0;
  // Finishes one line, whether it ended in a newline or at the end of the file, and resets line
  // and too_long for the next. The number counts skipped and unreadable lines too, so it matches
  // what an editor shows.
  auto end_line = [&] {
    ++number;
    if (too_long) {
      ++unreadable;
      std::printf("line %zu is longer than %zu bytes: skipped\n", number, kMaxLine);
    } else if (const auto words = reader.next(line)) {
      std::printf("%s\n", words->c_str());
    } else {
      ++unreadable;
      // Just the first 60 bytes are quoted, escaped, since the file may hold binary data that
      // would upset the terminal.
      std::printf("line %zu is not a trace line: %s\n", number, tools::escape_controls(line.substr(0, 60)).c_str());
    }
    line.clear();
    too_long = false;
  };
  // ch is an int because EOF lies outside the range of byte values; in a char, a 0xFF byte could
  // be taken for the end of the file.
  for (int ch; (ch = std::getc(in)) != EOF;) {
    if (ch == '\n') {
      end_line();
    } else if (line.size() < kMaxLine) {
      // A line of exactly 16384 bytes is still kept whole; the next byte sets too_long, and the
      // rest of the line is read and dropped up to its newline.
      line += static_cast<char>(ch);
    } else {
      too_long = true;
    }
  }
  // The error flag and errno are both saved before fclose, which ends the stream and may change
  // errno.
  const bool failed = std::ferror(in) != 0;
  const int read_errno = errno;
  std::fclose(in);
  // A last line without a newline still counts. A file that ends in a newline leaves nothing here,
  // so no extra empty line is reported.
  if (!line.empty() || too_long) end_line();
  // Must follow the last call of next(), so that the reader's closing note takes the whole trace
  // into account.
  if (const std::string note = reader.finish(); !note.empty()) std::printf("%s\n", note.c_str());
  // Flushed before anything goes to stderr, so that with both sent to one place the summary comes
  // after the lines it sums up.
  std::fflush(stdout);
  if (failed) {
    std::fprintf(stderr, "quorvan: reading %s failed after line %zu: %s\n", path.c_str(), number,
                 std::strerror(read_errno));
    return 1;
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
  // -f and --file both arrive as 'f', and 'h' is dealt with in parse_options, so the handler can
  // take optarg without looking at the code.
  const int parsed = parse_options(argc, argv, ":f:h", kLong, kConfigShowHelp, [&](int) {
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
  // The description goes to stdout, the refusals and the count of problems to stderr, so either
  // can be redirected on its own.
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

// A field's value as `config set` takes it, for saying what changed.
std::string field_value(const tools::ConfigImage& c, const std::string& field) {
  char text[80];
  // Reads the number after the prefix: "address.12" gives 12.
  const auto slot = [&](const char* prefix) { return std::atoi(field.c_str() + std::strlen(prefix)); };
  if (field == "count") return std::to_string(c.count());
  if (field == "port") return c.selected_port() == 0 ? "none" : "COM" + std::to_string(c.selected_port());
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the rest of the name.
  if (field.rfind("address.", 0) == 0) return std::to_string(c.address(slot("address.")));
  if (field.rfind("app.", 0) == 0) {
    const std::string app = c.app(slot("app."));
    return app.empty() ? "(none)" : app;
  }
  if (field.rfind("uart.COM", 0) == 0) {
    // 8 is the length of "uart.COM", so "uart.COM2" gives port 2, and a base of 0x2F8 comes out as
    // "0x2F8".
    std::snprintf(text, sizeof text, "0x%X", c.uart(std::atoi(field.c_str() + 8)));
    return text;
  }
  // For an unknown name this is just a placeholder. config_set asks for the old value before
  // set_config_field has judged the name, so there has to be an answer here.
  return "?";
}

// Checks a changed configuration against what 'config new' refuses (a problem
// the file had before stays fixable step by step), writes it, and says in one
// line what changed. what: the change as typed, for the refusal.
int write_changed(const std::string& file, const tools::ConfigImage& original, const tools::ConfigImage& cfg,
                  const std::string& what, const std::string& changed) {
  // Problems are compared by their text. If the file already had problem A and the change leaves A
  // and adds B, only B refuses it; a problem that reads differently after the change counts as
  // new.
  const auto before = tools::config_problems(original);
  bool refused = false;
  for (const auto& p : tools::config_problems(cfg)) {
    if (std::find(before.begin(), before.end(), p) != before.end()) continue;
    std::fprintf(stderr, "quorvan: refused: %s: %s\n", what.c_str(), p.c_str());
    refused = true;
  }
  // Waits until each new problem has been printed, so the user sees them together. Nothing has
  // been saved yet, so the file really is unchanged.
  if (refused) {
    std::fprintf(stderr, "quorvan: %s is unchanged\n", file.c_str());
    return tools::kExitUsage;
  }
  std::string err;
  if (!tools::save_config(file, cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  std::printf("%s: %s\n", file.c_str(), changed.empty() ? "nothing changed" : changed.c_str());
  return 0;
}

// Applies the pairs from left to right to a copy in memory and writes once at the end. Fields that
// would be a problem one at a time can therefore be changed together, and a refused pair leaves
// the file untouched.
int config_set(int argc, char** argv) {
  std::string file = "stalvo.cfg";
  static const option kLong[] = {{"file", required_argument, nullptr, 'f'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  const int parsed = parse_options(argc, argv, ":f:h", kLong, kConfigSetHelp, [&](int) {
    file = optarg;
    return -1;
  });
  if (parsed >= 0) return parsed;
  if (argc - optind < 2)
    return tools::refuse(kProgram, argc - optind == 0 ? "config set needs a FIELD and a VALUE"
                                                      : "config set needs a VALUE after the FIELD");
  // An odd number of operands means the last one is a FIELD without its VALUE: in "count 3 port"
  // the refusal names port.
  if ((argc - optind) % 2 != 0)
    return tools::refuse(kProgram, std::string("config set needs a VALUE after the FIELD ") + argv[argc - 1]);
  tools::ConfigImage cfg;
  std::string err;
  if (!tools::load_config(file, cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  // Kept from before the first change, so that write_changed can tell old problems from new ones.
  const tools::ConfigImage original = cfg;
  std::string what, changed;
  for (int i = optind; i + 1 < argc; i += 2) {
    const std::string field = argv[i], value = argv[i + 1];
    const std::string was = field_value(cfg, field);
    if (!tools::set_config_field(cfg, field, value, err)) return tools::refuse(kProgram, field + " " + value + ": " + err);
    what += (what.empty() ? "" : " ") + field + " " + value;
    // Both values are read back from the image and not taken from the command line, so 'address.2
    // 0x18' on an empty slot reports "address.2 0 -> 24", and setting a field to the value it has
    // reports nothing.
    if (const std::string now = field_value(cfg, field); now != was)
      changed += (changed.empty() ? "" : ", ") + field + " " + was + " -> " + now;
  }
  return write_changed(file, original, cfg, what, changed);
}

// config add SLOT:ADDRESS[:APPFILE] and config remove SLOT.
int config_add_remove(int argc, char** argv, bool add) {
  std::string file = "stalvo.cfg";
  static const option kLong[] = {{"file", required_argument, nullptr, 'f'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  const int parsed = parse_options(argc, argv, ":f:h", kLong, kConfigAddHelp, [&](int) {
    file = optarg;
    return -1;
  });
  if (parsed >= 0) return parsed;
  const char* form = add ? "SLOT:ADDRESS[:APPFILE]" : "SLOT";
  if (optind >= argc) return tools::refuse(kProgram, std::string("config ") + argv[0] + " needs " + form);
  if (optind + 1 < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind + 1] + "'");
  const std::string v = argv[optind];
  tools::ConfigImage cfg;
  std::string err;
  if (!tools::load_config(file, cfg, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }
  const tools::ConfigImage original = cfg;
  const size_t c1 = v.find(':');
  // True when the form does not fit the verb: add without a colon, or remove with one. So 'add 2'
  // and 'remove 2:24' are both refused.
  if (add == (c1 == std::string::npos))
    return tools::refuse(kProgram, std::string("config ") + argv[0] + " " + v + ": write it " + form +
                                       (add ? ", e.g. 2:24:PROG.QEO" : ", e.g. 2"));
  long slot = 0;
  std::string why;
  // For remove, c1 is npos and substr takes the whole argument; for add it takes the part before
  // the colon.
  if (!tools::parse_number(v.substr(0, c1), 0, 31, slot, why))
    return tools::refuse(kProgram, std::string("config ") + argv[0] + " " + v + ": slot " + why);
  const int s = static_cast<int>(slot);
  // The field names are built from the parsed number and not from the typed text, so a slot typed
  // as 0x2 still becomes address.2.
  const std::string n = std::to_string(s);
  std::string changed;
  if (add) {
    // Adding never overwrites: an occupied slot is refused, and the message names the commands
    // that change or empty it.
    if (cfg.address(s) != 0)
      return tools::refuse(kProgram, "config add " + v + ": slot " + n + " holds terminal " +
                                         std::to_string(cfg.address(s)) + "; 'config set address." + n +
                                         " A' changes it, 'config remove " + n + "' empties it");
    const size_t c2 = v.find(':', c1 + 1);
    // In "2:24:PROG.QEO" the colons are at 1 and 4, so the address is the 4 - 1 - 1 = 2 characters
    // from position 2, "24". Without a second colon the length is npos, which takes everything to
    // the end.
    const std::string address = v.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
    if (!tools::set_config_field(cfg, "address." + n, address, err))
      return tools::refuse(kProgram, "config add " + v + ": ADDRESS " + err);
    if (c2 != std::string::npos && !tools::set_config_field(cfg, "app." + n, v.substr(c2 + 1), err))
      return tools::refuse(kProgram, "config add " + v + ": " + err);
    // The count moves up by one and stops at 32, the highest number of terminals the configuration
    // takes.
    if (cfg.count() < 32) cfg.set_count(cfg.count() + 1);
    changed = "added terminal " + std::to_string(cfg.address(s)) + " in slot " + n +
              (cfg.app(s).empty() ? "" : " (" + cfg.app(s) + ")");
  } else {
    if (cfg.address(s) == 0) return tools::refuse(kProgram, "config remove " + n + ": slot " + n + " is empty");
    // Kept before the slot is cleared, because the message at the end still needs it.
    const uint16_t address = cfg.address(s);
    cfg.set_address(s, 0);
    if (!tools::set_config_field(cfg, "app." + n, "", err)) return tools::refuse(kProgram, "config remove " + n + ": " + err);
    // Stops at 1, the lowest count that the configuration commands accept, even when the last
    // terminal is removed. Whether the result is acceptable is then up to write_changed.
    if (cfg.count() > 1) cfg.set_count(cfg.count() - 1);
    changed = "removed terminal " + std::to_string(address) + " from slot " + n;
  }
  if (cfg.count() != original.count())
    changed += "; count " + std::to_string(original.count()) + " -> " + std::to_string(cfg.count());
  return write_changed(file, original, cfg, std::string("config ") + argv[0] + " " + v, changed);
}

// Builds a new image in memory while the options are parsed and saves it only after the port, the
// count and the whole configuration have been checked. A successful run prints nothing.
int config_new(int argc, char** argv) {
  std::string file = "stalvo.cfg", port = "COM1";
  bool force = false;
  // -1 means that --count was not given; the number of --terminal options then takes its place.
  long count = -1;
  int declared = 0;
  // Keyed by the parsed number, so the same slot written in two ways, such as 1 and 0x1, is still
  // found to be given twice. The text is kept so that the refusal can quote the earlier option.
  std::map<long, std::string> slots_given;  // --terminal by slot
  tools::ConfigImage cfg;
  static const uint16_t kBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  // The defaults go in before parsing, so a --uart option replaces the one for its port and leaves
  // the others standing.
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
  const int parsed = parse_options(argc, argv, ":f:h", kLong, kConfigNewHelp, [&](int c) {
    // optarg is null for --force, which takes no argument, and a std::string must not be built
    // from a null pointer.
    const std::string v = optarg ? optarg : "";
    switch (c) {
      case 'f': file = v; return -1;
      case kForce: force = true; return -1;
      case kPort: port = v; return -1;
      case kCount: return number_option("--count", 1, 32, count);
      case kUart: {
        const size_t eq = v.find('=');
        if (eq == std::string::npos) return tools::refuse(kProgram, "--uart " + v + ": write it COMn=BASE, e.g. COM2=0x2F8");
        // COM2=0x2F8 becomes the field uart.COM2 with the value 0x2F8, so it passes the same
        // checks as in 'config set'.
        if (!tools::set_config_field(cfg, "uart." + v.substr(0, eq), v.substr(eq + 1), err))
          return tools::refuse(kProgram, "--uart " + v + ": " + err);
        return -1;
      }
      // Just --terminal is left for this branch: the other options have their own cases, and
      // parse_options deals with help and errors itself.
      default: {  // --terminal SLOT:ADDRESS[:APPFILE]
        const size_t c1 = v.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
        if (c1 == std::string::npos)
          return tools::refuse(kProgram, "--terminal " + v + ": write it SLOT:ADDRESS[:APPFILE], e.g. 0:11:PROG.QEO");
        const std::string slot = v.substr(0, c1);
        const std::string address = v.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
        long number = -1;
        std::string why;
        // A slot that is no number from 0 to 31 is not reported here. set_config_field is given
        // the same text below and provides the wording of the refusal.
        if (tools::parse_number(slot, 0, 31, number, why)) {
          if (const auto seen = slots_given.find(number); seen != slots_given.end())
            return tools::refuse(kProgram, "--terminal " + v + ": slot " + std::to_string(number) +
                                               " is given twice (also --terminal " + seen->second + ")");
          slots_given[number] = v;
        }
        // The form goes first: "21:PROG.QEO" is a slot and a file without the address between.
        if (!tools::set_config_field(cfg, "address." + slot, address, err))
          return tools::refuse(kProgram, "--terminal " + v + ": write it SLOT:ADDRESS[:APPFILE], e.g. 0:11:PROG.QEO (" +
                                             (err.rfind("slot", 0) == 0 ? err : "ADDRESS " + err) + ")");
        if (c2 != std::string::npos && !tools::set_config_field(cfg, "app." + slot, v.substr(c2 + 1), err))
          return tools::refuse(kProgram, "--terminal " + v + ": " + err);
        // Reached only when the terminal has been accepted, and a repeated slot has been refused
        // by then, so this equals the number of slots filled.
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
  // Done after parsing, so the default COM1 takes the same path as a port that was typed, and
  // exactly one port is set however often --port was given.
  if (!tools::set_config_field(cfg, "port", port, err)) return tools::refuse(kProgram, "--port " + port + ": " + err);
  cfg.set_count(static_cast<int>(count < 0 ? declared : count));
  // Unlike write_changed there is no earlier file whose problems could be excused, so a single
  // problem is enough to refuse.
  const auto problems = tools::config_problems(cfg);
  if (!problems.empty()) {
    for (const auto& p : problems) std::fprintf(stderr, "quorvan: refused: %s\n", p.c_str());
    return tools::kExitUsage;
  }
  std::error_code ec;
  // symlink_status looks at the name itself, so even a link that points nowhere counts as existing
  // and is not replaced without --force. A status that cannot be read also differs from not_found
  // and ends here too.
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

// Each verb gets the arguments from its own name on, so the verb takes the place of argv[0], which
// getopt skips.
int config(int argc, char** argv) {
  if (argc < 2) return tools::refuse(kProgram, "config needs show, new, set, add or remove");
  const std::string verb = argv[1];
  if (verb == "show") return config_show(argc - 1, argv + 1);
  if (verb == "set") return config_set(argc - 1, argv + 1);
  if (verb == "add" || verb == "remove") return config_add_remove(argc - 1, argv + 1, verb == "add");
  if (verb == "new") return config_new(argc - 1, argv + 1);
  // The verb is compared by hand and does not go through getopt, so a help option in its place has
  // to be recognised here.
  if (verb == "--help" || verb == "-h") {
    std::fputs(kHelp, stdout);
    std::fputs(tools::system_help_note(), stdout);
    return 0;
  }
  return tools::refuse(kProgram, "config has show, new, set, add and remove, not '" + verb + "'");
}

// A plain function around the template, so that code in other source files can share the option
// loop without seeing the template's body.
int parse_command_options(int argc, char** argv, const char* shorts, const option* longs, const char* help,
                          const std::function<int(int)>& handle) {
  return parse_options(argc, argv, shorts, longs, help, handle);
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
  // For 'quorvan config show -f x' the command is at index 1 of 5, so config receives 4 arguments
  // starting with its own name. parse_options resets optind to suit this shortened array.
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
