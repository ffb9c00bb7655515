// SPDX-License-Identifier: MIT
// The libraries as host programs use them, written once and run against every
// kind of host: the C test hosts built for Linux (loading the .so files) and,
// when scripts/test-windows names their folders, the same hosts built for
// 32-bit and 64-bit Windows, loading the DLLs under Wine. The far end is
// always this Linux process on a pseudo-terminal: a terminal or a clock
// played by hand, or the simulators.
//
// Under Wine the serial ports of a host are the links in the prefix's
// dosdevices folder. The prefix's registry maps COM1..COM9 away from any real
// device (mountmgr gives a real port it finds the lowest number left free),
// and a test links the ports it uses to its pseudo-terminals and removes the
// others. The links are read when a port is opened, so they take effect at
// once as long as the wineserver keeps running (mountmgr rewrites them only
// when it starts; scripts/test-windows keeps one server for the whole run).
// A port the registry declares opens under Wine even with no device behind
// it (every later call then fails with 1), so a port that does not exist is
// named through COMn_DEVICE as one that Wine has never heard of. Wine cases
// share that folder and the machine-wide engine block, so they run one at a
// time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "sim/clock_sim.h"
#include "sim/pty.h"
#include "sim/terminal_network.h"
#include "tests/support/blackbox.h"
#include "tests/support/echo_far_end.h"
#include "tests/support/ser2net.h"
#include "tests/support/child_checks.h"
#include "tests/support/golden_frames.h"
#include "tests/support/records.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using golden::kAckTo5;
using golden::kPollTo5;
using golden::kReply14To5;
using golden::kRequest14From5;
using testsupport::AwaitFrame;
using testsupport::ConfigFile;
using testsupport::ReadFile;
using testsupport::IsRecordTime;
using testsupport::RecordTexts;
using testsupport::Sandbox;
namespace fs = std::filesystem;

// --- kinds of host -----------------------------------------------------------

struct HostKind {
  std::string name;      // Linux, Win32, Win64
  std::string loader;    // empty for Linux; the Wine loader otherwise
  std::string hosts;     // folder of the host programs
  std::string quorvan;   // folder the quorvan host loads its library from
  std::string horvex;    // likewise for the horvex host
  bool wine() const { return !loader.empty(); }
};
void PrintTo(const HostKind& k, std::ostream* os) { *os << k.name; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Linux always; a Windows kind when scripts/test-windows names its folders:
// WINE_RIG_WIN32 (the host programs) and WINE_RIG_WIN32_DLLS (both DLLs), and
// likewise for Win64.
std::vector<HostKind> Kinds() {
  std::vector<HostKind> kinds{{"Linux", "", LINUX_HOSTS_DIR, LINUX_QUORVAN_DIR, LINUX_HORVEX_DIR}};
  if (Env("WINEPREFIX").empty()) return kinds;
  struct { const char* name; const char* hosts; const char* dlls; const char* loader; } wine[] = {
      {"Win32", "WINE_RIG_WIN32", "WINE_RIG_WIN32_DLLS", "WINE_RIG_LOADER32"},
      {"Win64", "WINE_RIG_WIN64", "WINE_RIG_WIN64_DLLS", "WINE_RIG_LOADER64"}};
  for (const auto& w : wine) {
    const std::string hosts = Env(w.hosts), dlls = Env(w.dlls);
    if (hosts.empty() || dlls.empty()) continue;
    std::string loader = Env(w.loader);
    if (loader.empty()) loader = "wine";
    kinds.push_back({w.name, loader, hosts, dlls, dlls});
  }
  return kinds;
}

// Z: is the root of the Linux file system in every Wine prefix.
std::string WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// The live explorer.exe processes of this prefix (Wine's desktop process).
size_t DesktopProcessesOf(const std::string& prefix) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string all((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = all.rfind(')');
    if (all.find("(explorer.exe)") == std::string::npos || close == std::string::npos ||
        all.compare(close + 2, 1, "Z") == 0)
      continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ_file)), {});
    if (env.find(std::string("WINEPREFIX=") + prefix + '\0') != std::string::npos) ++n;
  }
  return n;
}

// --- serial ports of a host ----------------------------------------------------

// The ports a test gives its host, and how each kind of host is told.
class Ports {
 public:
  explicit Ports(const HostKind& kind) : kind_(kind) {
    if (kind_.wine()) {
      dosdevices_ = fs::path(Env("WINEPREFIX")) / "dosdevices";
      for (int n = 1; n <= 9; ++n) unlink(n);
    }
  }
  ~Ports() {
    if (kind_.wine())
      for (int n = 1; n <= 9; ++n) unlink(n);
  }
  void map(int com, const std::string& device) {
    if (kind_.wine()) {
      unlink(com);
      std::error_code ec;
      fs::create_symlink(device, link(com), ec);
      EXPECT_FALSE(ec) << ec.message();
    } else {
      env_.push_back("COM" + std::to_string(com) + "_DEVICE=" + device);
    }
  }
  // COMn names a line by URL (rfc2217://...), the same way on every kind.
  void url(int com, const std::string& url) {
    env_.push_back("COM" + std::to_string(com) + "_DEVICE=" + url);
  }
  // COMn is the device with line options after `?` (on Windows the
  // system's own \\.\COMn, linked to the device, with them).
  void map_with_options(int com, const std::string& device, const std::string& options) {
    if (kind_.wine()) {
      map(com, device);
      env_.push_back("COM" + std::to_string(com) + "_DEVICE=\\\\.\\COM" + std::to_string(com) + "?" + options);
    } else {
      env_.push_back("COM" + std::to_string(com) + "_DEVICE=" + device + "?" + options);
    }
  }
  // COMn names a device that is not there.
  void missing(int com) {
    const std::string device = kind_.wine() ? "\\\\.\\COM99" : (fs::current_path() / "no-such-device").string();
    env_.push_back("COM" + std::to_string(com) + "_DEVICE=" + device);
  }
  const std::vector<std::string>& env() const { return env_; }

 private:
  fs::path link(int com) const { return dosdevices_ / ("com" + std::to_string(com)); }
  void unlink(int com) const {
    std::error_code ec;
    fs::remove(link(com), ec);
  }
  const HostKind& kind_;
  fs::path dosdevices_;
  std::vector<std::string> env_;
};

// --- a host process ------------------------------------------------------------

