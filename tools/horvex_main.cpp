// SPDX-License-Identifier: MIT
// horvex: a technician's tool for a time clock on a serial line, a simulated
// clock, and an end-to-end demo on that simulated clock.
//
// Exit codes: 0 done, 1 the port, the clock or a file failed, 2 the command
// line was refused (with its reason).
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/log_file.h"
#include "platform/os/process.h"
#include "platform/serial/line_options.h"
#include "platform/serial/serial_port.h"
#include "horvex.h"
#include "horvex/tables.h"
#include "sim/clock_sim.h"
#include "tools/arguments.h"
#include "tools/config_edit.h"
#include "tools/files.h"
#include "tools/horvex_tool.h"
#include "tools/os.h"
#include "tools/trace_reader.h"
#include "wire/commands.h"

namespace horvex_tool {

std::atomic<bool> g_interrupted{false};

constexpr const char* kHelp =
    "usage: horvex [OPTIONS] COMMAND [ARGUMENT]\n"
    "Works one time clock on a serial line.\n"
    "\n"
    "commands:\n"
    "  command CODE        send a command (0..255), print the exchange's result\n"
    "  number              read the clock's number (command 10)\n"
    "  punches             download the punch records not read yet, one a line;\n"
    "                      downloading takes the records from the clock, so they\n"
    "                      are written to a journal file first (--output), then\n"
    "                      printed\n"
    "  table FILE          send FILE as a table (--after CODE first, for packed tables)\n"
    "  selftest            loopback-plug test of the port\n"
  "  sim                 a simulated clock on a new pseudo-terminal, or with\n"
  "                      --device PATH on that serial device (57600 8N1)\n"
    "  demo                the simulated clock end to end\n"
    "\n"
    "options:\n"
    "  -p, --port COMn         COM1..COM4 (default COM1); COMn_DEVICE names the device\n"
    "                          behind it, e.g. COM1_DEVICE=/dev/ttyUSB0 (unset:\n"
    "                          /dev/ttyS0 for COM1, /dev/ttyS1 for COM2, ...)\n"
    "  -d, --device PATH       the device behind the port for this run (a device path,\n"
    "                          rfc2217://HOST:PORT or socket://HOST:PORT): the short\n"
    "                          way of COMn_DEVICE\n"
    "  -a, --address A         the clock's address, 0..65535 (default 1)\n"
    "      --command CODE      punches: the clock's punch command (default 32)\n"
    "      --format text|csv   punches: the records as the clock gives them (text), or\n"
    "                          as CSV with the fields marker,date,time,code,number\n"
    "  -o, --output FILE       punches: the journal file the records are added to before\n"
    "                          they are printed (default: a new file in the current\n"
    "                          folder, punches-clockA-YYYYMMDD-HHMMSS.txt, named on\n"
    "                          standard error)\n"
    "      --after CODE        table: send this command first (packed tables: 155..189,\n"
    "                          206..221, which take FILE as hexadecimal text, two\n"
    "                          characters a byte, checked before it is sent)\n"
    "      --as-is             table: send a packed table that is no even-length\n"
    "                          hexadecimal text all the same, as the library packs it\n"
    "      --number N          sim: the clock's number, 0..999999 (default 123456)\n"
    "      --punches K         sim: how many punch records it holds (default 40)\n"
    "  -h, --help              this text\n"
    "  -V, --version           the program's version\n"
    "\n"
    "Numbers on the command line are decimal, or hexadecimal after 0x (the options of\n"
    "a device, ?rs485&delay_after_ms=N, are decimal). A usable stalvo.cfg must be in the\n"
    "current folder: the network driver is paused and restarted around each exchange.\n"
    "Exit codes: 0 done, 1 the port, the clock or a file failed, 2 a refused command line.\n";

enum OptionId {
  kOptCommand = 256,
  kOptFormat,
  kOptAfter,
  kOptNumber,
  kOptPunches,
  kOptOutput,
  kOptDevice,
  kOptAsIs,
};

struct Options {
  std::string port = "COM1";
  long address = 1;
  long after = -1, command = -1, number = 123456, punches = 40;
  bool csv = false;
  bool as_is = false;  // --as-is: a table that packing would refuse, sent all the same
  std::string device;  // --device: COMn_DEVICE for this run
  std::string output;  // --output: the punches' journal file
  std::vector<std::string> args;  // the command and its argument
  std::vector<std::string> given; // long names of the options given, to check them per command
};

// A table frame's header, size text, end and checksum take 17 of its 4096
// bytes; each data byte 0x10 goes on the line twice.
constexpr size_t kTableFrameData = 4096 - 17;

// "COM1 -> /dev/ttyUSB0": the port and the device that stands behind it now.
std::string line_name(const std::string& port) {
  const std::string device = tools::device_of(port);
  return device == port ? port : port + " -> " + device;
}

// On a `?echo` port: the frame trace whose EC lines say whether the line
// gave back what was sent (the technician's HORVEX_TRACE, or one of this
// run's own, removed at the end).
std::unique_ptr<tools::EchoWatch> g_echo;
std::string g_own_trace;

// An exchange's result in words; a failure names the line it happened on.
std::string result_text(int32_t code, uint16_t address, const std::string& port) {
  const char* words = nullptr;
  switch (code) {
    case HORVEX_OK: words = "done"; break;
    case HORVEX_PORT_NOT_OPEN: words = "the port could not be opened for the exchange"; break;
    case HORVEX_NO_HEADER: words = "no reply from the clock within 2 s"; break;
    case HORVEX_SHORT_HEADER: words = "the reply's header was cut"; break;
    case HORVEX_NO_END: words = "the reply was cut or too long"; break;
    case HORVEX_NO_CHECKSUM: words = "the reply's checksum byte did not come"; break;
    case HORVEX_BAD_FRAME: words = "the reply was damaged or came from another address"; break;
    case HORVEX_TX_TIMEOUT: words = "the frame did not leave the port in time"; break;
    case HORVEX_TABLE_TOO_BIG: words = "the table does not fit one frame"; break;  // the limit follows
    case HORVEX_BAD_ARGUMENT: words = "the library refused an argument"; break;
    case -1: words = "out of memory"; break;
    default: words = "unknown result"; break;
  }
  std::string text = code == HORVEX_OK ? words : line_name(port) + ": " + words;
  if (code == HORVEX_TABLE_TOO_BIG)
    text += " (a frame carries at most " + std::to_string(kTableFrameData) +
            " bytes of a table, each byte 0x10 counting twice; a packed table at most " +
            std::to_string(2 * kTableFrameData) + " characters)";
  if (code == HORVEX_NO_HEADER || code == HORVEX_BAD_FRAME)
    text += " (clock address " + std::to_string(address) + ")";
  text += " [result code " + std::to_string(code) + "]";
  // A line that does not echo loses every reply to the echo's wait: that,
  // not the clock, is the fault to name.
  if (g_echo && code != HORVEX_OK) {
    g_echo->poll();
    if (!g_echo->last_failure().empty()) return text + "; " + g_echo->last_failure();
  }
  if (code == HORVEX_NO_HEADER) text += "; check the clock's address, its power and the wiring";
  return text;
}

// A device that resolves to /dev/pts/N, also through a link.
bool is_pseudo_terminal(const std::string& device) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(device, ec).string();
  return (ec ? device : real).rfind("/dev/pts/", 0) == 0;
}

