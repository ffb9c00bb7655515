// quorvan_soak: the driver, loaded as a host loads it, against 32 simulated
// terminals with mixed habits and faults for some minutes, while a host thread
// posts and reads texts at random. Prints one line of figures and fails when
// a text was lost, a frame reached the wrong terminal, a download was not
// intact or the texts' bookkeeping found anything else out of place.
//
//   usage: quorvan_soak [--minutes M] [--seed S] [--self-check]
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "include/quorvan.h"
#include "platform/shared_block.h"
#include "sim/pty.h"
#include "soak/far_end.h"
#include "soak/ledger.h"

namespace {

using soak::Clock;

constexpr uint16_t kFirstAddress = 101;
constexpr uint32_t kSignedLoad = 38400, kPlainLoad = 5632;
constexpr char kGuard = '#';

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

// The 4125-byte configuration: every slot a terminal, three of them with programs.
bool write_config(const std::vector<std::string>& app_names) {
  std::vector<uint8_t> cfg(4125, 0);
  for (int slot = 0; slot < soak::kSlots; ++slot) {
    const uint16_t address = static_cast<uint16_t>(kFirstAddress + slot);
    cfg[static_cast<size_t>(slot) * 2] = static_cast<uint8_t>(address & 0xFF);
    cfg[static_cast<size_t>(slot) * 2 + 1] = static_cast<uint8_t>(address >> 8);
    const std::string& name = app_names[static_cast<size_t>(slot)];
    std::memcpy(&cfg[2053 + static_cast<size_t>(slot) * 64], name.data(), std::min<size_t>(name.size(), 63));
  }
  cfg[64] = soak::kSlots;
  cfg[65] = 1;  // COM1
  cfg[4109] = 0xF8;
  cfg[4110] = 0x03;
  return write_file("stalvo.cfg", "", cfg);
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
    if (slot <= 2) t.silent = true;
    else if (slot <= 5) t.bad_checksum_rate = 0.08;
    else if (slot <= 8) t.stray_byte_rate = 0.08;
    else if (slot <= 11) t.cut_short_rate = 0.08;
    else if (slot <= 14) t.byte_gap_us = 1500;
    else if (slot == 15) {
      t.bad_checksum_rate = t.cut_short_rate = t.stray_byte_rate = 0.03;
      t.byte_gap_us = 500;
    } else if (slot <= 18) {
      t.download_code = slot == 18 ? 5 : 2;
      t.download_every_s = 40;
      t.program = slot == 16 ? p.signed_program : slot == 17 ? p.plain_program : p.second_program;
      t.load_address = static_cast<uint16_t>(slot == 16 ? kSignedLoad : kPlainLoad);
    } else {
      t.request_every_s = 0.6;
      t.request_mix = texting;
      if (slot >= 24 && slot <= 27) {
        t.bad_checksum_rate = 0.05;
        t.cut_short_rate = 0.03;
      } else if (slot >= 28 && slot <= 29) {
        t.stray_byte_rate = 0.05;
      } else if (slot >= 30) {
        t.byte_gap_us = 800;
      }
    }
    plans.push_back(std::move(t));
  }
  return plans;
}

bool is_texting_slot(int slot) { return slot >= 19; }