// One run of a host program in the sandbox, its lines read as they come. It
// is started with posix_spawn, which allocates nothing between fork and exec,
// so simulator threads may run beside it.
class Host {
 public:
  Host(const HostKind& kind, const std::string& program, const std::vector<std::string>& args,
       const Ports& ports, const std::vector<std::string>& extra_env = {}) {
    static int runs = 0;
    out_ = fs::current_path() / (program + "-" + std::to_string(++runs) + ".out");
    std::vector<std::string> argv;
    const std::string library_dir = program == "quorvan_host" ? kind.quorvan : kind.horvex;
    if (kind.wine()) {
      argv = {kind.loader, kind.hosts + "/" + program + ".exe"};
    } else {
      argv = {kind.hosts + "/" + program};
    }
    // The test hosts and the tool (quorvan.exe, beside the DLLs) take their
    // own arguments; only the hosts are told where the library is.
    if (program != "serial_contract" && program != "quorvan")
      argv.push_back(kind.wine() ? WindowsPath(library_dir) : library_dir);
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("COM", 0) == 0 && v.find("_DEVICE=") != std::string::npos) continue;
      if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("TIOCM_SHIM_PLUG=", 0) == 0) continue;
      // On Windows QUORVAN_SHM would swap the DLL's shared section, which
      // these cases are about, for a named mapping.
      if (kind.wine() && v.rfind("QUORVAN_SHM=", 0) == 0) continue;
      env.push_back(v);
    }
    env.insert(env.end(), ports.env().begin(), ports.env().end());
    // The same modem-line shim for every kind: $LIB picks the 32-bit or the
    // 64-bit build for each process that loads it. A case's own LD_PRELOAD
    // comes after it.
    std::string preload = std::string("LD_PRELOAD=") + SHIM_ROOT + "/$LIB/libtiocm_shim.so";
    for (const std::string& v : extra_env) {
      if (v.rfind("LD_PRELOAD=", 0) == 0)
        preload += ":" + v.substr(11);
      else
        env.push_back(v);
    }
    env.push_back(preload);
    // An instrumented host would otherwise insist on its runtime coming first.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");

    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string err = out_.string() + ".err";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Host() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::vector<std::string> lines() const {
    std::ifstream in(out_, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
    }
    // A line still being written is not a line yet.
    if (!out.empty() && !EndsWithNewline()) out.pop_back();
    return out;
  }
  // The first line that starts with prefix, waiting for it; "" on time-out.
  std::string await(const std::string& prefix, int timeout_ms = 10000) const {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      for (const std::string& l : lines())
        if (l.rfind(prefix, 0) == 0) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < until);
    return "";
  }
  // Waits for the end (killing the host after timeout_s), then the exit code.
  testsupport::ChildResult finish(int timeout_s = 60) {
    testsupport::ChildResult r;
    if (pid_ <= 0) return r;
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
      r.exited = true;
      r.exit_code = WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }
  std::string transcript() const {
    std::string all;
    for (const std::string& l : lines()) all += l + "\n";
    std::ifstream err(out_.string() + ".err", std::ios::binary);
    const std::string e((std::istreambuf_iterator<char>(err)), {});
    return all + (e.empty() ? "" : "stderr: " + e.substr(0, 2000));
  }

 private:
  bool EndsWithNewline() const {
    std::ifstream in(out_, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::streamoff>(in.tellg());
    if (size <= 0) return true;
    in.seekg(size - 1);
    return in.get() == '\n';
  }
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

void Touch(const std::string& name) { std::ofstream(name).put('x'); }

// Asks a host that watches for "stop" to end, and expects a clean exit.
void StopAndExpectCleanEnd(Host& host) {
  Touch("stop");
  const auto r = host.finish(60);
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << host.transcript();
  EXPECT_EQ(r.exit_code, 0) << host.transcript();
  EXPECT_EQ(host.await("end ", 0), "end 0") << host.transcript();
}

class HostSuite : public ::testing::TestWithParam<HostKind> {
 protected:
  const HostKind& kind() const { return GetParam(); }
  Sandbox sandbox_;
};

// --- the terminal network driver ----------------------------------------------

class NetworkHost : public HostSuite {
 protected:
  void SetUp() override {
    pty_ = sim::PtyPair::create();
    ASSERT_TRUE(pty_);
    ports_.map(1, pty_->slave_path());
  }
  void OneTerminal(uint16_t address = 5) {
    ConfigFile().terminal(0, address, "TERM.QEO").count(1).port(1, 0x3F8).write("stalvo.cfg");
  }
  std::unique_ptr<sim::PtyPair> pty_;
  Ports ports_{GetParam()};
};

// The frame trace beside it: a text file of the system's own, its lines
// ending with CR LF on Windows and LF on Linux.
TEST_P(NetworkHost, PollAckAndReplyAreExactOnTheLine) {
  OneTerminal();
  Host host(kind(), "quorvan_host", {"serve"}, ports_, {"QUORVAN_TRACE=trace.txt"});
  ASSERT_TRUE(host.started());
  EXPECT_EQ(pty_->read_frame(10000), kPollTo5) << host.transcript();
  ASSERT_TRUE(pty_->write(kRequest14From5));
  EXPECT_EQ(pty_->read_frame(1000), kAckTo5);
  EXPECT_EQ(pty_->read_frame(2000), kReply14To5);
  EXPECT_EQ(host.await("start "), "start 0");
  EXPECT_EQ(host.await("nterm "), "nterm 1");
  StopAndExpectCleanEnd(host);
  const std::string trace = ReadFile("trace.txt");
  ASSERT_FALSE(trace.empty());
  const std::string eol = kind().wine() ? "\r\n" : "\n";
  size_t lines = 0, well_ended = 0;
  for (size_t at = 0, end; (end = trace.find('\n', at)) != std::string::npos; at = end + 1) {
    ++lines;
    const bool crlf = end > at && trace[end - 1] == '\r';
    if (crlf == kind().wine()) ++well_ended;
  }
  EXPECT_GE(lines, 4u) << trace;  // the poll, the request, the ACK, the reply
  EXPECT_EQ(well_ended, lines) << trace;
  EXPECT_EQ(trace.substr(trace.size() - eol.size()), eol) << "the last line ends too";
  EXPECT_NE(trace.find(" RX 10 02 00 01 00 05 0E "), std::string::npos) << trace;
}

// " 9:15:00" and "20040302" from the host's clock at t.
std::pair<std::string, std::string> ClockTexts(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char time_text[40], date_text[40];
  std::snprintf(time_text, sizeof time_text, "%2d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(date_text, sizeof date_text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return {time_text, date_text};
}

TEST_P(NetworkHost, ServesTimeDateTextsBothWaysAndAProgram) {
  OneTerminal();
  Bytes program(2000);
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i * 7 + 3);
  std::ofstream("TERM.QEO", std::ios::binary).write(reinterpret_cast<const char*>(program.data()),
                                                     static_cast<std::streamsize>(program.size()));
  sim::TerminalSpec terminal;
  terminal.address = 5;
  terminal.script = {27, 28, 34, 31, 2};
  terminal.texts_out = {"leitura do terminal n\xBA" "5"};
  terminal.program = program;
  sim::TerminalNetwork network(pty_->master_fd(), {terminal});
  network.start();

  const std::time_t before = std::time(nullptr);
  Host host(kind(), "quorvan_host", {"serve", "mensagem do host"}, ports_);
  ASSERT_TRUE(host.started());
  const auto until = Clock::now() + std::chrono::seconds(30);
  sim::TerminalStats s;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = network.stats(5);
  } while (!(s.download.finished && s.requests_served >= 5) && Clock::now() < until);
  const std::time_t after = std::time(nullptr);
  StopAndExpectCleanEnd(host);
  network.stop();

  EXPECT_EQ(host.await("start ", 0), "start 0");
  EXPECT_EQ(host.await("posted ", 0), "posted 16");
  std::set<std::string> times, dates;
  for (std::time_t t = before; t <= after; ++t) {
    times.insert(ClockTexts(t).first);
    dates.insert(ClockTexts(t).second);
  }
  EXPECT_EQ(times.count(s.time_text), 1u) << "\"" << s.time_text << "\"";
  EXPECT_EQ(dates.count(s.date_text), 1u) << "\"" << s.date_text << "\"";
  EXPECT_EQ(s.texts_in, (std::vector<std::string>{"mensagem do host"}));
  EXPECT_EQ(host.await("from-term ", 0), "from-term 23 leitura do terminal n\xBA" "5") << host.transcript();
  EXPECT_TRUE(s.download.intact) << s.download.blocks << " blocks";
  EXPECT_EQ(s.download.blocks, 3u);
  EXPECT_EQ(s.refusals, 0u);
  EXPECT_EQ(network.stray_frames(), 0u);
  EXPECT_EQ(ReadFile("excecoes.txt"), "");
}