bool looks_like_device(const std::string& name) {
  return name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
         name.find("://") != std::string::npos;
}

bool given(const Options& o, const char* name) {
  for (const auto& g : o.given)
    if (g == name) return true;
  return false;
}

int parse(int argc, char** argv, Options& o) {
  static const option kLong[] = {
      {"port", required_argument, nullptr, 'p'},      {"address", required_argument, nullptr, 'a'},
      {"command", required_argument, nullptr, kOptCommand},
      {"format", required_argument, nullptr, kOptFormat},
      {"after", required_argument, nullptr, kOptAfter}, {"number", required_argument, nullptr, kOptNumber},
      {"punches", required_argument, nullptr, kOptPunches}, {"help", no_argument, nullptr, 'h'},
      {"device", required_argument, nullptr, 'd'},    {"output", required_argument, nullptr, 'o'},
      {"version", no_argument, nullptr, 'V'},         {"as-is", no_argument, nullptr, kOptAsIs},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c = 0;
  int index = -1;
  std::string why;
  auto number = [&](const char* what, long min, long max, long& out) {
    if (tools::parse_number(optarg, min, max, out, why)) return true;
    why = std::string(what) + ": " + why;
    return false;
  };
  while ((c = getopt_long(argc, argv, ":p:a:d:o:hV", kLong, &index)) != -1) {
    bool ok = true;
    switch (c) {
      case 'h': std::fputs(kHelp, stdout); std::fputs(tools::system_help_note(), stdout); return tools::kExitOk;
      case 'V': std::printf("horvex %s\n", tools::tool_version()); return tools::kExitOk;
      case 'p': {
        const std::string p = optarg;
        if (p.size() != 4 || p.compare(0, 3, "COM") != 0 || p[3] < '1' || p[3] > '4') {
          std::string why = "--port takes a port name, COM1, COM2, COM3 or COM4, not '" + p + "'";
          // Only a device is worth suggesting as the device behind the port.
          if (looks_like_device(p))
            why += "; name the device behind the port with --device " + p + " or COMn_DEVICE, e.g. COM1_DEVICE=" +
                   p + " horvex --port COM1 ...";
          return tools::refuse(kProgram, why);
        }
        o.port = p;
        break;
      }
      case 'd':
        if (*optarg == '\0') return tools::refuse(kProgram, "--device needs a device, e.g. --device /dev/ttyUSB0");
        o.device = optarg;
        o.given.emplace_back("device");
        break;
      case 'o':
        if (*optarg == '\0') return tools::refuse(kProgram, "--output needs a file name");
        o.output = optarg;
        o.given.emplace_back("output");
        break;
      case 'a': ok = number("--address", 0, 65535, o.address); break;
      case kOptCommand: ok = number("--command", 0, 255, o.command); break;
      case kOptAfter: ok = number("--after", 0, 255, o.after); break;
      case kOptNumber: ok = number("--number", 0, 999999, o.number); break;
      case kOptPunches: ok = number("--punches", 0, 100000, o.punches); break;
      case kOptAsIs: o.as_is = true; break;
      case kOptFormat:
        if (std::strcmp(optarg, "csv") == 0) o.csv = true;
        else if (std::strcmp(optarg, "text") != 0)
          return tools::refuse(kProgram, std::string("--format takes text or csv, not '") + optarg + "'");
        break;
      default: return tools::refuse(kProgram, tools::getopt_refusal(c, argv));
    }
    if (!ok) return tools::refuse(kProgram, why);
    if (c >= kOptCommand) o.given.emplace_back(kLong[index].name);
  }
  for (int i = optind; i < argc; ++i) o.args.emplace_back(argv[i]);
  // The libraries find the device through the environment, for this process only.
  if (!o.device.empty()) tools::set_environment(o.port + "_DEVICE", o.device);
  return -1;
}

// Every option that belongs to one command only is refused beside the others.
int check_options(const Options& o, const std::string& cmd) {
  struct Owner {
    const char* option;
    const char* command;
  };
  static const Owner kOwners[] = {{"command", "punches"}, {"format", "punches"}, {"output", "punches"},
                                  {"after", "table"},     {"as-is", "table"},     {"number", "sim"},      {"punches", "sim"}};
  if (given(o, "device") && cmd == "demo")
    return tools::refuse(kProgram, "--device names the line of a clock; 'demo' makes its own");
  if (given(o, "device") && cmd == "sim" && o.device.find("://") != std::string::npos)
    return tools::refuse(kProgram, "sim --device takes a serial device path, not '" + o.device + "'");
  for (const auto& owner : kOwners)
    if (given(o, owner.option) && cmd != owner.command)
      return tools::refuse(kProgram, std::string("--") + owner.option + " belongs to '" + owner.command +
                                         "', not to '" + cmd + "'");
  return -1;
}

// The driver ends the process on an unusable stalvo.cfg; say so before it does.
bool network_config_usable() {
  // The name is relative, so the answer depends on the current folder; demo changes to its own
  // folder before it gets here.
  const std::string refusal = tools::driver_refusal("stalvo.cfg");
  if (refusal.empty()) return true;
  std::fprintf(stderr,
               "horvex: %s\n"
               "The network driver, paused and restarted around every exchange, needs it: make one\n"
               "with 'quorvan config new --terminal 0:2:PROG.QEO --port COM4' (a port other than the\n"
               "clock's when no terminal network is run).\n",
               refusal.c_str());
  return false;
}

// The port's device carries `?rs485` (COMn_DEVICE, as the libraries read it).
bool rs485_port(const Options& o) {
  return platform::split_line_options(platform::resolve_port_device(o.port)).options.rs485.enabled;
}

bool open_port(const Options& o) {
  if (!network_config_usable()) return false;
  // An option the port refuses is said here once: each open in the
  // libraries would say it again (the network's restart among them).
  if (const platform::NamedLine named = platform::split_line_options(tools::device_of(o.port)); named.error != 0) {
    std::fprintf(stderr, "horvex: cannot open %s: %s\n", line_name(o.port).c_str(), named.message.c_str());
    return false;
  }
  char name[8] = {0};
  std::snprintf(name, sizeof name, "%s", o.port.c_str());
  const char* named = std::getenv((o.port + "_DEVICE").c_str());
  if ((named == nullptr || *named == '\0') && tools::port_fallback_worth_saying())
    std::fprintf(stderr, "horvex: %s_DEVICE is not set: %s uses %s (--device PATH names another)\n", o.port.c_str(),
                 o.port.c_str(), tools::device_of(o.port).c_str());
  const uint32_t rc = AbrePorta(name);
  if (rc != 0) {
    std::fprintf(stderr, "horvex: cannot open %s\n", tools::open_failure(o.port, static_cast<int>(rc)).c_str());
    return false;
  }
  return true;
}

// The records of one page: each takes a 22-character slot; one decoded
// before any date or year marker is shorter and ends inside its slot.
void take_records(const std::vector<char>& text, std::vector<std::string>& records) {
  // The buffer starts zero-filled, so the first slot without '+' marks the end of the records. The
  // length test keeps a slot from running past the buffer.
  for (size_t off = 0; off + 22 <= text.size() && text[off] == '+'; off += 22) {
    // Bounded by the slot, because a full record is followed directly by the next one and not by a
    // zero byte.
    const size_t n = strnlen(text.data() + off, 22);
    std::string r(text.data() + off, n);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
    records.push_back(r);
    if (n < 22) break;
  }
}

// Pages until the list ends; a page that ends without records and without the
// end word would repeat forever, so it ends the download too.
Download download_punches(uint16_t address, uint16_t command, const KeepPage& keep, const RoomForPage& room) {
  Download d;
  for (int page = 0; page < 1000 && !g_interrupted; ++page) {
    if (room && !room()) {
      d.no_room = true;
      return d;
    }
    std::vector<char> text(2751, 0);
    d.rc = RecebeDados(address, command, text.data());
    if (d.rc != 0 && d.rc != 2) return d;
    const size_t before = d.records.size();
    take_records(text, d.records);
    if (keep && d.records.size() > before && !keep(d.records.data() + before, d.records.size() - before)) {
      d.rc = 0;
      return d;
    }
    if (d.rc == 2) {
      d.ended = true;
      d.rc = 0;
      return d;
    }
    if (d.records.size() == before) return d;
  }
  return d;
}

std::string csv_of(const std::string& r);

// Downloading takes the records from the clock: they are kept in this file,
// on the disk, before the next page is asked for and before anything is
// printed, so that neither a closed output nor a failure loses one.
class Journal {
 public:
  // --output FILE is added to (it may hold earlier downloads); without it a
  // new file named for the clock and the time. Never through a link, and
  // only into a regular file.
  bool open(const std::string& output, uint16_t address, bool csv) {
    csv_ = csv;
    if (!output.empty()) {
      path_ = output;
      if (!file_.open(path_, false, error_)) return false;
    } else {
      char stamp[32];
      const std::time_t now = std::time(nullptr);
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
      const std::string base = "punches-clock" + std::to_string(address) + "-" + stamp;
      bool taken = true;
      for (int n = 0; n < 100 && taken && !file_.is_open(); ++n) {
        path_ = base + (n == 0 ? "" : "-" + std::to_string(n)) + ".txt";
        if (!file_.open(path_, true, error_, &taken) && !taken) return false;
      }
      if (!file_.is_open()) return false;
      created_ = true;
    }
    header_due_ = csv_ && file_.size() == 0;
    return true;
  }

  // The room a whole page's records take in the journal, on the disk before
  // the page is asked for: a page of 2751 characters holds at most 125
  // records, each at most 29 characters a line in either format, and the CSV
  // header comes once.
  bool reserve_page() {
    constexpr uint64_t kPageRoom = 125 * 29 + 32;
    return file_.reserve(kPageRoom, error_);
  }

  bool add(const std::string* first, size_t count) {
    std::string text;
    // Lines end as this system's text files do (CR LF on Windows).
    const std::string eol(platform::kTextLineEnd);
    if (header_due_) text = "marker,date,time,code,number" + eol;
    for (size_t i = 0; i < count; ++i) text += (csv_ ? csv_of(first[i]) : first[i]) + eol;
    if (!file_.append(text, error_)) return false;
    header_due_ = false;
    kept_ += count;
    return true;
  }

  // A new file that received nothing is not left behind.
  void close() {
    file_.close();
    if (created_ && kept_ == 0) tools::remove_file(path_);
    created_ = false;
  }

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  size_t kept() const { return kept_; }

 private:
  tools::AppendFile file_;
  std::string path_, error_;
  bool csv_ = false, header_due_ = false, created_ = false;
  size_t kept_ = 0;
};

// "+CCDDMMYYYYHHMMNNNN,": marker, code, date (absent before the clock sent a
// date and a year), time, number.
std::string csv_of(const std::string& r) {
  // 12 characters are the least: marker, two for the code, four for the time, four for the number
  // and the comma. Anything else goes out whole in the first column with four empty ones, so each
  // row keeps five columns.
  if (r.size() < 12 || r.back() != ',') return "\"" + r + "\",,,,";
  const std::string marker = r.substr(0, 1), code = r.substr(1, 2);
  // Number and time are counted from the end because the date may be absent.
  // "+071503202608300042," gives number 0042, time 08:30, and the 20 - 12 = 8 characters from
  // position 3 as the date 15032026. The row becomes "+,2026-03-15,08:30,07,0042".
  const std::string number = r.substr(r.size() - 5, 4);
  const std::string time = r.substr(r.size() - 9, 2) + ":" + r.substr(r.size() - 7, 2);
  std::string date = r.substr(3, r.size() - 12);
  if (date.size() == 8) date = date.substr(4, 4) + "-" + date.substr(2, 2) + "-" + date.substr(0, 2);
  return marker + "," + date + "," + time + "," + code + "," + number;
}

// TransmiteTabela takes at least 2.8 s; a technician should see it working.
int32_t send_table_with_progress(uint16_t address, const std::string& table) {
  std::atomic<bool> done{false};
  const bool tty = tools::ansi_terminal(2);
  std::fprintf(stderr, "sending the table (%zu bytes, about 3 s)%s", table.size(), tty ? "" : "...\n");
  std::thread progress([&] {
    const auto t0 = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!tty) continue;
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const int filled = std::min(20, static_cast<int>(s / 3.0 * 20));
      std::fprintf(stderr, "\rsending the table (%zu bytes) [%s%s] %.1f s", table.size(),
                   std::string(static_cast<size_t>(filled), '#').c_str(),
                   std::string(static_cast<size_t>(20 - filled), '.').c_str(), s);
    }
    if (tty) std::fputs("\n", stderr);
  });
  const int32_t rc = TransmiteTabela(address, static_cast<uint16_t>(table.size()), table.data());
  done = true;
  progress.join();
  return rc;
}