// The host's own thread: texts out with SendToTerm, texts in with ReadFromTerm.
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
    const int32_t result = ReadFromTerm(static_cast<uint16_t>(slot), area);
    ledger_.report_read(slot, result, area, kGuard);
  }

  soak::Ledger& ledger_;
  std::mt19937 rng_;
  uint32_t next_seq_ = 1;
  std::atomic<bool> posting_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int usage() {
  std::fputs("usage: quorvan_soak [--minutes M] [--seed S] [--self-check]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long minutes = 2;
  uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  bool self_check_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    char* end = nullptr;
    if (a == "--minutes" && i + 1 < argc) {
      minutes = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || minutes < 1 || minutes > 1440) return usage();
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], &end, 10));
      if (*end != '\0') return usage();
    } else if (a == "--self-check") {
      self_check_only = true;
    } else {
      return usage();
    }
  }
  // The bookkeeping must catch what it is meant to catch before its zeros mean anything.
  if (const std::string miss = soak::ledger_self_check(); !miss.empty()) {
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
  auto line = sim::PtyPair::create(&e);
  if (!line) {
    std::fprintf(stderr, "soak: cannot make a pseudo-terminal: %s\n", std::strerror(e));
    return 2;
  }
  setenv("COM1_DEVICE", line->slave_path().c_str(), 1);
  const std::string shm = "/quorvan-soak-" + std::to_string(getpid());
  setenv("QUORVAN_SHM", shm.c_str(), 1);
  SetMessageBoxHandler(quiet_box);

  soak::Ledger ledger;
  soak::FarEnd far(line->master_fd(), make_plans(programs), ledger, seed);
  far.start();
  if (const int32_t rc = StartCom(); rc != 0) {
    std::fprintf(stderr, "soak: StartCom failed with %d\n", rc);
    far.stop();
    return 2;
  }
  HostThread host(ledger, seed + 1);
  host.start();

  const auto t0 = Clock::now();
  const auto total = std::chrono::minutes(minutes);
  const auto sample_at = minutes >= 2 ? std::chrono::seconds(60) : std::chrono::seconds(20);
  // The last seconds let downloads finish and pending texts be fetched.
  const auto downloads_end = total - std::chrono::seconds(15);
  const auto posts_end = total - std::chrono::seconds(8);
  long rss_start = -1, rss_end = -1;
  int fds_start = -1, fds_end = -1;
  uint64_t line_errors = 0;
  bool downloads_stopped = false, posts_stopped = false;
  for (;;) {
    PumpMessages(50);
    line_errors += static_cast<uint64_t>(CommError());
    const auto elapsed = Clock::now() - t0;
    if (rss_start < 0 && elapsed >= sample_at) {
      rss_start = resident_kb();
      fds_start = open_descriptors();
    }
    if (!downloads_stopped && elapsed >= downloads_end) {
      far.stop_downloads();
      downloads_stopped = true;
    }
    if (!posts_stopped && elapsed >= posts_end) {
      host.stop_posting();
      posts_stopped = true;
    }
    if (elapsed >= total && (!far.download_running() || elapsed >= total + std::chrono::seconds(20)))
      break;
  }
  rss_end = resident_kb();
  fds_end = open_descriptors();
  host.stop();
  far.stop();
  // A report whose reply was still on the way when the terminals stopped has
  // been stored by now.
  PumpMessages(1000);
  for (int slot = 0; slot < soak::kSlots; ++slot) {
    char area[soak::kMaxText + 1];
    std::memset(area, kGuard, sizeof area);
    ledger.final_report_read(slot, ReadFromTerm(static_cast<uint16_t>(slot), area), area, kGuard);
  }
  EndCom();

  const soak::Figures f = ledger.finish();
  const soak::FarEndFigures n = far.figures();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "soak %ld min (%.0f s, seed %u): exchanges %llu, damaged answers refused %llu/%llu, "
      "texts posted %llu, delivered %llu, lost %llu, wrong-terminal frames %llu, "
      "downloads intact %llu/%llu, VmRSS start %ld kB end %ld kB, fds start %d end %d; "
      "replaced %llu, pending %llu, cancels %llu, duplicated %llu, malformed %llu, "
      "over-long posts refused %llu (wrong %llu), reports sent %llu read %llu stale %llu, "
      "requests served %llu, replies missing %llu, refused after ACK %llu, damaged accepted %llu, "
      "damaged unseen %llu, sound answers refused %llu, line errors %llu, boxes %llu\n",
      minutes, seconds, seed, (unsigned long long)n.exchanges, (unsigned long long)n.damaged_refused,
      (unsigned long long)n.damaged_sent, (unsigned long long)f.posted,
      (unsigned long long)f.delivered, (unsigned long long)f.lost,
      (unsigned long long)f.wrong_terminal, (unsigned long long)n.downloads_intact,
      (unsigned long long)n.downloads, rss_start, rss_end, fds_start, fds_end,
      (unsigned long long)f.replaced, (unsigned long long)f.pending, (unsigned long long)f.cancels,
      (unsigned long long)f.duplicated, (unsigned long long)f.malformed,
      (unsigned long long)f.refused_posts, (unsigned long long)f.refusals_wrong,
      (unsigned long long)f.reports_sent, (unsigned long long)f.reports_read,
      (unsigned long long)f.reports_stale, (unsigned long long)n.served,
      (unsigned long long)n.replies_missing, (unsigned long long)n.refused_after_ack,
      (unsigned long long)n.damaged_accepted, (unsigned long long)n.damaged_unseen,
      (unsigned long long)n.sound_refused,
      (unsigned long long)line_errors, (unsigned long long)g_boxes.load());

  const bool accounted = f.posted == f.delivered + f.replaced + f.pending + f.lost;
  if (!accounted) std::fprintf(stderr, "soak: the texts do not add up\n");
  const bool ok = accounted && f.lost == 0 && f.wrong_terminal == 0 && n.downloads > 0 &&
                  n.downloads_intact == n.downloads && f.duplicated == 0 && f.malformed == 0 &&
                  f.reports_stale == 0 && f.refusals_wrong == 0 && n.damaged_accepted == 0;

  platform::SharedBlock::unlink(shm);
  std::filesystem::current_path("/");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