// The answer's first byte has 20 ms from the moment the poll has left the
// port. The terminal here answers each poll after a delay of its choosing,
// counted from the poll's last byte reaching it: an answer in time is
// acknowledged at once, a late one only after the next poll. Seen from here
// the window also holds the poll's own line time (a pty passes the bytes at
// once, the engine still waits the 2.08 ms that 12 bytes take at 57600 baud)
// and the engine's turn-round. Three tries per delay.
// The first-byte window as the far end sees it. The terminal answers each
// poll after a delay of its choosing, counted from the poll's last byte
// reaching it, with gap_us between its answer's bytes: an answer in time is
// acknowledged at once, a late one only after the next poll. Seen from here
// the window also holds the poll's own line time (a pty passes the bytes at
// once, the engine still waits the 2.08 ms that 12 bytes take at 57600 baud)
// and the engine's turn-round. Three tries per delay.
void ExpectTwentyMillisecondWindow(sim::PtyPair& line, const HostKind& kind, const char* way, uint32_t gap_us) {
  ASSERT_TRUE(AwaitFrame(line, kPollTo5, 10000));
  std::map<int, int> taken;  // by delay in ms
  std::vector<int> delays;
  for (int d = 16; d <= 32; ++d) delays.push_back(d);
  for (int round = 0; round < 3; ++round) {
    for (int delay : delays) {
      ASSERT_TRUE(AwaitFrame(line, kPollTo5, 3000));
      std::this_thread::sleep_for(std::chrono::microseconds(delay * 1000 - 100));
      ASSERT_TRUE(gap_us == 0 ? line.write(kRequest14From5) : line.write_paced(kRequest14From5, gap_us));
      const Bytes next = line.read_frame(2000);
      if (next == kAckTo5) {
        ++taken[delay];
      } else {
        ASSERT_EQ(next, kPollTo5) << "delay " << delay;
        // The late answer is taken after the next poll when it came after
        // it; one that came before that poll is dropped as stale, the poll
        // goes unanswered, and the one after it is answered here at once.
        Bytes after = line.read_frame(2000);
        if (after == kPollTo5) {
          ASSERT_TRUE(line.write(kRequest14From5));
          after = line.read_frame(2000);
        }
        ASSERT_EQ(after, kAckTo5) << "delay " << delay;
      }
      ASSERT_EQ(line.read_frame(2000), kReply14To5);
    }
  }
  // Below the window every try is in time, above it none: the share in time
  // summed over the 1 ms steps places its end between two steps.
  double window = delays.front() - 0.5;
  std::string table;
  for (int delay : delays) {
    table += " " + std::to_string(delay) + ":" + std::to_string(taken[delay]);
    window += taken[delay] / 3.0;
  }
  constexpr double kPollLineMs = 12 * 10 * 1000.0 / 57600;  // 2.08 ms
  const double read_window = window - kPollLineMs;
  std::printf("[ %s ] %s, %u us between answer bytes: answers taken up to %.1f ms after the poll, %.1f ms"
              " after its line time (delay:answers in time of 3)%s\n",
              kind.name.c_str(), way, gap_us, window, read_window, table.c_str());
  ::testing::Test::RecordProperty("answer_window_us", static_cast<int>(read_window * 1000));
  EXPECT_GE(taken[19], 2) << table;
  EXPECT_LE(taken[32], 1) << table;
  // Never shorter than 20 ms; longer by the engine's turn-round (about 2 ms
  // here) and whatever a loaded machine adds.
  EXPECT_GE(read_window, 20.0) << table;
  EXPECT_LE(read_window, 27.0) << table;
}

TEST_P(NetworkHost, AnswerWindowAfterAPollIsTwentyMilliseconds) {
  OneTerminal();
  Host host(kind(), "quorvan_host", {"serve"}, ports_);
  ASSERT_TRUE(host.started());
  ExpectTwentyMillisecondWindow(*pty_, kind(), "local line", 0);
  StopAndExpectCleanEnd(host);
}

TEST_P(NetworkHost, WatchdogRecordsAndRestartsASuspendedEngine) {
  OneTerminal();
  Host host(kind(), "quorvan_host", {"watchdog"}, ports_);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(AwaitFrame(*pty_, kPollTo5, 10000)) << host.transcript();
  ASSERT_EQ(host.await("suspended ", 10000), "suspended 0") << host.transcript();
  pty_->read_frame(100);  // a poll already on its way
  pty_->drain();
  // The restart lets the suspended threads go with their stop, so it waits
  // for neither's 15 s: polling is back two to four seconds after the
  // suspension, plus the restart itself.
  const auto suspended = Clock::now();
  EXPECT_TRUE(AwaitFrame(*pty_, kPollTo5, 30000)) << host.transcript();
  EXPECT_LT(Clock::now() - suspended, std::chrono::seconds(10));
  StopAndExpectCleanEnd(host);

  const std::string log = ReadFile("excecoes.txt");
  const std::vector<std::string> records = RecordTexts(log);
  ASSERT_EQ(records.size(), 1u) << "no stop time-out: " << log;
  // "atual: %d\nantigo: %d\n" with the two equal values.
  const std::string& watchdog = records[0];
  const size_t second = watchdog.find("\nantigo: ");
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_EQ(watchdog.compare(0, 7, "atual: "), 0) << log;
  EXPECT_EQ(watchdog.substr(7, second - 7) + "\n", watchdog.substr(second + 9)) << log;
}

TEST_P(NetworkHost, InvalidPointerToSendToTermIsReportedAndEndsTheProcess) {
  Host host(kind(), "quorvan_host", {"fault"}, ports_);
  ASSERT_TRUE(host.started());
  const auto r = host.finish(60);
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 1) << host.transcript();
  EXPECT_EQ(host.await("returned", 0), "") << "SendToTerm must not come back";
  const std::string log = ReadFile("excecoes.txt");
  const std::string head = "Excecao n\xBA" "1 em SendToTerm\nna QUORVAN.DLL ! - ";
  ASSERT_GE(log.size(), head.size() + 26) << log;
  EXPECT_EQ(log.substr(0, head.size()), head);
  EXPECT_TRUE(IsRecordTime(log.substr(head.size(), 24))) << log;
  EXPECT_EQ(log.substr(head.size() + 24), "\r\n") << log;
}

