// SPDX-License-Identifier: MIT
// quorvan_soak: the driver, loaded as a host loads it, against 32 simulated
// terminals with mixed habits and faults for some minutes, while one host
// thread posts and reads texts at random and another writes frames to the
// terminals. The line echoes the host's bytes (taken back with ?echo), and
// now and then the echo trickles; some terminals answer late, twice, or with
// a frame of noise behind the answer; the far end pauses 3 s every minute.
// Prints one line of figures and fails when a text was lost, a
// frame reached the wrong terminal or never reached its own, a download was
// not intact, the texts' bookkeeping found anything else out of place, the
// network stopped serving a terminal for 10 s or slowed down, or memory or
// descriptors grew after the first minute.
//
//   usage: quorvan_soak [--minutes M | --seconds S] [--seed S] [--stall-at SECONDS]
//                       [--no-host-frames] [--timeline FILE] [--self-check]
// --stall-at makes every simulated terminal fall dead at that second of the
// run, to show that such a network fails the soak. --no-host-frames leaves
// the frame writer out, to tell what its frames cost from the rest.
// --timeline writes a line for each second of the run: the polls answered,
// the download frames taken, the bytes of the frames each way and what the
// soak did to the line in it, to tell where a slow minute lost its time.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvan.h"
#include "platform/os/shared_block.h"
#include "quorvan/config.h"
#include "sim/pty.h"
#include "soak/echo_line.h"
#include "soak/far_end.h"
#include "soak/host_frames.h"
#include "soak/ledger.h"
#include "tools/arguments.h"