// Why a table text does not pack two characters a byte: the first character
// that is no hexadecimal digit and its offset, or an odd count (the library
// pads the last half with '0'); empty when it packs.
std::string packing_problem(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isxdigit(c)) continue;
    char what[96];
    if (c >= 0x21 && c < 0x7f)
      std::snprintf(what, sizeof what, "the character '%c' (0x%02X) at offset %zu is no hexadecimal digit", c, c, i);
    else
      std::snprintf(what, sizeof what, "the byte 0x%02X at offset %zu is no hexadecimal digit", c, i);
    return what;
  }
  if (text.size() % 2 != 0) return "it holds an odd number of characters (" + std::to_string(text.size()) + ")";
  return "";
}

// A table is a regular file read whole; anything else is refused in words.
bool read_table(const std::string& path, std::string& out) {
  std::string why;
  uint64_t size = 0;
  if (!tools::read_regular_file(path, 65536, out, &size, why)) {
    if (why == tools::kNotRegularFile)
      std::fprintf(stderr, "horvex: the table %s is not a regular file\n", path.c_str());
    else
      std::fprintf(stderr, "horvex: cannot read the table %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  if (size > 65535) {
    std::fprintf(stderr, "horvex: the table %s holds %llu bytes; a table holds at most 65535\n", path.c_str(),
                 static_cast<unsigned long long>(size));
    return false;
  }
  if (out.size() != size) {
    std::fprintf(stderr, "horvex: cannot read the table %s: it changed while it was read\n", path.c_str());
    return false;
  }
  return true;
}

int run(const std::string& cmd, const Options& o) {
  const uint16_t address = static_cast<uint16_t>(o.address);
  const size_t want_args = cmd == "command" || cmd == "table" ? 2 : 1;
  if (o.args.size() < want_args)
    return tools::refuse(kProgram, "'" + cmd + "' needs its argument: " +
                                       (cmd == "command" ? "the command code" : "the table file"));
  if (o.args.size() > want_args) return tools::refuse(kProgram, "unexpected argument '" + o.args[want_args] + "'");

  if (cmd == "demo") return demo();
  if (cmd == "sim") return sim_clock(o.address, o.number, o.punches, o.device);
  if (cmd == "command") {
    long code = 0;
    std::string why;
    if (!tools::parse_number(o.args[1], 0, 255, code, why)) return tools::refuse(kProgram, "command code: " + why);
    if (!open_port(o)) return 1;
    const int32_t rc = TransmiteComando(address, static_cast<uint16_t>(code));
    std::printf("%s\n", result_text(rc, address, o.port).c_str());
    return rc == 0 ? 0 : 1;
  }
  if (cmd == "number") {
    if (!open_port(o)) return 1;
    char number[8] = {0};
    const int32_t rc = RecebeDados(address, wire::command::kClockNumber, number);
    if (rc != 0) {
      std::string text = result_text(rc, address, o.port);
      if (rc == HORVEX_BAD_FRAME) text += "; the clock's number is six digits 0..9, and this reply was not";
      std::fprintf(stderr, "horvex: %s\n", text.c_str());
      return 1;
    }
    std::printf("%s\n", number);
    return 0;
  }
  if (cmd == "punches") {
    const long command = o.command < 0 ? sim::ClockSim::kPunchCommand : o.command;
    if (command == wire::command::kClockNumber)
      return tools::refuse(kProgram, "--command 10 reads the clock's number, not punch records: use 'horvex number'");
    if (command == wire::command::kClockTable || command > wire::command::kClockLastAnswered)
      return tools::refuse(kProgram, "--command " + std::to_string(command) +
                                         ": the clock does not answer commands 31 and 145..255, so "
                                         "they give no records");
    Journal journal;
    if (!journal.open(o.output, address, o.csv)) {
      std::fprintf(stderr, "horvex: cannot write the punch records to %s: %s; nothing was taken from the clock\n",
                   journal.path().c_str(), journal.error().c_str());
      return 1;
    }
    if (!open_port(o)) {
      journal.close();
      return 1;
    }
    // Said once there is a record to keep: a download without any writes no journal.
    bool announced = false;
    const Download d = download_punches(
        address, static_cast<uint16_t>(command),
        [&](const std::string* first, size_t count) {
          if (!announced) std::fprintf(stderr, "horvex: the punch records go to %s first\n", journal.path().c_str());
          announced = true;
          return journal.add(first, count);
        },
        [&] { return journal.reserve_page(); });
    const size_t lost = d.records.size() - journal.kept();
    journal.close();
    if (d.no_room && d.records.empty()) {
      std::fprintf(stderr, "horvex: no room for the punch records in %s: %s; nothing was taken from the clock\n",
                   journal.path().c_str(), journal.error().c_str());
      return 1;
    }
    if (o.csv && !d.records.empty()) std::printf("marker,date,time,code,number\n");
    for (const auto& r : d.records) std::printf("%s\n", o.csv ? csv_of(r).c_str() : r.c_str());
    const bool printed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int print_error = errno;
    if (lost > 0) {
      // The last resort: standard error, which a terminal shows and a
      // redirection keeps apart from the records on standard output.
      std::fprintf(stderr,
                   "horvex: cannot write the punch records to %s: %s; the download stopped there. The last %zu "
                   "records taken from the clock are not in %s: they follow here on standard error%s\n",
                   journal.path().c_str(), journal.error().c_str(), lost, journal.path().c_str(),
                   printed ? ", and are on standard output" : " (standard output failed too)");
      for (size_t i = d.records.size() - lost; i < d.records.size(); ++i)
        std::fprintf(stderr, "%s\n", o.csv ? csv_of(d.records[i]).c_str() : d.records[i].c_str());
      std::fflush(stderr);
      return 1;
    }
    if (d.no_room) {
      std::fprintf(stderr,
                   "horvex: %zu records kept in %s; then no room for more (%s): the download stopped before the "
                   "next page, so the rest stay on the clock. Make room and run 'horvex punches' again\n",
                   journal.kept(), journal.path().c_str(), journal.error().c_str());
      if (!printed)
        std::fprintf(stderr, "horvex: standard output failed (%s): the %zu records are in %s\n",
                     std::strerror(print_error), d.records.size(), journal.path().c_str());
      return 1;
    }
    if (!d.records.empty())
      std::fprintf(stderr, "horvex: %zu records kept in %s\n", journal.kept(), journal.path().c_str());
    if (!printed)
      std::fprintf(stderr, "horvex: standard output failed (%s): the %zu records are in %s\n",
                   std::strerror(print_error), d.records.size(), journal.path().c_str());
    if (d.rc != 0) {
      std::fprintf(stderr, "horvex: %s, after %zu records\n", result_text(d.rc, address, o.port).c_str(), d.records.size());
      return 1;
    }
    if (!d.ended) {
      std::fprintf(stderr, "horvex: the clock's list stopped without its end word after %zu records%s\n",
                   d.records.size(), g_interrupted ? " (interrupted)" : "; run 'horvex punches' again for the rest");
      return 1;
    }
    if (!printed) return 1;
    if (d.records.empty()) std::fprintf(stderr, "no new records\n");
    return 0;
  }
  if (cmd == "table") {
    std::string table;
    if (!read_table(o.args[1], table)) return 1;
    if (o.after >= 0 && horvex::PacksTables(static_cast<uint8_t>(o.after)) && !o.as_is) {
      if (const std::string why = packing_problem(table); !why.empty()) {
        std::fprintf(stderr,
                     "horvex: the table %s is sent packed after command %ld, two hexadecimal characters a byte, but %s;"
                     " nothing was sent (--as-is sends it as the library packs it)\n",
                     o.args[1].c_str(), o.after, why.c_str());
        return 1;
      }
    }
    if (!open_port(o)) return 1;
    if (o.after >= 0) {
      const int32_t rc = TransmiteComando(address, static_cast<uint16_t>(o.after));
      if (rc != 0) {
        std::fprintf(stderr, "horvex: command %ld: %s\n", o.after, result_text(rc, address, o.port).c_str());
        return 1;
      }
    }
    const int32_t rc = send_table_with_progress(address, table);
    std::printf("%s\n", result_text(rc, address, o.port).c_str());
    return rc == 0 ? 0 : 1;
  }
  if (cmd == "selftest") {
    if (platform::split_line_options(tools::device_of(o.port)).options.echo) {
      std::printf("%s: selftest cannot test through ?echo: the port takes back every byte it sends as its echo,\n"
                  "  so a plug's loop never reaches the test; run it on the device without ?echo\n",
                  line_name(o.port).c_str());
      return 1;
    }
    if (!open_port(o)) return 1;
    const int32_t result = TestaSerial();
    const std::string line = line_name(o.port);
    if (result == HORVEX_SELFTEST_NOT_OPEN) {
      std::printf("%s: the port is not open\n", line.c_str());
      return 1;
    }
    // A server reports the modem lines late or not at all, and a
    // pseudo-terminal has none: there the library's CTS and DSR bits mean
    // "not tested", not a broken wire.
    const char* untested = nullptr;
    const std::string device = platform::split_line_options(tools::device_of(o.port)).name;
    if (device.rfind("rfc2217://", 0) == 0 || device.rfind("socket://", 0) == 0)
      untested = "not tested on a remote line (the server does not report them in time)";
    else if (is_pseudo_terminal(device))
      untested = "cannot be tested on a pseudo-terminal, which has no modem lines";
    // In the driver's RS-485 mode RTS is the driver's: the library leaves it
    // alone and sets the CTS bit as "not tested".
    const bool rs485 = rs485_port(o);
    const int32_t not_tested = untested ? (HORVEX_SELFTEST_CTS | HORVEX_SELFTEST_DSR) : rs485 ? HORVEX_SELFTEST_CTS : 0;
    const int32_t r = result & ~not_tested;
    if (r == 0)
      std::printf("%s: passed: %s\n", line.c_str(),
                  untested ? "data loop back" : rs485 ? "data and DTR/DSR loop back" : "data, RTS/CTS and DTR/DSR all loop back");
    if (r & HORVEX_SELFTEST_LOST)
      std::printf("%s: a byte did not come back: TXD/RXD not looped (no plug, or a broken data wire)\n", line.c_str());
    if (r & HORVEX_SELFTEST_CHANGED)
      std::printf("%s: a byte came back changed: noise or a wrong line speed on TXD/RXD\n", line.c_str());
    if (r & HORVEX_SELFTEST_CTS)
      std::printf("%s: CTS does not follow RTS: check the RTS-CTS wire of the plug or port\n", line.c_str());
    if (r & HORVEX_SELFTEST_DSR)
      std::printf("%s: DSR does not follow DTR: check the DTR-DSR wire of the plug or port\n", line.c_str());
    if (untested) std::printf("%s: RTS/CTS and DTR/DSR %s\n", line.c_str(), untested);
    if (rs485 && !untested) {
      std::printf(
          "%s: on an ?rs485 port the driver owns RTS: a loopback plug shows the data wires and DTR/DSR;\n"
          "  it cannot show RTS/CTS (not tested), when the driver turns the bus round, nor the\n"
          "  transceiver, the A/B pair or its termination: an exchange with a clock on the bus does\n",
          line.c_str());
    }
    FechaPorta();
    return r == 0 ? 0 : 1;
  }
  return tools::refuse(kProgram, "unknown command '" + cmd + "'");
}

bool open_default_port() { return open_port(Options{}); }

}  // namespace horvex_tool