TEST_P(NetworkHost, SecondProcessSeesTheRunningEngineAndLeavesItAlone) {
  ConfigFile().terminal(0, 5, "TERM.QEO").terminal(3, 9, "TERM.QEO").count(2).port(1, 0x3F8).write("stalvo.cfg");
  Host first(kind(), "quorvan_host", {"serve"}, ports_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(AwaitFrame(*pty_, kPollTo5, 10000)) << first.transcript();
  Host second(kind(), "quorvan_host", {"second"}, ports_);
  ASSERT_TRUE(second.started());
  const auto r = second.finish(60);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << second.transcript();
  EXPECT_EQ(second.lines(), (std::vector<std::string>{"nterm 2", "open 0", "nterm 2", "suspend 1", "end 1",
                                                      "start 0", "end 1"}))
      << second.transcript();
  pty_->drain();
  EXPECT_TRUE(AwaitFrame(*pty_, kPollTo5, 2000)) << "the first engine must still run";
  StopAndExpectCleanEnd(first);
}

// `quorvan run` as a technician types it on Windows, without QUORVAN_SHM:
// the engine's block then has no name, and the run takes the engine's state
// from the library, so it lasts and serves, and a second run names the
// process of the first.
TEST_P(NetworkHost, RunToolLastsServesAndNamesASecondRun) {
  if (!kind().wine()) GTEST_SKIP() << "on Linux the tool's own test runs it (QuorvanProgram.ArgumentsRunAndPorts)";
  OneTerminal();
  sim::TerminalSpec terminal;
  terminal.address = 5;
  terminal.script = {34, 27, 34};
  terminal.random_request_rate = 0.2;
  terminal.texts_out = {"ponto 5"};
  sim::TerminalNetwork network(pty_->master_fd(), {terminal});
  network.start();
  const auto t0 = Clock::now();
  Host run(kind(), "quorvan", {"run"}, ports_);
  ASSERT_TRUE(run.started());
  ASSERT_NE(run.await("the driver runs on COM1", 20000), "") << run.transcript();
  Host second(kind(), "quorvan", {"run"}, ports_);
  ASSERT_TRUE(second.started());
  const auto r = second.finish(60);
  EXPECT_EQ(r.exit_code, 1) << second.transcript();
  EXPECT_NE(second.transcript().find("quorvan: the driver already runs in process "), std::string::npos)
      << second.transcript();
  const uint64_t served_before = network.stats(5).requests_served;
  std::this_thread::sleep_until(t0 + std::chrono::seconds(20));
  int status = 0;
  EXPECT_EQ(::waitpid(run.pid(), &status, WNOHANG), 0) << "the run ended within 20 s\n" << run.transcript();
  EXPECT_GT(network.stats(5).requests_served, served_before + 5) << run.transcript();
  EXPECT_NE(run.transcript().find("terminal 5 (slot 0) says: ponto 5"), std::string::npos)
      << run.transcript();
  EXPECT_EQ(run.transcript().find("went away"), std::string::npos) << run.transcript();
  network.stop();
}

// What the Linux library refuses, the DLLs refuse alike; an oversize text is
// also shown in a warning box.
TEST_P(NetworkHost, RefusedCallsGiveTheSameResults) {
  Host host(kind(), "quorvan_host", {"refusals"}, ports_);
  ASSERT_TRUE(host.started());
  const auto r = host.finish(60);
  EXPECT_EQ(r.exit_code, 0) << host.transcript();
  std::vector<std::string> results, boxes;
  for (const std::string& l : host.lines()) (l.rfind("box ", 0) == 0 ? boxes : results).push_back(l);
  EXPECT_EQ(results, (std::vector<std::string>{"end 1", "suspend 1", "nterm 0", "open-null-name 1",
                                               "open-null-list 1", "send-slot-32 -1", "read-slot-32 0",
                                               "send-251 -1", "send-250 250"}));
  EXPECT_EQ(boxes, (std::vector<std::string>{
                       "box Quorvan.dll|A aplica\xE7\xE3o enviou 251 caracteres como argumento para a fun\xE7\xE3o "
                       "SendToTerm!\\r\\nEsse argumento n\xE3o deve possuir mais de 250caracteres!|4144"}));
}

// A host may end without EndCom; the library's unload then stops the engine
// and the process ends.
TEST_P(NetworkHost, HostThatEndsWithTheEngineRunningEnds) {
  OneTerminal();
  Host host(kind(), "quorvan_host", {"leave"}, ports_);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(AwaitFrame(*pty_, kPollTo5, 10000)) << host.transcript();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Touch("stop");
  const auto r = host.finish(20);
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << host.transcript();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(host.await("leaving", 0), "leaving");
  pty_->drain();
  EXPECT_TRUE(pty_->read_frame(300).empty()) << "the line must be quiet once the host has gone";
}

TEST_P(NetworkHost, PortThatDoesNotExistGivesTwo) {
  ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(3, 0x3E8).write("stalvo.cfg");
  ports_.missing(3);
  Host host(kind(), "quorvan_host", {"serve"}, ports_);
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.await("start "), "start 2") << host.transcript();
  EXPECT_EQ(host.await("nterm "), "nterm 1");
  Touch("stop");
  const auto r = host.finish(60);
  EXPECT_EQ(r.exit_code, 0) << host.transcript();
  EXPECT_EQ(host.await("end ", 0), "end 1") << "the retrying engine has nothing to stop";
}

// A name service that never answers: the connection, its lookup included,
// ends within the URL's time-out (the shim holds a lookup 30 s), and the
// host's next calls are not held by the lookup left behind either.
TEST_P(NetworkHost, NameLookupEndsWithinTheUrlTimeout) {
  ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(3, 0x3E8).write("stalvo.cfg");
  // ETIMEDOUT as each C library numbers it: mingw-w64's for the DLLs.
  const std::string timed_out = "start " + std::to_string(kind().wine() ? 138 : ETIMEDOUT);
  for (const char* url : {"rfc2217://clock.invalid:4000?timeout=0.5", "socket://clock.invalid:4000"}) {
    SCOPED_TRACE(url);
    std::error_code ec;
    fs::remove("stop", ec);
    Ports ports(kind());
    ports.url(3, url);
    const auto start = Clock::now();
    Host host(kind(), "quorvan_host", {"serve"}, ports,
              {std::string("LD_PRELOAD=") + SHIM_ROOT + "/$LIB/libstuck_resolver_shim.so"});
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.await("start ", 20000), timed_out) << host.transcript();
    // A Wine host takes a few seconds to come up; the lookup alone would
    // take thirty.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << host.transcript();
    Touch("stop");
    const auto r = host.finish(60);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25)) << host.transcript();
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << host.transcript();
    EXPECT_EQ(r.exit_code, 0) << host.transcript();
  }
}

// The warning box's thread calls the host's handler while the host may
// already be on its way out of main: the process ends all the same, each
// time. Under Wine the box must not be the first thing of the process that
// needs a desktop either: that starts an explorer.exe which outlives it.
TEST_P(NetworkHost, HostThatEndsBesideAWarningBoxEnds) {
  const size_t explorers = kind().wine() ? DesktopProcessesOf(Env("WINEPREFIX")) : 0;
  int boxes = 0;
  for (int run = 0; run < 50; ++run) {
    // Most runs leave main at once, some while the handler runs or after it.
    Host host(kind(), "quorvan_host", {"box-exit", std::to_string(run % 5 == 4 ? run % 3 : 0)}, ports_);
    ASSERT_TRUE(host.started());
    const auto r = host.finish(5);
    ASSERT_TRUE(r.exited) << "run " << run << ": still running after 5 s\n" << host.transcript();
    ASSERT_EQ(r.exit_code, 0) << "run " << run << "\n" << host.transcript();
    ASSERT_EQ(host.await("send-251 ", 0), "send-251 -1") << host.transcript();
    if (!host.await("box ", 0).empty()) ++boxes;
  }
  std::printf("[ %s ] 50 hosts ended beside a warning box, %d after their handler had shown it\n",
              kind().name.c_str(), boxes);
  if (kind().wine()) {
    EXPECT_EQ(DesktopProcessesOf(Env("WINEPREFIX")), explorers);
  }
}