namespace {

using soak::Clock;

constexpr uint16_t kFirstAddress = 101;
constexpr uint32_t kSignedLoad = 38400, kPlainLoad = 5632;
constexpr char kGuard = '#';
// Each terminal that answers is served at least this often while the far end
// listens, and every window of the run keeps the line within this share as
// busy as the first window.
constexpr double kServedEveryS = 10.0;
constexpr uint32_t kPauseMs = 3000;  // the far end's pause
// A terminal's first service waits for its probe in the slow rotation (every
// 21st round), so the start has a bound of its own.
constexpr double kFirstServedS = 30.0;
constexpr double kRateTolerance = 0.20;
constexpr long kResidentGrowthKb = 1024;
// The downloading terminals keep to a timetable of this period.
constexpr int kDownloadPeriodS = 30;

std::atomic<uint64_t> g_boxes{0};
int32_t quiet_box(const char*, const char*, uint32_t) {
  ++g_boxes;
  return 1;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

bool write_file(const std::string& name, const std::string& head, const std::vector<uint8_t>& body) {
  std::ofstream f(name, std::ios::binary);
  f.write(head.data(), static_cast<std::streamsize>(head.size()));
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  return static_cast<bool>(f);
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  v[0] = 0x10;  // never a signature, and a DLE to double in the first block
  return v;
}

// The configuration: every slot a terminal, three of them with programs.
bool write_config(const std::vector<std::string>& app_names) {
  quorvan::NetworkConfig cfg;
  for (int slot = 0; slot < soak::kSlots; ++slot) {
    cfg.set_address(slot, static_cast<uint16_t>(kFirstAddress + slot));
    cfg.set_app_name(slot, app_names[static_cast<size_t>(slot)]);
  }
  cfg.set_terminal_count(soak::kSlots);
  cfg.set_port_flag(0, true);  // COM1
  cfg.set_uart_base(0, 0x3F8);
  return write_file("stalvo.cfg", "", std::vector<uint8_t>(cfg.bytes.begin(), cfg.bytes.end()));
}

struct Programs {
  std::vector<uint8_t> signed_program, plain_program, second_program;
};

std::vector<soak::TerminalPlan> make_plans(const Programs& p) {
  const std::vector<std::pair<uint8_t, int>> ordinary = {{27, 3}, {28, 2}, {14, 2}, {31, 2}, {34, 1}};
  const std::vector<std::pair<uint8_t, int>> texting = {{31, 6}, {34, 3}, {27, 1}};
  std::vector<soak::TerminalPlan> plans;
  for (int slot = 0; slot < soak::kSlots; ++slot) {
    soak::TerminalPlan t;
    t.address = static_cast<uint16_t>(kFirstAddress + slot);
    t.slot = slot;
    t.request_every_s = 1.5;
    t.request_mix = ordinary;
    if (slot <= 2) t.faults.silent = true;
    else if (slot <= 5) t.faults.bad_checksum_rate = 0.08;
    else if (slot <= 8) {
      t.faults.stray_byte_rate = 0.08;
      t.heard_damaged_rate = 0.05;
    }
    else if (slot <= 11) t.faults.cut_short_rate = 0.08;
    else if (slot <= 14) t.faults.byte_gap_us = 1500;
    else if (slot == 15) {
      t.faults.bad_checksum_rate = t.faults.cut_short_rate = t.faults.stray_byte_rate = t.heard_damaged_rate = 0.03;
      t.faults.byte_gap_us = 500;
    } else if (slot <= 18) {
      t.download_code = slot == 18 ? 5 : 2;
      t.download_every_s = kDownloadPeriodS;
      t.program = slot == 16 ? p.signed_program : slot == 17 ? p.plain_program : p.second_program;
      t.load_address = static_cast<uint16_t>(slot == 16 ? kSignedLoad : kPlainLoad);
    } else {
      t.request_every_s = 0.6;
      t.request_mix = texting;
      if (slot <= 20) {
        t.heard_damaged_rate = 0.04;
      } else if (slot == 21) {
        t.faults.late_rate = 0.03;  // 30 ms after the poll: read in the next poll's window
      } else if (slot == 22) {
        t.faults.duplicate_rate = 0.03;
      } else if (slot == 23) {
        t.faults.noise_frame_rate = 0.03;
      } else if (slot >= 24 && slot <= 27) {
        t.faults.bad_checksum_rate = 0.05;
        t.faults.cut_short_rate = 0.03;
      } else if (slot >= 28 && slot <= 29) {
        t.faults.stray_byte_rate = 0.05;
        t.heard_damaged_rate = 0.05;
      } else if (slot >= 30) {
        t.faults.byte_gap_us = 800;
      }
    }
    plans.push_back(std::move(t));
  }
  return plans;
}

bool is_texting_slot(int slot) { return slot >= 19; }
bool is_silent_slot(int slot) { return slot <= 2; }

// The host's own thread: texts out with SendToTerm, texts in with ReadFromTerm
// and quorvan_ReadFromTermNew.
class HostThread {
 public:
  HostThread(soak::Ledger& ledger, uint32_t seed) : ledger_(ledger), rng_(seed) {}
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop_posting() { posting_ = false; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::uniform_int_distribution<int> pause_ms(5, 40);
    std::uniform_real_distribution<double> u(0, 1);
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng_)));
      if (posting_ && u(rng_) < 0.25) post();
      else read();
    }
  }

  void post() {
    // Texting terminals get three posts for every one to the others.
    int slot;
    do {
      slot = std::uniform_int_distribution<int>(3, soak::kSlots - 1)(rng_);
    } while (!is_texting_slot(slot) && std::uniform_int_distribution<int>(0, 2)(rng_) != 0);
    const int kind = std::uniform_int_distribution<int>(0, 19)(rng_);
    size_t length;
    if (kind == 0) length = 0;  // cancels whatever is pending
    else if (kind == 1) length = std::uniform_int_distribution<size_t>(soak::kMaxText + 1, 400)(rng_);
    else length = std::uniform_int_distribution<size_t>(soak::kTextHeadSize, soak::kMaxText)(rng_);
    const uint32_t seq = next_seq_++;
    const std::string text = length == 0 ? std::string() : soak::make_text('H', slot, seq, length);
    ledger_.post_begin(slot, seq, text.size());
    const int32_t result = SendToTerm(static_cast<uint16_t>(slot), text.c_str());
    ledger_.post_end(slot, seq, result);
  }

  void read() {
    const int slot = std::uniform_int_distribution<int>(0, soak::kSlots - 1)(rng_);
    char area[soak::kMaxText + 1];
    std::memset(area, kGuard, sizeof area);
    if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
      const int32_t result = ReadFromTerm(static_cast<uint16_t>(slot), area);
      ledger_.report_read(slot, result, area, kGuard);
    } else {
      uint32_t sequence = 0;
      const int32_t result = quorvan_ReadFromTermNew(static_cast<uint16_t>(slot), area, &sequence);
      ledger_.report_read_new(slot, result, area, kGuard, sequence);
    }
  }

  soak::Ledger& ledger_;
  std::mt19937 rng_;
  uint32_t next_seq_ = 1;
  std::atomic<bool> posting_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A second host thread: frames of its own to the terminals that answer, with