using namespace horvex_tool;

int main(int argc, char** argv) {
  Options o;
  if (const int rc = parse(argc, argv, o); rc >= 0) return rc;
  if (o.args.empty()) return tools::refuse(kProgram, "no command given");
  const std::string cmd = o.args[0];
  static const char* const kCommands[] = {"command", "number", "punches", "table", "selftest", "sim", "demo"};
  bool known = false;
  for (const char* k : kCommands) known = known || cmd == k;
  if (!known) return tools::refuse(kProgram, "unknown command '" + cmd + "'");
  if (const int rc = check_options(o, cmd); rc >= 0) return rc;
  if (cmd == "punches") tools::catch_interrupts(&g_interrupted);
  if (cmd != "sim" && cmd != "demo" && cmd != "selftest" &&
      platform::split_line_options(tools::device_of(o.port)).options.echo) {
    const char* trace = std::getenv("HORVEX_TRACE");
    if (trace == nullptr || *trace == '\0') {
      std::error_code ec;
      g_own_trace = (std::filesystem::temp_directory_path(ec) /
                     ("horvex-echo-" + std::to_string(platform::current_process_id()) + ".trace"))
                        .string();
      tools::set_environment("HORVEX_TRACE", g_own_trace);
      trace = g_own_trace.c_str();
    }
    g_echo = std::make_unique<tools::EchoWatch>(trace, 1);
  }
  struct RemoveOwnTrace {
    ~RemoveOwnTrace() {
      if (g_own_trace.empty()) return;
      tools::remove_file(g_own_trace);
      tools::remove_file(g_own_trace + ".1");
    }
  } remove_own_trace;
  // A closed standard output is then an error of the write, reported in words.
  tools::keep_running_on_closed_output();
  return run(cmd, o);
}