// Processor time of a process so far, in clock ticks; -1 when it is gone.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// The wineserver of this prefix (its environment names it), or -1.
pid_t WineserverOf(const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("wineserver", 0) != 0) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ_file)), {});
    if (env.find(std::string("WINEPREFIX=") + prefix + '\0') != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// Not a check of speed: the figures go to the log (the host process, and
// under Wine the wineserver beside it), and the test checks that every
// terminal was polled meanwhile.
TEST_P(NetworkHost, ThirtyTwoSilentTerminalsProcessorUse) {
  ConfigFile cfg;
  for (int slot = 0; slot < 32; ++slot) cfg.terminal(slot, static_cast<uint16_t>(100 + slot), "TERM.QEO");
  cfg.count(32).port(1, 0x3F8).write("stalvo.cfg");
  std::atomic<bool> stop{false};
  std::set<int> polled;
  std::thread reader([&] {
    while (!stop) {
      const Bytes f = pty_->read_frame(100);
      if (f.size() == 12 && f[6] == 0x01) polled.insert(f[2] << 8 | f[3]);
    }
  });
  Host host(kind(), "quorvan_host", {"idle"}, ports_);
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.await("start "), "start 0") << host.transcript();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up
  const pid_t server = kind().wine() ? WineserverOf(Env("WINEPREFIX")) : -1;
  const long long host_before = CpuTicks(host.pid()), server_before = CpuTicks(server);
  const auto t0 = Clock::now();
  // scripts/bench asks for a longer look (HOST_SUITE_IDLE_SECONDS).
  const int look_s = std::clamp(std::atoi(Env("HOST_SUITE_IDLE_SECONDS").c_str()), 10, 300);
  std::this_thread::sleep_for(std::chrono::seconds(look_s));
  const long long host_used = CpuTicks(host.pid()) - host_before;
  const long long server_used = CpuTicks(server) - server_before;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto percent = [&](long long ticks) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  };
  std::printf("[ %s ] 32 silent terminals: host process %.2f %% of one core", kind().name.c_str(),
              percent(host_used));
  if (server > 0) std::printf(", wineserver %.2f %%", percent(server_used));
  std::printf("\n");
  RecordProperty("host_cpu_percent_x100", static_cast<int>(percent(host_used) * 100));
  StopAndExpectCleanEnd(host);
  stop = true;
  reader.join();
  EXPECT_EQ(polled.size(), 32u);
}

// A terminal that answers its poll with the start of a frame shaped like
// the host's own (DLE STX, another destination, the host's address, a length
// of 4095) and then dribbles a byte every 40 ms, each within the data
// time-out: passed over as the host's frame, it may hold the reception no
// longer than the line time of what that length allows, and the other
// terminal is polled again soon after, not minutes later.
TEST_P(NetworkHost, FrameShapedLikeTheHostsThatDribblesHoldsTheLineBriefly) {
  ConfigFile().terminal(0, 5, "TERM.QEO").terminal(1, 6, "TERM.QEO").count(2).port(1, 0x3F8).write("stalvo.cfg");
  const Bytes shaped = {0x10, 0x02, 0x00, 0x07, 0x00, 0x01, 0x01, 0x0F, 0xFF};
  const Bytes nothing_from_6 = sim::encode_device_frame(6, 9, {});
  std::atomic<bool> stop{false}, dribbling{false};
  std::vector<Clock::time_point> polls_of_6;
  std::mutex mutex;
  Clock::time_point dribble_start{};
  std::thread dribbler;
  std::thread far([&] {
    while (!stop) {
      const Bytes f = pty_->read_frame(100);
      if (f.size() != 12 || f[6] != 0x01) continue;
      const uint16_t to = static_cast<uint16_t>(f[2] << 8 | f[3]);
      if (to == 6) {
        {
          std::lock_guard lock(mutex);
          polls_of_6.push_back(Clock::now());
        }
        pty_->write(nothing_from_6);
      } else if (to == 5 && !dribbling.exchange(true)) {
        {
          std::lock_guard lock(mutex);
          dribble_start = Clock::now();
        }
        pty_->write(shaped);
        dribbler = std::thread([&] {
          // 8 s of it: far longer than the frame's line time (0.7 s).
          for (int i = 0; i < 200 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            pty_->write(Bytes{0x55});
          }
        });
      }
    }
  });
  Host host(kind(), "quorvan_host", {"serve"}, ports_);
  ASSERT_TRUE(host.started());
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!dribbling && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const Clock::time_point observed_until = Clock::now();
  StopAndExpectCleanEnd(host);
  stop = true;
  far.join();
  if (dribbler.joinable()) dribbler.join();
  ASSERT_TRUE(dribbling) << host.transcript();
  // The longest time terminal 6 went unpolled from the dribble's start on.
  std::lock_guard lock(mutex);
  double longest_ms = 0;
  Clock::time_point last = dribble_start;
  for (const auto& at : polls_of_6) {
    if (at < dribble_start || at > observed_until) continue;
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(at - last).count());
    last = at;
  }
  longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(observed_until - last).count());
  std::printf("[ %s ] a dribbled frame shaped like the host's: terminal 6 unpolled at most %.0f ms\n",
              kind().name.c_str(), longest_ms);
  EXPECT_GT(last, dribble_start) << "terminal 6 was not polled again";
  // The frame's line time (0.76 s with the data time-out), its NACK, and a
  // loaded machine's share; against 164 s for a data time-out a byte.
  EXPECT_LT(longest_ms, 2000.0);
}

// --- input that no poll asked for ------------------------------------------------

// Four terminals that ask for the time at every poll, so that every exchange
// they are given serves them. A frame that reaches the host before the poll
// it would be taken for (a late answer, a second copy, noise, the backlog of
// a far end that paused) must cost at most the exchange it lands in: the
// engine drops what came before each poll, and every terminal is served
// again at once. Kept, such a frame is read as the answer to the next poll,
// for another terminal: refused, NACKed, and each real answer after it one
// poll late, for good.
constexpr uint16_t kStaleTerminals[] = {11, 12, 13, 14};

void FourAskingTerminals() {
  ConfigFile cfg;
  int slot = 0;
  for (uint16_t address : kStaleTerminals) cfg.terminal(slot++, address, "TERM.QEO");
  cfg.count(4).port(1, 0x3F8).write("stalvo.cfg");
}

std::vector<sim::TerminalSpec> AskingSpecs() {
  std::vector<sim::TerminalSpec> specs;
  for (uint16_t address : kStaleTerminals) {
    sim::TerminalSpec t;
    t.address = address;
    t.always_request = 27;
    specs.push_back(t);
  }
  return specs;
}

std::map<uint16_t, uint64_t> Served(const sim::TerminalNetwork& network) {
  std::map<uint16_t, uint64_t> out;
  for (uint16_t address : kStaleTerminals) out[address] = network.stats(address).requests_served;
  return out;
}