// EscrevePorta, beside the driver's replies and downloads.
class FrameWriter {
 public:
  FrameWriter(soak::HostFrames& frames, uint32_t seed) : frames_(frames), rng_(seed) {}
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop_writing() { writing_ = false; }
  void stop() {
    writing_ = false;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::uniform_int_distribution<int> pause_ms(30, 300);
    std::uniform_int_distribution<int> slots(0, soak::kSlots - 1);
    std::uniform_int_distribution<size_t> length(soak::kHostDataHead, 64);
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng_)));
      if (!writing_) continue;
      int slot;
      do slot = slots(rng_);
      while (is_silent_slot(slot));
      const auto seq = frames_.write_begin(slot);
      if (!seq) continue;
      const std::vector<uint8_t> data = soak::make_host_data(slot, *seq, length(rng_));
      const int32_t result = EscrevePorta(kFirstAddress + slot, data.data(), soak::kHostDataCommand,
                                          static_cast<int16_t>(data.size()));
      frames_.write_end(*seq, result);
    }
  }

  soak::HostFrames& frames_;
  std::mt19937 rng_;
  std::atomic<bool> writing_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The fewest descriptors seen in a stretch of time: a log file that the
// engine holds open for one record is not a leak.
struct FewestDescriptors {
  int fewest = INT_MAX;
  void sample() { fewest = std::min(fewest, open_descriptors()); }
  int value() const { return fewest == INT_MAX ? -1 : fewest; }
};

bool write_timeline(const std::string& path, const std::vector<soak::Second>& seconds,
                    const std::vector<std::pair<long, std::string>>& events, const std::vector<long>& error_seconds) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs("# second polls-answered download-frames host-bytes answer-bytes [events]\n", f);
  for (size_t i = 0; i < seconds.size(); ++i) {
    const soak::Second& s = seconds[i];
    std::fprintf(f, "%zu %u %u %u %u", i, s.exchanges, s.download_frames, s.host_bytes, s.answer_bytes);
    for (const auto& [at, what] : events)
      if (at == static_cast<long>(i)) std::fprintf(f, " %s", what.c_str());
    if (std::count(error_seconds.begin(), error_seconds.end(), static_cast<long>(i)) > 0) std::fputs(" line-errors", f);
    std::fputc('\n', f);
  }
  return std::fclose(f) == 0;
}

constexpr char kUsage[] =
    "usage: quorvan_soak [--minutes M | --seconds S] [--seed S] [--stall-at SECONDS] [--no-host-frames] [--timeline FILE] [--self-check]\n";

}  // namespace

