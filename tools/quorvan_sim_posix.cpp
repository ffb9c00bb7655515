// SPDX-License-Identifier: MIT
// quorvan demo and quorvan sim: the simulated network on a pseudo-terminal.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvan.h"
#include "platform/os/shared_block.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tools/arguments.h"
#include "tools/cli_text.h"
#include "tools/demo_network.h"
#include "tools/live_view.h"
#include "tools/quorvan_tool.h"

namespace quorvan_tool {
namespace {

constexpr const char* kDemoHelp =
    "usage: quorvan demo [--terminals N] [--seconds S] [--keep]\n"
    "The whole system on a simulated network of N terminals (default 4), no hardware\n"
    "needed: the driver polls them, serves their requests, downloads a program to the\n"
    "first, and a summary says what each terminal got. It ends after S seconds\n"
    "(default 20), or a second after every terminal was served.\n"
    "\n"
    "  --terminals N  1..32 simulated terminals, addresses 11 and up\n"
    "  --seconds S    1..3600 seconds at most\n"
    "  --keep         keep the demo's folder (stalvo.cfg, the logs) afterwards\n";

constexpr const char* kSimHelp =
    "usage: quorvan sim [--terminals N] [--first-address A] [--request-rate R] [--device PATH]\n"
    "Only the simulated network, on a new pseudo-terminal, until Ctrl-C: point a port\n"
    "at the device it prints (COM1_DEVICE=/dev/pts/N) and run a host or 'quorvan run'.\n"
    "\n"
    "  --device PATH       the network on this serial device instead (e.g. /dev/ttyUSB1,\n"
    "                      wired to the host's port by a null-modem cable), at 57600 8N1\n"
    "  --terminals N       1..32 terminals (default 4)\n"
    "  --first-address A   the first terminal's address (default 11)\n"
    "  --request-rate R    0..1: how often a terminal asks for something (default 0.05)\n"
    "  --text TEXT         what the terminals report, each TEXT in turn (repeatable;\n"
    "                      default \"report 1\", \"report 2\", ...)\n"
    "Each text a terminal fetches from the host is printed as it comes, control bytes\n"
    "escaped: \"   21: received a text: hello\".\n";

}  // namespace

// ---- demo -------------------------------------------------------------

int demo(int argc, char** argv) {
  // The run goes in a fixed order: options, a fresh folder, the network's files and specs, the
  // pty, the environment, the simulator, then the driver. Slot numbers from 0 to terminals - 1
  // index specs, posted and read_back alike, so the three must stay the same length.
  long terminals = 4, seconds = 20;
  bool keep = false;
  // Codes start at 256, above any character value, so a long option cannot be mistaken for 'h' or
  // for the ':' and '?' that getopt_long returns on errors.
  enum { kTerminals = 256, kSeconds, kKeep };
  static const option kLong[] = {{"terminals", required_argument, nullptr, kTerminals},
                                 {"seconds", required_argument, nullptr, kSeconds},
                                 {"keep", no_argument, nullptr, kKeep},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  const int parsed = parse_command_options(argc, argv, ":h", kLong, kDemoHelp, [&](int c) {
    if (c == kTerminals) return number_option("--terminals", 1, 32, terminals);
    if (c == kSeconds) return number_option("--seconds", 1, 3600, seconds);
    keep = true;
    return -1;
  });
  // Zero or more is an exit code that ends the command here; -1 means the options were taken and
  // the run goes on.
  if (parsed >= 0) return parsed;
  if (optind < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind] + "'");
  catch_interrupts();

  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/quorvan-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("quorvan: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  // write_demo_network gets no path, so the working directory has to be the new folder before it
  // is called.
  std::filesystem::current_path(dir);

  std::string err;
  std::vector<sim::TerminalSpec> specs;
  if (!tools::write_demo_network(static_cast<int>(terminals), "reporting", specs, err)) {
    std::fprintf(stderr, "quorvan: %s\n", err.c_str());
    return 1;
  }

  int e = 0;
  auto line = sim::PtyPair::create(&e);
  if (!line) {
    std::fprintf(stderr, "quorvan: cannot make a pseudo-terminal: %s\n", std::strerror(e));
    return 1;
  }
  // The driver gets the slave end by way of the environment while the simulator holds the master
  // end. Both variables must be set before StartCom; the last argument, 1, replaces a value
  // inherited from the user's shell.
  setenv("COM1_DEVICE", line->slave_path().c_str(), 1);
  // The process id keeps the block's name apart from that of another demo running at the same
  // time. The same string is needed again at the end to unlink it.
  const std::string shm = "/quorvan-demo-" + std::to_string(getpid());
  setenv("QUORVAN_SHM", shm.c_str(), 1);

  // The terminals start before the driver, so there is something on the line to answer its first
  // polls.
  sim::TerminalNetwork net(line->master_fd(), specs, 11);
  net.start();

  std::printf("demo folder %s, line %s, %ld terminals\n", dir.c_str(), line->slave_path().c_str(),
              terminals);
  const int32_t rc = StartCom();
  if (rc != 0) {
    std::fprintf(stderr, "quorvan: the driver did not start: %s\n",
                 tools::open_failure("COM1", rc).c_str());
    net.stop();
    return 1;
  }
  std::vector<std::string> posted(static_cast<size_t>(terminals));
  // Slot 0 is sent "hello terminal 11" and slot 3 "hello terminal 14". The texts are kept because
  // check() later compares them with what each terminal received.
  for (int slot = 0; slot < terminals; ++slot) {
    posted[slot] = "hello terminal " + std::to_string(11 + slot);
    SendToTerm(static_cast<uint16_t>(slot), posted[slot].c_str());
  }

  const auto t0 = Clock::now();
  // Set one second back, so the first pass already exceeds the 250 ms interval and draws at once.
  auto last_draw = t0 - std::chrono::seconds(1);
  std::vector<std::string> read_back(static_cast<size_t>(terminals));
  tools::LiveView live(tools::terminal_of(STDOUT_FILENO));
  int comm_errors = 0;
  bool all_done = false;
  Clock::time_point done_at{};
  // A terminal counts as served when both request codes were served, a text went each way, and the
  // contents match: its first received text is the posted one, and the host's read_back equals the
  // first text of its spec. The empty() test must stay ahead of front(). The loop and the summary
  // share this test, so they judge by the same rule.
  auto check = [&](int slot, const sim::TerminalStats& s) {
    bool ok = s.served_by_code.count(27) && s.served_by_code.count(28) && s.texts_out > 0 &&
              !s.texts_in.empty() && s.texts_in.front() == posted[slot] &&
              read_back[slot] == specs[slot].texts_out.front();
    // Slot 0 alone is judged on the download, since the program goes to the first terminal only.
    if (slot == 0) ok = ok && s.download.intact;
    return ok;
  };
  // Three things end the loop: Ctrl-C, the time limit, or the break one second after every
  // terminal passed.
  while (!g_interrupted && seconds_since(t0) < seconds) {
    PumpMessages(50);
    comm_errors += CommError();
    // The pump and the error count above run on every pass; reading texts, checking and drawing
    // wait for the 250 ms interval.
    if (Clock::now() - last_draw < std::chrono::milliseconds(250)) continue;
    last_draw = Clock::now();
    std::vector<tools::TerminalRow> rows;
    bool done = true;
    for (int slot = 0; slot < terminals; ++slot) {
      char text[251] = {0};
      // A result of zero or less leaves read_back as it was, so a text read on an earlier pass
      // still counts.
      if (ReadFromTerm(static_cast<uint16_t>(slot), text) > 0) read_back[slot] = text;
      const auto s = net.stats(specs[slot].address);
      // Rotation, traffic and the download as the driver sees them; what each
      // terminal asked for and its texts only the simulator knows.
      tools::TerminalRow r = status_row(slot);
      r.last_request = s.last_request;
      r.texts_in = s.texts_in.size();
      r.texts_out = s.texts_out;
      rows.push_back(r);
      // Once one slot fails, check() is skipped for the slots after it, but their rows are still
      // built for the view.
      done = done && check(slot, s);
    }
    std::fputs(live.update(rows, seconds_since(t0), comm_errors, done ? "every terminal served" : "").c_str(),
               stdout);
    std::fflush(stdout);
    // Only the first complete pass sets done_at; later ones must not move it, or the closing
    // second would never run out.
    if (done && !all_done) {
      all_done = true;
      done_at = Clock::now();
    }
    if (all_done && Clock::now() - done_at > std::chrono::seconds(1)) break;
  }
  // The driver ends first, while the simulated terminals are still on the line.
  EndCom();
  net.stop();

  std::printf("\nsummary after %.1f s%s:\n", seconds_since(t0), g_interrupted ? " (interrupted)" : "");
  bool ok = true;
  for (int slot = 0; slot < terminals; ++slot) {
    // Statistics are fetched again, as the counts may have grown since the last draw.
    const auto s = net.stats(specs[slot].address);
    const bool good = check(slot, s);
    ok = ok && good;
    std::printf("  terminal %u (slot %d): polled %llu, served %llu, time \"%s\", date \"%s\", "
                "text in \"%s\", text out \"%s\"%s  %s\n",
                specs[slot].address, slot, static_cast<unsigned long long>(s.polls),
                static_cast<unsigned long long>(s.requests_served), s.time_text.c_str(),
                s.date_text.c_str(), s.texts_in.empty() ? "" : s.texts_in.front().c_str(),
                read_back[slot].c_str(),
                slot != 0             ? ""
                : s.download.intact   ? ", program downloaded intact"
                : !s.download.finished ? ", program download not finished"
                                       : ", program download NOT intact",
                good ? "ok" : "INCOMPLETE");
  }
  std::printf("%s\n", ok ? "every terminal was polled and served" : "not every terminal was served");
  // A shared memory name outlives the process, so it is removed here, after the driver has ended.
  platform::SharedBlock::unlink(shm);
  // The process steps out of the folder before deleting it; dir is an absolute path, so remove_all
  // still finds it.
  std::filesystem::current_path("/");
  if (!keep) {
    // With an error_code a failed cleanup neither throws nor changes the exit code.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // An interrupted run also returns 0 if every terminal had passed by then.
  return ok ? 0 : 1;
}

// ---- sim --------------------------------------------------------------

int run_sim(int argc, char** argv) {
  long terminals = 4, first = 11;
  double rate = 0.05;
  std::vector<std::string> texts;
  std::string device;
  enum { kTerminals = 256, kFirst, kRate, kText, kDevice };
  static const option kLong[] = {{"terminals", required_argument, nullptr, kTerminals},
                                 {"text", required_argument, nullptr, kText},
                                 {"first-address", required_argument, nullptr, kFirst},
                                 {"request-rate", required_argument, nullptr, kRate},
                                 {"device", required_argument, nullptr, kDevice},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  const int parsed = parse_command_options(argc, argv, ":h", kLong, kSimHelp, [&](int c) {
    if (c == kDevice) {
      // An empty path is refused because further down an empty device means that no --device was
      // given and selects the pseudo-terminal.
      if (*optarg == '\0') return tools::refuse(kProgram, "--device needs a device path");
      device = optarg;
      return -1;
    }
    if (c == kTerminals) return number_option("--terminals", 1, 32, terminals);
    // The upper limit is 65504: with the full 32 terminals the last address is then 65535, the
    // highest a uint16_t holds.
    if (c == kFirst) return number_option("--first-address", 2, 65535 - 31, first);
    if (c == kText) {
      if (std::strlen(optarg) > QUORVAN_MAX_TEXT)
        return tools::refuse(kProgram, "--text: a terminal's text holds at most " + std::to_string(QUORVAN_MAX_TEXT) + " bytes");
      texts.push_back(optarg);
      return -1;
    }
    std::string why;
    if (!tools::parse_fraction(optarg, 0, 1, rate, why)) return tools::refuse(kProgram, "--request-rate: " + why);
    return -1;
  });
  if (parsed >= 0) return parsed;
  if (optind < argc) return tools::refuse(kProgram, std::string("unexpected argument '") + argv[optind] + "'");
  if (first + terminals - 1 > 65535)
    return tools::refuse(kProgram, "--first-address " + std::to_string(first) + " leaves no room for " +
                                       std::to_string(terminals) + " terminals below 65536");
  catch_interrupts();
  int e = 0;
  // This stays null with --device. That later decides which hint is printed and whether fd is
  // closed here.
  std::unique_ptr<sim::PtyPair> line;
  int fd = -1;
  std::string where;
  if (!device.empty()) {
    fd = sim::open_line_device(device, &e);
    if (fd < 0) {
      std::fprintf(stderr, "quorvan: cannot open %s: %s\n", device.c_str(), std::strerror(e));
      return 1;
    }
    where = device;
  } else {
    line = sim::PtyPair::create(&e);
    if (!line) {
      std::fprintf(stderr, "quorvan: cannot make a pseudo-terminal: %s\n", std::strerror(e));
      return 1;
    }
    // The descriptor belongs to line, which is declared before net and therefore destroyed after
    // it.
    fd = line->master_fd();
    where = line->slave_path();
  }
  std::vector<sim::TerminalSpec> specs;
  for (long i = 0; i < terminals; ++i) {
    sim::TerminalSpec t;
    // With the defaults the addresses are 11, 12, 13 and 14. The range check above keeps the cast
    // from wrapping.
    t.address = static_cast<uint16_t>(first + i);
    t.random_request_rate = rate;
    t.texts_out = texts;
    specs.push_back(t);
  }
  sim::TerminalNetwork net(fd, specs);
  net.start();
  std::printf("simulated network of %ld terminals (addresses %ld..%ld) on %s\n", terminals, first,
              first + terminals - 1, where.c_str());
  if (line)
    std::printf("point a port at it, e.g. COM1_DEVICE=%s; Ctrl-C ends\n", where.c_str());
  else
    std::printf("the host's port must be wired to %s; Ctrl-C ends\n", where.c_str());
  // Output to a pipe or file is buffered, and a reader needs the device path before the long loop
  // begins.
  std::fflush(stdout);
  // Each text a terminal fetched from the host, once, as it came.
  std::map<uint16_t, size_t> texts_seen;
  while (!g_interrupted) {
    // Fifty waits of 100 ms make about five seconds between count reports, while new texts show
    // within about a tenth of a second. Testing the flag here as well lets Ctrl-C take effect
    // without waiting out the round.
    for (int i = 0; i < 50 && !g_interrupted; ++i) {
      usleep(100000);
      for (uint16_t a : net.addresses()) {
        const auto s = net.stats(a);
        // A terminal not seen before starts at 0, since operator[] creates a zero entry. With 2
        // texts seen and 5 now present, entries 2, 3 and 4 are printed.
        for (size_t k = texts_seen[a]; k < s.texts_in.size(); ++k)
          std::printf("  %5u: received a text: %s\n", a, tools::escape_controls(s.texts_in[k]).c_str());
        texts_seen[a] = s.texts_in.size();
      }
      std::fflush(stdout);
    }
    for (uint16_t a : net.addresses()) {
      auto s = net.stats(a);
      std::printf("  %5u: polls %llu, requests served %llu, nacks %llu\n", a,
                  static_cast<unsigned long long>(s.polls),
                  static_cast<unsigned long long>(s.requests_served),
                  static_cast<unsigned long long>(s.nacks));
    }
    std::fflush(stdout);
  }
  // The network uses fd until it is stopped, so closing must come after.
  net.stop();
  // Only a descriptor opened for --device is closed here; the other one is line's.
  if (!line) ::close(fd);
  return 0;
}

}  // namespace quorvan_tool