uint64_t Nacks(const sim::TerminalNetwork& network) {
  uint64_t n = 0;
  for (uint16_t address : kStaleTerminals) n += network.stats(address).nacks;
  return n;
}

// Waits until every terminal has been served more often than in `since`.
bool EveryTerminalServedAgain(const sim::TerminalNetwork& network, const std::map<uint16_t, uint64_t>& since,
                              std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  for (;;) {
    const auto now = Served(network);
    bool all = true;
    for (const auto& [address, served] : since) all = all && now.at(address) > served;
    if (all) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ServedText(const std::map<uint16_t, uint64_t>& served) {
  std::string out;
  for (const auto& [address, n] : served) out += " " + std::to_string(address) + ":" + std::to_string(n);
  return out;
}

enum class StaleFault { LateAnswer, DuplicateAnswer, NoiseFrame, Pause };
struct StaleCase {
  const char* name;
  StaleFault fault;
};
constexpr StaleCase kStaleCases[] = {
    {"an answer 30 ms after its poll", StaleFault::LateAnswer},
    {"an answer sent twice", StaleFault::DuplicateAnswer},
    {"a frame formed by noise", StaleFault::NoiseFrame},
    {"the far end paused for 3 s", StaleFault::Pause},
};

// Runs every case of kStaleCases in turn on one running host, the network
// on network_fd (the far end of the host's COM1).
void ExpectStaleInputCostsOneExchange(const HostKind& kind, const Ports& ports, int network_fd) {
  FourAskingTerminals();
  sim::TerminalNetwork network(network_fd, AskingSpecs());
  network.set_line_pacing(true);
  network.start();
  Host host(kind, "quorvan_host", {"serve"}, ports, {"QUORVAN_TRACE=trace.txt"});
  ASSERT_TRUE(host.started());
  std::map<uint16_t, uint64_t> none;
  for (uint16_t address : kStaleTerminals) none[address] = 0;
  ASSERT_TRUE(EveryTerminalServedAgain(network, none, std::chrono::seconds(20))) << host.transcript();
  for (const StaleCase& c : kStaleCases) {
    SCOPED_TRACE(c.name);
    const uint64_t extras_before = network.stats(11).extras_sent;
    const uint64_t nacks_before = Nacks(network);
    auto within = std::chrono::milliseconds(1500);
    switch (c.fault) {
      case StaleFault::LateAnswer: network.once(11, {.late = true}); break;
      case StaleFault::DuplicateAnswer: network.once(11, {.duplicate = true}); break;
      case StaleFault::NoiseFrame: network.once(11, {.noise_frame = true}); break;
      case StaleFault::Pause:
        network.pause(3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        within = std::chrono::milliseconds(1000);  // from the resume on
        break;
    }
    if (c.fault != StaleFault::Pause) {
      const auto until = Clock::now() + std::chrono::seconds(5);
      while (network.stats(11).extras_sent == extras_before && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_GT(network.stats(11).extras_sent, extras_before) << "the fault never went out";
    }
    const auto at_fault = Served(network);
    EXPECT_TRUE(EveryTerminalServedAgain(network, at_fault, within))
        << "served at the fault" << ServedText(at_fault) << ", now" << ServedText(Served(network));
    // Lost at most the exchange the frame fell into: one NACK. After a
    // pause the far end answers the whole backlog of polls, which arrives
    // over a few exchanges.
    if (c.fault != StaleFault::Pause) {
      EXPECT_LE(Nacks(network) - nacks_before, 1u);
    }
    // No terminal was given what another asked for.
    EXPECT_EQ(network.stray_frames(), 0u);
  }
  StopAndExpectCleanEnd(host);
  network.stop();
  // The trace counts what was dropped.
  EXPECT_NE(ReadFile("trace.txt").find(" bytes that came before the poll dropped"), std::string::npos);
}

TEST_P(NetworkHost, InputThatCameBeforeAPollCostsOneExchange) {
  ExpectStaleInputCostsOneExchange(kind(), ports_, pty_->master_fd());
}

// The same bytes on a line that echoes every byte the host sends, with
// `?echo` on the port.
TEST_P(NetworkHost, InputThatCameBeforeAPollCostsOneExchangeOnAnEchoingLine) {
  auto line = echotest::EchoingFarEnd::create();
  ASSERT_TRUE(line);
  Ports ports(kind());
  ports.map_with_options(1, line->host_path(), "echo");
  ExpectStaleInputCostsOneExchange(kind(), ports, line->simulator_fd());
}

// The far end as a process of its own, stopped by a signal for 3 s while the
// host polls: once it runs again, served rises within a second and no
// terminal gets an answer meant for another.
TEST_P(NetworkHost, FarEndStoppedForThreeSecondsIsServedAgainWithinASecond) {
  FourAskingTerminals();
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "far_network.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, pty_->master_fd(), 3);
  std::vector<std::string> args{FAR_NETWORK};
  for (uint16_t address : kStaleTerminals) args.push_back(std::to_string(address));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t far = -1;
  const int rc = posix_spawn(&far, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(rc, 0);
  struct EndFarNetwork {
    pid_t pid;
    int input;
    ~EndFarNetwork() {
      ::kill(pid, SIGCONT);
      ::close(input);  // its standard input ends: it stops
      int status;
      ::waitpid(pid, &status, 0);
    }
  } end_far{far, input[1]};
  // The far end's last line of figures.
  auto figures = [] {
    std::ifstream in("far_network.out");
    std::string line, last;
    while (std::getline(in, line))
      if (line.rfind("served", 0) == 0 && line.find(" stray ") != std::string::npos) last = line;
    std::map<uint16_t, uint64_t> served;
    uint64_t stray = 0;
    std::istringstream words(last);
    std::string word;
    words >> word;
    while (words >> word) {
      if (word == "stray") {
        words >> stray;
        break;
      }
      const size_t colon = word.find(':');
      served[static_cast<uint16_t>(std::stoi(word.substr(0, colon)))] = std::stoull(word.substr(colon + 1));
    }
    return std::make_pair(served, stray);
  };
  auto all_above = [](const std::map<uint16_t, uint64_t>& now, const std::map<uint16_t, uint64_t>& since) {
    if (now.size() != since.size()) return false;
    for (const auto& [address, n] : since)
      if (!now.count(address) || now.at(address) <= n) return false;
    return true;
  };
  Host host(kind(), "quorvan_host", {"serve"}, ports_);
  ASSERT_TRUE(host.started());
  std::map<uint16_t, uint64_t> zero;
  for (uint16_t address : kStaleTerminals) zero[address] = 0;
  auto until = Clock::now() + std::chrono::seconds(20);
  while (!all_above(figures().first, zero) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(all_above(figures().first, zero)) << host.transcript();

  ASSERT_EQ(::kill(far, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto before = figures().first;
  ASSERT_EQ(::kill(far, SIGCONT), 0);
  const auto resumed = Clock::now();
  until = resumed + std::chrono::seconds(1);
  while (!all_above(figures().first, before) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - resumed).count();
  const auto [after, stray] = figures();
  std::printf("[ %s ] far end stopped 3 s: every terminal served again %.0f ms after the resume\n",
              kind().name.c_str(), took_ms);
  EXPECT_TRUE(all_above(after, before)) << "at the resume" << ServedText(before) << ", a second later"
                                        << ServedText(after);
  EXPECT_EQ(stray, 0u) << "an answer was taken for another terminal";
  StopAndExpectCleanEnd(host);
}

INSTANTIATE_TEST_SUITE_P(Hosts, NetworkHost, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) { return info.param.name; });

// --- remote lines ---------------------------------------------------------------

// The line through Debian's ser2net: COM1 is rfc2217:// to a ser2net on
// 127.0.0.1 whose device is the pseudo-terminal played here, for every kind
// of host alike.
class RemoteLineHost : public HostSuite {
 protected:
  void SetUp() override {
    if (!testsupport::Ser2net::available()) GTEST_SKIP() << "ser2net is missing: scripts/deps installs it";
    pty_ = sim::PtyPair::create();
    ASSERT_TRUE(pty_);
    server_ = std::make_unique<testsupport::Ser2net>(pty_->slave_path(), fs::current_path(),
                                                     std::string(SHIM_ROOT) + "/lib/x86_64-linux-gnu/libtiocm_shim.so");
    ASSERT_TRUE(server_->start()) << server_->output();
    ports_.url(1, server_->url());
  }
  std::unique_ptr<sim::PtyPair> pty_;
  std::unique_ptr<testsupport::Ser2net> server_;
  Ports ports_{GetParam()};
};

TEST_P(RemoteLineHost, NetworkIsServed) {
  ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(1, 0x3F8).write("stalvo.cfg");
  sim::TerminalSpec terminal;
  terminal.address = 5;
  terminal.script = {27, 28, 34, 31};
  terminal.texts_out = {"pelo servidor"};
  sim::TerminalNetwork network(pty_->master_fd(), {terminal});
  network.start();
  Host host(kind(), "quorvan_host", {"serve", "mensagem remota"}, ports_);
  ASSERT_TRUE(host.started());
  const auto until = Clock::now() + std::chrono::seconds(30);
  sim::TerminalStats s;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = network.stats(5);
  } while (s.requests_served < 4 && Clock::now() < until);
  EXPECT_EQ(host.await("from-term ", 5000), "from-term 13 pelo servidor") << host.transcript();
  StopAndExpectCleanEnd(host);
  network.stop();
  EXPECT_EQ(host.await("start ", 0), "start 0") << server_->output();
  EXPECT_GE(s.requests_served, 4u);
  EXPECT_EQ(s.time_text.size(), 8u) << s.time_text;
  EXPECT_EQ(s.date_text.size(), 8u) << s.date_text;
  EXPECT_EQ(s.texts_in, (std::vector<std::string>{"mensagem remota"}));
  EXPECT_EQ(s.refusals, 0u);
}

// A remote line recovers from input no poll asked for as a local one does.
TEST_P(RemoteLineHost, InputThatCameBeforeAPollCostsOneExchange) {
  ExpectStaleInputCostsOneExchange(kind(), ports_, pty_->master_fd());
}

// The window is the protocol's, whatever way the bytes take: the far end
// behind ser2net sees the same 20 ms as on a local line, for a terminal
// that answers in one go and for one that leaves 5 ms between its bytes.
TEST_P(RemoteLineHost, AnswerWindowIsTwentyMillisecondsThroughTheServer) {
  ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(1, 0x3F8).write("stalvo.cfg");
  Host host(kind(), "quorvan_host", {"serve"}, ports_);
  ASSERT_TRUE(host.started());
  for (const uint32_t gap_us : {0u, 5000u}) {
    SCOPED_TRACE(gap_us);
    ExpectTwentyMillisecondWindow(*pty_, kind(), "through ser2net", gap_us);
  }
  StopAndExpectCleanEnd(host);
}

// The clock behind the server on COM2; the network engine, which the
// library stops and starts around each exchange, on a local COM1 with a
// terminal that never answers.
TEST_P(RemoteLineHost, ClockExchangesThroughTheServer) {
  auto network_line = sim::PtyPair::create();
  ASSERT_TRUE(network_line);
  Ports ports(kind());
  ports.map(1, network_line->slave_path());
  ports.url(2, server_->url());
  ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(1, 0x3F8).write("stalvo.cfg");
  sim::TerminalSpec silent;
  silent.address = 5;
  silent.faults.silent = true;
  sim::TerminalNetwork network(network_line->master_fd(), {silent});
  network.start();
  const std::vector<sim::Punch> punches = {{31, 1, 1999, 13, 59, 1, -1}, {1, 2, 2024, 0, 0, 42, -1}};
  sim::ClockSim clock(pty_->master_fd(), 7, 654321, punches);
  clock.start();
  Host host(kind(), "horvex_host", {"open:COM2", "receive:7:10", "receive:7:32", "command:7:160"}, ports);
  ASSERT_TRUE(host.started());
  const auto r = host.finish(60);
  clock.stop();
  network.stop();
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << host.transcript();
  EXPECT_EQ(host.lines(), (std::vector<std::string>{
                              "open 0 COM2", "receive 0 654321",
                              "receive 2 +003101199913590001,\\r\\n+000102202400000042,\\r\\n", "command 0"}))
      << host.transcript() << server_->output();
}

INSTANTIATE_TEST_SUITE_P(Hosts, RemoteLineHost, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) { return info.param.name; });

// --- the Win32 serial backend ---------------------------------------------------

// The SerialPort contract suite built for Windows (serial_contract.exe beside
// the hosts), on COM1 with a far end that echoes every byte. Wine kinds only:
// the Linux backends run the same suite in serial_contract_test.
class WineSerialContract : public HostSuite {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WineSerialContract);

TEST_P(WineSerialContract, Win32BackendKeepsTheContract) {
  auto pty = sim::PtyPair::create();
  ASSERT_TRUE(pty);
  Ports ports(kind());
  ports.map(1, pty->slave_path());
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      const Bytes b = pty->read_some(512, 20, 1);
      if (!b.empty()) pty->write(b);
    }
  });
  Host suite(kind(), "serial_contract", {}, ports);
  ASSERT_TRUE(suite.started());
  const auto r = suite.finish(300);
  stop = true;
  echo.join();
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << suite.transcript();
  EXPECT_NE(suite.await("[  PASSED  ]", 0), "") << suite.transcript();
  std::printf("%s", suite.transcript().c_str());
}

std::vector<HostKind> WineKinds() {
  std::vector<HostKind> kinds;
  for (const HostKind& k : Kinds())
    if (k.wine()) kinds.push_back(k);
  return kinds;
}
INSTANTIATE_TEST_SUITE_P(Hosts, WineSerialContract, ::testing::ValuesIn(WineKinds()),
                         [](const auto& info) { return info.param.name; });

// --- letting go of the driver ------------------------------------------------

// What a host that loads the driver for a while and lets go of it again
// expects: after EndCom and FreeLibrary nothing of it stays in the process.
// Only for Wine hosts: glibc keeps a library whose thread_local objects a
// living thread still holds until that thread ends, so dlclose is only a hint
// there, and no host on Linux replaces the file under a running process.
class UnloadingHost : public NetworkHost {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UnloadingHost);

// The library is a copy of its own in the sandbox, so that renaming it
// touches no other test's.
TEST_P(UnloadingHost, LibraryUnloadsAfterEndCom) {
  OneTerminal();
  const fs::path lib = fs::current_path() / "lib";
  fs::create_directories(lib);
  fs::copy_file(fs::path(kind().quorvan) / "quorvan.dll", lib / "quorvan.dll");
  HostKind copy = kind();
  copy.quorvan = lib.string();
  sim::TerminalSpec terminal;
  terminal.address = 5;
  sim::TerminalNetwork network(pty_->master_fd(), {terminal});
  network.start();
  Host host(copy, "quorvan_host", {"unload", "20"}, ports_);
  ASSERT_TRUE(host.started());
  const auto r = host.finish(120);
  network.stop();
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << host.transcript();
  // A cycle says something only when its StartCom or EndCom failed.
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"loaded 0", "renamed 1"})) << host.transcript();
  EXPECT_GT(network.stats(5).polls, 0u) << "each engine must have run";
}