int main(int argc, char** argv) {
  long seconds = 120;
  long stall_at = -1;
  uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  bool self_check_only = false, host_frames_on = true;
  std::string timeline_path;
  const option options[] = {{"minutes", required_argument, nullptr, 'm'},
                            {"seconds", required_argument, nullptr, 's'},
                            {"stall-at", required_argument, nullptr, 't'},
                            {"seed", required_argument, nullptr, 'r'},
                            {"no-host-frames", no_argument, nullptr, 'n'},
                            {"timeline", required_argument, nullptr, 'l'},
                            {"self-check", no_argument, nullptr, 'c'},
                            {"help", no_argument, nullptr, 'h'},
                            {nullptr, 0, nullptr, 0}};
  const char* program = "quorvan_soak";
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":", options, nullptr)) != -1;) {
    std::string why;
    long value = 0;
    const auto number = [&](const char* name, long min, long max) {
      if (tools::parse_number(optarg, min, max, value, why)) return true;
      why = std::string("--") + name + ": " + why;
      return false;
    };
    switch (c) {
      case 'm':
        if (!number("minutes", 1, 1440)) return tools::refuse(program, why);
        seconds = value * 60;
        break;
      case 's':
        // Short runs, for the test of a stalled network.
        if (!number("seconds", 30, 1440 * 60)) return tools::refuse(program, why);
        seconds = value;
        break;
      case 't':
        if (!number("stall-at", 0, 1440 * 60)) return tools::refuse(program, why);
        stall_at = value;
        break;
      case 'r':
        if (!number("seed", 0, UINT32_MAX)) return tools::refuse(program, why);
        seed = static_cast<uint32_t>(value);
        break;
      case 'n':
        host_frames_on = false;
        break;
      case 'l':
        timeline_path = optarg;
        break;
      case 'c':
        self_check_only = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return tools::kExitOk;
      default:
        return tools::refuse(program, tools::getopt_refusal(c, argv));
    }
  }
  if (optind < argc) {
    return tools::refuse(program, std::string("unexpected argument '") + argv[optind] + "'");
  }
  // The bookkeeping must catch what it is meant to catch before its zeros mean anything.
  std::string miss = soak::ledger_self_check();
  if (miss.empty()) miss = soak::host_frames_self_check();
  if (!miss.empty()) {
    std::fprintf(stderr, "soak: bookkeeping self-check failed: %s\n", miss.c_str());
    return 2;
  }
  if (self_check_only) {
    std::puts("soak: bookkeeping self-check passed");
    return 0;
  }

  char tmpl[] = "/tmp/quorvan-soak-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("soak: mkdtemp");
    return 2;
  }
  const std::filesystem::path dir = tmpl;
  std::filesystem::current_path(dir);

  std::mt19937 rng(seed);
  Programs programs;
  programs.signed_program = random_bytes(rng, 6000);
  programs.plain_program = random_bytes(rng, 2345);
  programs.second_program = random_bytes(rng, 1600);
  std::vector<std::string> apps(soak::kSlots, ".QEO");
  apps[16] = "PROGS.QEO";
  apps[17] = "PROGP.QEO";
  apps[18] = "PROGS.QEO";  // its second program is PROGS.QE1
  if (!write_file("PROGS.QEO", "QELDROX", programs.signed_program) ||
      !write_file("PROGP.QEO", "", programs.plain_program) ||
      !write_file("PROGS.QE1", "", programs.second_program) || !write_config(apps)) {
    std::fprintf(stderr, "soak: cannot write the files in %s\n", dir.c_str());
    return 2;
  }

  int e = 0;
  // A line that echoes what the host sends, taken back with ?echo.
  auto line = soak::EchoLine::create(&e);
  if (!line) {
    std::fprintf(stderr, "soak: cannot make a pseudo-terminal: %s\n", std::strerror(e));
    return 2;
  }
  setenv("COM1_DEVICE", (line->host_path() + "?echo").c_str(), 1);
  const std::string shm = "/quorvan-soak-" + std::to_string(getpid());
  setenv("QUORVAN_SHM", shm.c_str(), 1);
  SetMessageBoxHandler(quiet_box);

  const auto total = std::chrono::seconds(seconds);
  // Rates are compared window by window: minutes in a run of two minutes or
  // more, else half-minutes, the period of the downloads' timetable, so that
  // every window carries the same download load (a run shorter than a minute
  // has one window and no comparison). Memory and descriptors are compared
  // from the end of the first window on (from half-way with one window).
  const std::chrono::milliseconds window =
      std::chrono::seconds(seconds >= 120 ? 60 : kDownloadPeriodS);
  const size_t windows = static_cast<size_t>(total / window);

  soak::Ledger ledger;
  // At most one frame every 30 ms.
  soak::HostFrames host_frames(static_cast<size_t>(seconds) * 34 + 64);
  soak::FarEnd far(line->far_end_fd(), make_plans(programs), ledger, host_frames, seed);
  far.start();
  if (const int32_t rc = StartCom(); rc != 0) {
    std::fprintf(stderr, "soak: StartCom failed with %d\n", rc);
    far.stop();
    return 2;
  }
  const auto t0 = Clock::now();
  far.begin_measuring(t0, window, windows);
  soak::fault_notes().begin(t0);
  HostThread host(ledger, seed + 1);
  host.start();
  FrameWriter writer(host_frames, seed + 2);
  if (host_frames_on) writer.start();

  // The last seconds let downloads finish, pending texts be fetched and
  // queued frames go out.
  const auto downloads_end = total - std::chrono::seconds(15);
  const auto posts_end = total - std::chrono::seconds(8);
  const std::chrono::milliseconds sample_at = windows >= 2 ? window : std::chrono::milliseconds(total) / 2;
  const auto sample_span = std::chrono::seconds(2);
  long rss_start = -1, rss_end = -1;
  FewestDescriptors fds_start, fds_end;
  uint64_t line_errors = 0;
  std::vector<long> line_error_seconds;
  bool downloads_stopped = false, posts_stopped = false, stalled = false;
  Clock::duration next_pause = std::chrono::seconds(kDownloadPeriodS + kDownloadPeriodS / 2), next_trickle = std::chrono::seconds(5);
  int pauses = 0;
  Clock::duration last_pause{};
  std::vector<std::pair<long, std::string>> events;  // second of the run, what happened
  const auto event = [&](Clock::duration at, const char* what) {
    events.emplace_back(static_cast<long>(at / std::chrono::seconds(1)), what);
  };
  Clock::time_point ended;
  for (;;) {
    PumpMessages(50);
    if (const int32_t errors = CommError(); errors > 0) {
      line_errors += static_cast<uint64_t>(errors);
      line_error_seconds.push_back(static_cast<long>((Clock::now() - t0) / std::chrono::seconds(1)));
    }
    const auto now = Clock::now();
    const auto elapsed = now - t0;
    if (rss_start < 0 && elapsed >= sample_at) rss_start = resident_kb();
    if (elapsed >= sample_at && elapsed < sample_at + sample_span) fds_start.sample();
    if (elapsed >= total - sample_span) fds_end.sample();
    // The far end pauses 3 s every minute, in each of the windows whose
    // exchanges are compared (the last one too, or the first window alone
    // would pay for a pause and the rates would part by a pause's worth)
    // and half-way between two rounds of downloads (a pause that holds a
    // download's blocks in the line as well leaves the terminals behind it
    // in the slow rotation for a further 7 or 8 s), and an echo trickles
    // every 7 s, while the posts go on. No echo trickles from a second
    // before a pause to 6 s after it, while the far end works off the polls
    // it missed: a trickle there took a terminal's time without service
    // from some 7 s to 9.2 and 9.4 s, a fault on a fault, where each alone
    // is what the soak is to show mended.
    if (elapsed >= next_pause && elapsed + std::chrono::milliseconds(kPauseMs) < posts_end) {
      far.pause(kPauseMs);
      event(elapsed, "pause");
      ++pauses;
      last_pause = elapsed;
      next_pause += std::chrono::seconds(60);
    }
    if (elapsed >= next_trickle && elapsed < downloads_end) {
      const bool near_pause = elapsed + std::chrono::seconds(1) >= next_pause ||
                              (pauses > 0 && elapsed < last_pause + std::chrono::milliseconds(kPauseMs) + std::chrono::seconds(6));
      if (!near_pause) {
        line->trickle_next_echo();
        event(elapsed, "trickle");
      }
      next_trickle += std::chrono::seconds(7);
    }
    if (!stalled && stall_at >= 0 && elapsed >= std::chrono::seconds(stall_at)) {
      far.stall();
      stalled = true;
    }
    if (!downloads_stopped && elapsed >= downloads_end) {
      far.stop_downloads();
      downloads_stopped = true;
    }
    if (!posts_stopped && elapsed >= posts_end) {
      host.stop_posting();
      writer.stop_writing();
      posts_stopped = true;
    }
    if (elapsed >= total && (!far.download_running() || elapsed >= total + std::chrono::seconds(10))) {
      ended = now;
      break;
    }
  }
  const soak::Liveness live = far.liveness(ended);
  rss_end = resident_kb();
  host.stop();
  writer.stop();
  // The exchanges under way end before the far end stops: a reply still on
  // its way is booked, a report the host acknowledged is stored.
  far.quiet();
  PumpMessages(1500);
  far.stop();
  for (int slot = 0; slot < soak::kSlots; ++slot) {
    char area[soak::kMaxText + 1];
    std::memset(area, kGuard, sizeof area);
    ledger.final_report_read(slot, ReadFromTerm(static_cast<uint16_t>(slot), area), area, kGuard);
    std::memset(area, kGuard, sizeof area);
    uint32_t sequence = 0;
    const int32_t n = quorvan_ReadFromTermNew(static_cast<uint16_t>(slot), area, &sequence);
    ledger.report_read_new(slot, n, area, kGuard, sequence, true);
  }
  EndCom();

  const soak::FarEndFigures n = far.figures();
  if (!timeline_path.empty() && !write_timeline(timeline_path, far.timeline(), events, line_error_seconds)) {
    std::fprintf(stderr, "soak: cannot write %s: %s\n", timeline_path.c_str(), std::strerror(errno));
  }
  uint64_t acked_not_stored = 0, stored_not_acked = 0;
  for (int slot = 0; slot < soak::kSlots; ++slot) {
    const uint32_t acked = n.reports_acked[static_cast<size_t>(slot)];
    const uint32_t stored = ledger.reports_counted(slot);
    if (acked > stored) acked_not_stored += acked - stored;
    else stored_not_acked += stored - acked;
  }
  const soak::Figures f = ledger.finish();
  const soak::HostFrameFigures h = host_frames.finish();
  int slowest_slot = -1;
  double slowest_s = 0, latest_first_s = 0;
  for (double first : live.first_served_s) latest_first_s = std::max(latest_first_s, first);
  for (int slot = 0; slot < soak::kSlots; ++slot) {
    const double s = live.longest_unserved_s[static_cast<size_t>(slot)];
    if (s > slowest_s) {
      slowest_s = s;
      slowest_slot = slot;
    }
  }
  std::string per_window;
  for (uint64_t e : live.exchanges_per_window) per_window += (per_window.empty() ? "" : "/") + std::to_string(e);
  std::string bytes_per_window;
  for (uint64_t b : live.line_bytes_per_window)
    bytes_per_window += (bytes_per_window.empty() ? "" : "/") + std::to_string(b);
  const int fds_at_start = fds_start.value(), fds_at_end = fds_end.value();
  const double run_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "soak %ld s (%.0f s, seed %u%s%s): exchanges %llu (per %lld s: %s; line bytes %s), all served by %.1f s, longest unserved %.1f s (slot %d, until %.1f s; %.1f s with the far end's pauses), "
      "damaged answers refused %llu/%llu, host frames heard damaged %llu, "
      "texts posted %llu, delivered %llu, lost %llu, lost in spoilt replies %llu, "
      "wrong-terminal frames %llu, frames out of turn %llu, NACKs of unanswered polls %llu, downloads intact %llu/%llu, "
      "host frames written %llu queued %llu busy %llu arrived %llu, "
      "frames reported queued and not sent %llu, "
      "reports stored %llu read new %llu overwritten unread %llu, acknowledged and not stored %llu, "
      "VmRSS start %ld kB end %ld kB, fds start %d end %d; "
      "replaced %llu, pending %llu, cancels %llu, duplicated %llu, malformed %llu, "
      "over-long posts refused %llu (wrong %llu), reports sent %llu read %llu stale %llu, "
      "sequence faults %llu, stored without ACK %llu, refused frames sent %llu, host frames duplicated %llu "
      "misdelivered %llu malformed %llu, "
      "requests served %llu, replies missing %llu, replies spoilt %llu, replies after an unheard ACK %llu, requests resent %llu, "
      "refused after ACK %llu, damaged accepted %llu, "
      "damaged unseen %llu, sound answers refused %llu, line errors %llu, boxes %llu; "
      "answers late %llu, sent twice %llu, followed by noise frames %llu, far end paused %d x %u ms, echoes trickled %llu\n",
      seconds, run_s, seed, stall_at >= 0 ? (", stalled at " + std::to_string(stall_at) + " s").c_str() : "",
      host_frames_on ? "" : ", no host frames",
      (unsigned long long)n.exchanges, (long long)(window.count() / 1000), per_window.c_str(), bytes_per_window.c_str(), latest_first_s, slowest_s,
      slowest_slot, slowest_slot < 0 ? 0.0 : live.longest_unserved_ended_s[static_cast<size_t>(slowest_slot)],
      live.longest_unserved_with_pauses_s, (unsigned long long)n.damaged_refused, (unsigned long long)n.damaged_sent,
      (unsigned long long)n.heard_damaged, (unsigned long long)f.posted,
      (unsigned long long)f.delivered, (unsigned long long)f.lost, (unsigned long long)f.lost_on_line,
      (unsigned long long)f.wrong_terminal, (unsigned long long)n.out_of_turn, (unsigned long long)n.nacks_unanswered,
      (unsigned long long)n.downloads_intact, (unsigned long long)n.downloads,
      (unsigned long long)h.written, (unsigned long long)h.queued, (unsigned long long)h.busy,
      (unsigned long long)h.arrived, (unsigned long long)h.queued_not_sent,
      (unsigned long long)f.reports_stored, (unsigned long long)f.new_texts,
      (unsigned long long)f.reports_unread, (unsigned long long)acked_not_stored,
      rss_start, rss_end, fds_at_start, fds_at_end,
      (unsigned long long)f.replaced, (unsigned long long)f.pending, (unsigned long long)f.cancels,
      (unsigned long long)f.duplicated, (unsigned long long)f.malformed,
      (unsigned long long)f.refused_posts, (unsigned long long)f.refusals_wrong,
      (unsigned long long)f.reports_sent, (unsigned long long)f.reports_read,
      (unsigned long long)f.reports_stale, (unsigned long long)f.sequence_faults,
      (unsigned long long)stored_not_acked, (unsigned long long)h.busy_but_sent,
      (unsigned long long)h.duplicated, (unsigned long long)h.wrong_terminal,
      (unsigned long long)h.malformed, (unsigned long long)n.served,
      (unsigned long long)n.replies_missing, (unsigned long long)n.replies_spoilt,
      (unsigned long long)n.replies_after_unheard_ack, (unsigned long long)n.requests_resent, (unsigned long long)n.refused_after_ack,
      (unsigned long long)n.damaged_accepted, (unsigned long long)n.damaged_unseen,
      (unsigned long long)n.sound_refused,
      (unsigned long long)line_errors, (unsigned long long)g_boxes.load(),
      (unsigned long long)n.late_sent, (unsigned long long)n.duplicates_sent, (unsigned long long)n.noise_frames_sent,
      pauses, kPauseMs, (unsigned long long)line->trickled_echoes());
  std::fflush(stdout);

  std::vector<std::string> failures;
  auto fail_if = [&](bool failed, const std::string& what) {
    if (failed) failures.push_back(what);
  };
  fail_if(f.posted != f.delivered + f.lost_on_line + f.replaced + f.pending + f.lost,
          "the texts do not add up");
  fail_if(f.lost != 0, "texts lost");
  fail_if(f.wrong_terminal != 0 || h.wrong_terminal != 0, "frames at the wrong terminal");
  fail_if(n.out_of_turn != 0, "frames out of turn");
  fail_if(n.downloads == 0 || n.downloads_intact != n.downloads, "downloads not intact");
  fail_if(f.duplicated != 0 || h.duplicated != 0, "texts or frames handed over twice");
  fail_if(f.malformed != 0 || h.malformed != 0, "malformed texts or frames");
  fail_if(f.reports_stale != 0, "stale reports");
  fail_if(f.refusals_wrong != 0, "posts answered wrongly");
  fail_if(n.damaged_accepted != 0, "damaged answers accepted");
  fail_if(f.sequence_faults != 0, "report counts out of step with the texts");
  fail_if(acked_not_stored != 0 || stored_not_acked != 0, "reports acknowledged and stored differ");
  fail_if(h.queued_not_sent != 0, "frames reported queued and not sent");
  fail_if(h.busy_but_sent != 0, "frames refused and sent");
  for (int slot = 0; slot < soak::kSlots; ++slot) {
    const double first = live.first_served_s[static_cast<size_t>(slot)];
    if (first > kFirstServedS) {
      char what[120];
      std::snprintf(what, sizeof what, "slot %d first served %.1f s into the run (bound %.0f s)", slot, first,
                    kFirstServedS);
      failures.emplace_back(what);
    }
    const double s = live.longest_unserved_s[static_cast<size_t>(slot)];
    if (s > kServedEveryS) {
      char what[120];
      std::snprintf(what, sizeof what, "slot %d went %.1f s without being served (floor %.0f s), until %.1f s",
                    slot, s, kServedEveryS, live.longest_unserved_ended_s[static_cast<size_t>(slot)]);
      failures.emplace_back(what);
    }
  }
  // The exchanges of a window swing with what the terminals happen to ask
  // for (a window of long texts has fewer of them); the bytes on the line
  // tell whether the network kept it as busy.
  const auto& w = live.line_bytes_per_window;
  for (size_t i = 1; i < w.size(); ++i) {
    if (std::fabs(static_cast<double>(w[i]) - static_cast<double>(w[0])) > kRateTolerance * static_cast<double>(w[0]) ||
        w[0] == 0) {
      failures.push_back("window " + std::to_string(i + 1) + " had " + std::to_string(w[i]) +
                         " bytes on the line against " + std::to_string(w[0]) + " in the first");
    }
  }
  fail_if(rss_start < 0 || rss_end < 0 || fds_at_start < 0 || fds_at_end < 0,
          "memory or descriptors not measured");
  fail_if(rss_end - rss_start > kResidentGrowthKb, "resident memory grew by " +
                                                       std::to_string(rss_end - rss_start) + " kB");
  fail_if(fds_at_end > fds_at_start, "descriptors grew from " + std::to_string(fds_at_start) + " to " +
                                         std::to_string(fds_at_end));
  for (const std::string& what : soak::fault_notes().lines()) std::fprintf(stderr, "soak: at %s\n", what.c_str());
  for (const std::string& what : failures) std::fprintf(stderr, "soak: failed: %s\n", what.c_str());

  platform::SharedBlock::unlink(shm);
  std::filesystem::current_path("/");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failures.empty() ? 0 : 1;
}