// A host thread takes a request with LePorta and never answers it, and stays
// alive. EndCom still ends within its second, FreeLibrary unloads the driver
// (a thread that called into it holds nothing of it), and the clock library
// that the host loads next opens its port as quickly as ever.
TEST_P(UnloadingHost, UnansweredLePortaHoldsNeitherEndComNorTheLibrary) {
  OneTerminal();
  auto clock_line = sim::PtyPair::create();
  ASSERT_TRUE(clock_line);
  ports_.map(2, clock_line->slave_path());
  sim::TerminalSpec terminal;
  terminal.address = 5;
  terminal.random_request_rate = 1.0;  // a request in answer to every poll
  sim::TerminalNetwork network(pty_->master_fd(), {terminal});
  network.start();
  Host host(kind(), "quorvan_host", {"unanswered", kind().horvex}, ports_);
  ASSERT_TRUE(host.started());
  const auto r = host.finish(60);
  network.stop();
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << host.transcript();
  EXPECT_EQ(host.await("start "), "start 0") << host.transcript();
  EXPECT_EQ(host.await("taken "), "taken 0") << host.transcript();
  std::istringstream end(host.await("end "));
  std::string word;
  int rc = -1, end_ms = -1;
  end >> word >> rc >> end_ms;
  EXPECT_EQ(rc, 0) << host.transcript();
  EXPECT_GE(end_ms, 0) << host.transcript();
  EXPECT_LT(end_ms, 1000) << "EndCom waited for a reply the host never gave\n" << host.transcript();
  EXPECT_EQ(host.await("loaded "), "loaded 0") << host.transcript();
  std::istringstream open(host.await("horvex-open "));
  int open_rc = -1, open_ms = -1;
  open >> word >> open_rc >> open_ms;
  EXPECT_EQ(open_rc, 0) << host.transcript();
  EXPECT_GE(open_ms, 0) << host.transcript();
  EXPECT_LT(open_ms, 1000) << host.transcript();
  std::printf("[ %s ] EndCom after an unanswered LePorta: %d ms; the clock library's AbrePorta next: %d ms\n",
              kind().name.c_str(), end_ms, open_ms);
}

INSTANTIATE_TEST_SUITE_P(Hosts, UnloadingHost, ::testing::ValuesIn(WineKinds()),
                         [](const auto& info) { return info.param.name; });


// --- the clock link library -----------------------------------------------------

// The clock on COM2; the network engine, which the library stops and starts
// around each exchange, on COM1 with one terminal that never answers.
class ClockHost : public HostSuite {
 protected:
  void SetUp() override {
    network_line_ = sim::PtyPair::create();
    clock_ = sim::PtyPair::create();
    ASSERT_TRUE(network_line_ && clock_);
    ports_.map(1, network_line_->slave_path());
    ports_.map(2, clock_->slave_path());
    ConfigFile().terminal(0, 5, "TERM.QEO").count(1).port(1, 0x3F8).write("stalvo.cfg");
    sim::TerminalSpec silent;
    silent.address = 5;
    silent.faults.silent = true;
    network_ = std::make_unique<sim::TerminalNetwork>(network_line_->master_fd(),
                                                      std::vector<sim::TerminalSpec>{silent});
    network_->start();
  }
  void TearDown() override {
    if (network_) network_->stop();
  }
  std::vector<std::string> Run(const std::vector<std::string>& steps, const std::vector<std::string>& env = {}) {
    Host host(kind(), "horvex_host", steps, ports_, env);
    EXPECT_TRUE(host.started());
    const auto r = host.finish(60);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << host.transcript();
    return host.lines();
  }
  std::unique_ptr<sim::PtyPair> network_line_, clock_;
  std::unique_ptr<sim::TerminalNetwork> network_;
  Ports ports_{GetParam()};
};

TEST_P(ClockHost, CommandFrameIsExactAndAnEmptyReplyGivesZero) {
  const Bytes command_frame = {0x10, 0x02, 0x00, 0x05, 0x00, 0x01, 0x14, 0x00, 0x02, 0x00, 0x00, 0x10, 0x03, 0xBE};
  const Bytes empty_reply = {0x10, 0x02, 0x00, 0x01, 0x00, 0x05, 0x14, 0x00, 0x00, 0x10, 0x03, 0xC0};
  std::thread clock([&] {
    if (clock_->read_frame(20000) == command_frame) clock_->write(empty_reply);
  });
  const auto lines = Run({"open:com2", "command:5:20"});
  clock.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"open 0 COM2", "command 0"}));
}

TEST_P(ClockHost, NumberPunchesAndAPackedTableWithTheSimulatedClock) {
  const std::vector<sim::Punch> punches = {
      {31, 1, 1999, 13, 59, 1, -1}, {31, 1, 1999, 14, 2, 8191, 7}, {1, 2, 2024, 0, 0, 42, -1}};
  sim::ClockSim sim_clock(clock_->master_fd(), 7, 123456, punches);
  sim_clock.start();
  const auto lines = Run({"open:COM2", "receive:7:10", "receive:7:32", "command:7:160", "table:7:0123456789ABCDEF"});
  sim_clock.stop();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "open 0 COM2", "receive 0 123456",
                       "receive 2 +003101199913590001,\\r\\n+073101199914028191,\\r\\n+000102202400000042,\\r\\n",
                       "command 0", "table 0"}));
  EXPECT_EQ(sim_clock.last_table(),
            (Bytes{0x30, 0x30, 0x38, 0x00, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x00}));
}

TEST_P(ClockHost, PortThatDoesNotExistGivesTwo) {
  ports_.missing(3);
  EXPECT_EQ(Run({"open:COM3", "command:5:20"}), (std::vector<std::string>{"open 2 COM3", "command 1"}));
}

TEST_P(ClockHost, SelfTestOnALoopPlugAndOnAClosedPort) {
  // Transmit data wired to receive data; the shim loops RTS to CTS and DTR to DSR.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      const Bytes b = clock_->read_some(256, 50, 1);
      if (!b.empty()) clock_->write(b);
    }
  });
  const auto lines = Run({"selftest", "open:COM2", "selftest", "command:5:20", "selftest"});
  stop = true;
  echo.join();
  // The plug sends the command frame back: not a reply from address 5.
  EXPECT_EQ(lines, (std::vector<std::string>{"selftest 16", "open 0 COM2", "selftest 0", "command 13",
                                             "selftest 16"}));
}

TEST_P(ClockHost, SelfTestWithoutAPlug) {
  const auto lines = Run({"open:COM2", "selftest"}, {"TIOCM_SHIM_PLUG=none"});
  EXPECT_EQ(lines, (std::vector<std::string>{"open 0 COM2", "selftest 13"}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ClockHost, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
