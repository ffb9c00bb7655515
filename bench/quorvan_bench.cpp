// SPDX-License-Identifier: MIT
// Benchmarks of the terminal network driver, driven through libquorvan.so as a
// host drives it, against simulated terminals on a pseudo-terminal, and of
// the masters we compare it with. Each subcommand runs one scenario in this
// process and prints its figures as "key value" lines for scripts/bench.
//
// Line options: --pace 1 paces answers at 57600 baud in groups of --chunk
// bytes; --host-line 1 lets answers go out at once, but only after the host's
// bytes would have left the line.
//
//   quorvan_bench exchange --answer nothing|big [--big-command N] [--seconds S]
//   quorvan_bench modbus [--registers N] [--seconds S]
//   quorvan_bench minimal --answer nothing|big|modbus [--seconds S]
//   quorvan_bench idle --answer silent|nothing [--terminals N] [--seconds S]
//   quorvan_bench latency [--requests N]
//   quorvan_bench round --answer nothing|time|download [--terminals N] [--rounds R] [--echo 1]
//   quorvan_bench hold --answer nothing|big [--seconds S]   (for an outside tracer)
//   quorvan_bench first_poll [--starts N]
//   quorvan_bench floor [--terminals N] [--rounds R]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/echo_far_end.h"
#include "bench/anchors.h"
#include "tests/support/blackbox.h"
#include "bench/far_end.h"
#include "bench/probe.h"
#include "quorvan.h"
#include "sim/device_frame.h"
#include "sim/pty.h"

namespace bench {
namespace {

using Args = std::map<std::string, std::string>;

void print(const std::string& key, double value) { std::printf("%s %.6g\n", key.c_str(), value); }
void print_text(const std::string& key, const std::string& value) {
  std::printf("%s %s\n", key.c_str(), value.c_str());
}

double number(const Args& a, const std::string& key, double fallback) {
  auto it = a.find(key);
  return it == a.end() ? fallback : std::atof(it->second.c_str());
}
std::string text(const Args& a, const std::string& key, const std::string& fallback) {
  auto it = a.find(key);
  return it == a.end() ? fallback : it->second;
}

Answer parse_answer(const std::string& s) {
  if (s == "silent") return Answer::Silent;
  if (s == "big") return Answer::Big;
  if (s == "time") return Answer::Time;
  if (s == "download") return Answer::Download;
  return Answer::Nothing;
}

int32_t quiet_box(const char*, const char*, uint32_t) { return 1; }

uint64_t process_cpu_ns() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& t) { return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_usec) * 1000u; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// The engine on a pty line with a far end of our own, in a sandbox of its
// own (working directory, engine block name).
class EngineRun {
 public:
  // echo: an adapter that hears the host, in front of the far end (the
  // port then named with ?echo).
  EngineRun(int terminals, FarEndOptions options, bool echo = false) {
    SetMessageBoxHandler(quiet_box);
    testsupport::ConfigFile cfg;
    for (int slot = 0; slot < terminals; ++slot) {
      const uint16_t address = static_cast<uint16_t>(101 + slot);
      addresses_.push_back(address);
      cfg.terminal(slot, address, "PROG.QEO");
    }
    cfg.count(static_cast<int8_t>(terminals)).port(1, 0x3F8);
    cfg.write(sandbox_.dir() / "stalvo.cfg");
    // One block without signature: a download is one block and the end frame.
    std::vector<uint8_t> program(800);
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i % 200 + 20);
    std::ofstream(sandbox_.dir() / "PROG.QEO", std::ios::binary)
        .write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));

    int e = 0;
    line_ = sim::PtyPair::create(&e);
    if (!line_) {
      std::fprintf(stderr, "no pseudo-terminal: %s\n", std::strerror(e));
      std::exit(2);
    }
    if (echo) {
      echo_ = echotest::EchoingFarEnd::create();
      if (!echo_) std::exit(2);
      testsupport::Sandbox::map_port(1, echo_->host_path() + "?echo");
      far_ = std::make_unique<FarEnd>(echo_->simulator_fd(), addresses_, options);
    } else {
      testsupport::Sandbox::map_port(1, line_->slave_path());
      far_ = std::make_unique<FarEnd>(line_->master_fd(), addresses_, options);
    }
  }

  ~EngineRun() {
    EndCom();
    far_->stop();
    echo_.reset();
  }

  bool start() {
    far_->start();
    const auto before = task_ids();
    const std::set<pid_t> known(before.begin(), before.end());
    started_at_ = Clock::now();
    if (StartCom() != 0) return false;
    pump(100);
    for (pid_t tid : task_ids()) {
      if (!known.count(tid)) engine_tids_.push_back(tid);
    }
    return !engine_tids_.empty();
  }

  void pump(double ms) {
    const auto until = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      PumpMessages(static_cast<uint32_t>(std::clamp<int64_t>(left, 0, 50)));
    }
  }

  // Pumps until ready() or the time-out; false on the time-out.
  bool pump_until(const std::function<bool()>& ready, double timeout_s) {
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000));
    while (!ready()) {
      if (Clock::now() >= until) return false;
      PumpMessages(5);
    }
    return true;
  }

  // The link thread is the engine thread that writes to the line. The engine
  // does not name its threads; a name would make this direct.
  pid_t find_link_thread(std::string* how) {
    for (pid_t tid : engine_tids_) {
      if (task_name(tid) == "IOThread") {
        *how = "thread name";
        return tid;
      }
    }
    std::vector<TracepointCounter> writes;
    std::vector<pid_t> tids;
    for (pid_t tid : engine_tids_) {
      if (auto c = TracepointCounter::open(tid, "syscalls/sys_enter_write")) {
        writes.push_back(std::move(*c));
        tids.push_back(tid);
      }
    }
    if (writes.empty()) {
      *how = "none (no tracepoints)";
      return 0;
    }
    for (auto& c : writes) c.start();
    pump(300);
    pid_t best = 0;
    uint64_t most = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      writes[i].stop();
      if (writes[i].count() > most) {
        most = writes[i].count();
        best = tids[i];
      }
    }
    *how = "the engine thread that writes to the line";
    return best;
  }

  FarEnd& far() { return *far_; }
  Clock::time_point started_at() const { return started_at_; }
  const std::vector<pid_t>& engine_tids() const { return engine_tids_; }
  const std::vector<uint16_t>& addresses() const { return addresses_; }

 private:
  testsupport::Sandbox sandbox_;
  std::unique_ptr<sim::PtyPair> line_;
  std::unique_ptr<echotest::EchoingFarEnd> echo_;
  std::unique_ptr<FarEnd> far_;
  std::vector<uint16_t> addresses_;
  std::vector<pid_t> engine_tids_;
  Clock::time_point started_at_{};
};

ThreadCpu cpu_of(const std::vector<pid_t>& tids) {
  ThreadCpu sum;
  for (pid_t tid : tids) sum += thread_cpu(tid).value_or(ThreadCpu{});
  return sum;
}

// Figures of a measured window of a running engine.
struct Window {
  FarEndCounts far_before, far_after;
  ThreadCpu link_before, link_after, engine_before, engine_after, far_cpu_before, far_cpu_after;
  uint64_t process_before = 0, process_after = 0;
  uint64_t link_syscalls = 0, engine_syscalls = 0;
  double seconds = 0;
};

Window measure(EngineRun& run, pid_t link, double seconds) {
  Window w;
  std::vector<TracepointCounter> all;
  std::optional<TracepointCounter> link_counter;
  for (pid_t tid : run.engine_tids()) {
    if (auto c = TracepointCounter::open(tid, "raw_syscalls/sys_enter")) all.push_back(std::move(*c));
  }
  if (link != 0) link_counter = TracepointCounter::open(link, "raw_syscalls/sys_enter");
  const pid_t far = run.far().tid();

  w.far_before = run.far().counts();
  w.link_before = thread_cpu(link).value_or(ThreadCpu{});
  w.engine_before = cpu_of(run.engine_tids());
  w.far_cpu_before = thread_cpu(far).value_or(ThreadCpu{});
  w.process_before = process_cpu_ns();
  for (auto& c : all) c.start();
  if (link_counter) link_counter->start();
  const auto t0 = Clock::now();

  run.pump(seconds * 1000);

  if (link_counter) link_counter->stop();
  for (auto& c : all) c.stop();
  w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  w.far_after = run.far().counts();
  w.link_after = thread_cpu(link).value_or(ThreadCpu{});
  w.engine_after = cpu_of(run.engine_tids());
  w.far_cpu_after = thread_cpu(far).value_or(ThreadCpu{});
  w.process_after = process_cpu_ns();
  if (link_counter) w.link_syscalls = link_counter->count();
  for (auto& c : all) w.engine_syscalls += c.count();
  return w;
}

void line_options(const Args& a, FarEndOptions& o) {
  o.pace = number(a, "pace", 0) != 0;
  o.pace_chunk = static_cast<size_t>(std::max(1.0, number(a, "chunk", 1)));
  o.model_host_line = number(a, "host-line", 0) != 0;
}

int cmd_exchange(const Args& a) {
  FarEndOptions o;
  o.answer = parse_answer(text(a, "answer", "nothing"));
  o.big_command = static_cast<uint8_t>(number(a, "big-command", 14));
  line_options(a, o);
  EngineRun run(1, o);
  if (!run.start()) return 2;
  if (!run.pump_until([&] { return run.far().answered_at_least(3) == 1; }, 10)) {
    std::fprintf(stderr, "the engine did not poll its terminal\n");
    return 2;
  }
  std::string how;
  const pid_t link = run.find_link_thread(&how);
  print_text("link_thread_found_by", "'" + how + "'");
  print("engine_threads", static_cast<double>(run.engine_tids().size()));
  const Window w = measure(run, link, number(a, "seconds", 5));
  const double exchanges = static_cast<double>(w.far_after.polls - w.far_before.polls);
  const double bytes_in = static_cast<double>(w.far_after.bytes_sent - w.far_before.bytes_sent);
  print("exchanges", exchanges);
  print("exchanges_per_second", exchanges / w.seconds);
  print("answer_bytes", bytes_in / std::max(exchanges, 1.0));
  print("acks", static_cast<double>(w.far_after.acks - w.far_before.acks));
  print("nacks", static_cast<double>(w.far_after.nacks - w.far_before.nacks));
  print("replies", static_cast<double>(w.far_after.replies - w.far_before.replies));
  if (link != 0) {
    print("link_syscalls_per_exchange", static_cast<double>(w.link_syscalls) / exchanges);
    print("link_syscalls_per_byte", static_cast<double>(w.link_syscalls) / bytes_in);
    print("engine_syscalls_per_exchange", static_cast<double>(w.engine_syscalls) / exchanges);
  }
  const ThreadCpu link_cpu = w.link_after - w.link_before;
  const ThreadCpu engine_cpu = w.engine_after - w.engine_before;
  const double far_ns = static_cast<double>(w.far_cpu_after.cpu_ns - w.far_cpu_before.cpu_ns);
  print("link_cpu_us_per_exchange", static_cast<double>(link_cpu.cpu_ns) / 1000 / exchanges);
  print("engine_cpu_us_per_exchange", static_cast<double>(engine_cpu.cpu_ns) / 1000 / exchanges);
  print("engine_user_share", engine_cpu.user_ticks + engine_cpu.system_ticks > 0
                                 ? double(engine_cpu.user_ticks) / double(engine_cpu.user_ticks + engine_cpu.system_ticks)
                                 : 0);
  print("process_less_far_end_cpu_us_per_exchange",
        (static_cast<double>(w.process_after - w.process_before) - far_ns) / 1000 / exchanges);
  print("link_wakeups_per_exchange", static_cast<double>(link_cpu.voluntary_switches) / exchanges);
  print("link_tid", link);
  return 0;
}

// Keeps an engine exchanging for an outside tracer; prints the link thread's
// id first and then holds for the given time.
int cmd_hold(const Args& a) {
  FarEndOptions o;
  o.answer = parse_answer(text(a, "answer", "nothing"));
  o.big_command = static_cast<uint8_t>(number(a, "big-command", 14));
  EngineRun run(1, o);
  if (!run.start()) return 2;
  if (!run.pump_until([&] { return run.far().answered_at_least(3) == 1; }, 10)) return 2;
  std::string how;
  const pid_t link = run.find_link_thread(&how);
  print("link_tid", link);
  std::fflush(stdout);
  const auto before = run.far().counts();
  run.pump(number(a, "seconds", 3) * 1000);
  const auto after = run.far().counts();
  print("exchanges", static_cast<double>(after.polls - before.polls));
  return 0;
}

void print_master(const std::string& prefix, const MasterFigures& f) {
  if (!f.note.empty()) print_text(prefix + "note", "'" + f.note + "'");
  const double n = static_cast<double>(std::max<uint64_t>(f.exchanges, 1));
  print(prefix + "exchanges", static_cast<double>(f.exchanges));
  print(prefix + "failures", static_cast<double>(f.failures));
  print(prefix + "exchanges_per_second", static_cast<double>(f.exchanges) / f.seconds);
  print(prefix + "answer_bytes", static_cast<double>(f.reply_bytes));
  if (f.syscalls_counted) {
    print(prefix + "syscalls_per_exchange", static_cast<double>(f.syscalls) / n);
    print(prefix + "syscalls_per_byte", static_cast<double>(f.syscalls) / n / static_cast<double>(f.reply_bytes));
  }
  print(prefix + "cpu_us_per_exchange", static_cast<double>(f.cpu_ns) / 1000 / n);
  print(prefix + "user_share", f.user_ticks + f.system_ticks > 0
                                   ? double(f.user_ticks) / double(f.user_ticks + f.system_ticks)
                                   : 0);
}

int cmd_modbus(const Args& a) {
  const MasterFigures f = run_modbus_master(static_cast<int>(number(a, "registers", 10)), number(a, "seconds", 5),
                                            number(a, "line-timed", 0) != 0);
  print_master("", f);
  return f.exchanges > 0 ? 0 : 2;
}

int cmd_minimal(const Args& a) {
  const std::string kind = text(a, "answer", "nothing");
  std::vector<uint8_t> request, answer;
  if (kind == "modbus") {
    request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    const uint16_t crc = modbus_crc(request.data(), request.size());
    request.push_back(static_cast<uint8_t>(crc & 0xFF));
    request.push_back(static_cast<uint8_t>(crc >> 8));
    answer.assign(25, 0x00);
  } else {
    const uint8_t poll[] = {0x10, 0x02, 0x00, 0x65, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0x00};
    request.assign(poll, poll + sizeof poll);
    std::vector<uint8_t> data;
    if (kind == "big") {
      for (size_t i = 0; i < kBigData; ++i) {
        const uint8_t b = static_cast<uint8_t>(i * 7 + 1);
        data.push_back(b == 0x10 ? 0x11 : b);
      }
    }
    answer = sim::encode_device_frame(0x65, 9, data);
  }
  const MasterFigures f = run_minimal_master(request, answer, number(a, "seconds", 3));
  print_master("", f);
  return f.exchanges > 0 ? 0 : 2;
}

int cmd_idle(const Args& a) {
  FarEndOptions o;
  o.answer = parse_answer(text(a, "answer", "silent"));
  line_options(a, o);
  const int terminals = static_cast<int>(number(a, "terminals", 32));
  EngineRun run(terminals, o);
  if (!run.start()) return 2;
  if (o.answer != Answer::Silent &&
      !run.pump_until([&] { return run.far().answered_at_least(1) == static_cast<size_t>(terminals); }, 20)) {
    std::fprintf(stderr, "not every terminal was polled\n");
    return 2;
  }
  run.pump(1000);
  const Window w = measure(run, 0, number(a, "seconds", 10));
  const ThreadCpu engine_cpu = w.engine_after - w.engine_before;
  const double far_ns = static_cast<double>(w.far_cpu_after.cpu_ns - w.far_cpu_before.cpu_ns);
  const double wall_ns = w.seconds * 1e9;
  print("seconds", w.seconds);
  print("polls", static_cast<double>(w.far_after.polls - w.far_before.polls));
  print("engine_threads_cpu_percent", 100.0 * static_cast<double>(engine_cpu.cpu_ns) / wall_ns);
  print("process_less_far_end_cpu_percent",
        100.0 * (static_cast<double>(w.process_after - w.process_before) - far_ns) / wall_ns);
  print("engine_syscalls_per_second", static_cast<double>(w.engine_syscalls) / w.seconds);
  print("engine_wakeups_per_second", static_cast<double>(engine_cpu.voluntary_switches) / w.seconds);
  return 0;
}

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1);
  return static_cast<double>(v[i]);
}

int cmd_latency(const Args& a) {
  FarEndOptions o;
  o.answer = Answer::Time;
  line_options(a, o);
  EngineRun run(1, o);
  if (!run.start()) return 2;
  if (!run.pump_until([&] { return run.far().latencies().size() >= 20; }, 10)) {
    std::fprintf(stderr, "no request was served\n");
    return 2;
  }
  const size_t wanted = static_cast<size_t>(number(a, "requests", 1000));
  run.far().clear_latencies();
  const auto t0 = Clock::now();
  if (!run.pump_until([&] { return run.far().latencies().size() >= wanted; }, 120)) {
    std::fprintf(stderr, "only %zu requests were served\n", run.far().latencies().size());
    return 2;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<int64_t> v = run.far().latencies();
  v.resize(wanted);
  print("requests", static_cast<double>(v.size()));
  print("median_us", percentile(v, 0.5) / 1000);
  print("p99_us", percentile(v, 0.99) / 1000);
  print("max_us", percentile(v, 1.0) / 1000);
  print("requests_per_second", static_cast<double>(v.size()) / seconds);
  return 0;
}

// The time one round of all terminals takes on a 57600-baud line, from the
// frames on it and the pauses the protocol puts between them.
struct Limit {
  double seconds;
  std::string how;
};
Limit line_limit(Answer answer, int terminals) {
  const double c = static_cast<double>(kCharNs) / 1e9;
  const double poll = 12, nothing = 12, ack = 12;
  switch (answer) {
    case Answer::Time: {
      const double request = 12, reply = 12 + 8;
      return {terminals * (poll + request + ack + reply) * c,
              "per terminal: poll 12 + request 12 + ACK 12 + reply 20 characters"};
    }
    case Answer::Download: {
      // One block of 800 bytes and the end frame; the main loop pauses 250 ms
      // after each, and the line's own share fits inside those pauses.
      const double request = 12, block = 12 + 802, end = 12;
      const double line = (poll + request + ack + block + end) * c;
      return {terminals * std::max(0.5, line),
              "per terminal: max(two 250 ms pauses, poll 12 + request 12 + ACK 12 + block 814 + end 12 characters)"};
    }
    default:
      return {terminals * (poll + nothing) * c, "per terminal: poll 12 + answer 12 characters"};
  }
}

int cmd_round(const Args& a) {
  FarEndOptions o;
  const Answer answer = parse_answer(text(a, "answer", "nothing"));
  o.answer = Answer::Nothing;
  o.pace = true;
  o.pace_chunk = static_cast<size_t>(std::max(1.0, number(a, "chunk", 1)));
  const int terminals = static_cast<int>(number(a, "terminals", 32));
  const int rounds = std::max(1, static_cast<int>(number(a, "rounds", 5)));
  EngineRun run(terminals, o, number(a, "echo", 0) != 0);
  if (!run.start()) return 2;
  // Every terminal must be in fast rotation before a round means anything:
  // after its first completed answer it is polled at every visit.
  if (!run.pump_until([&] { return run.far().answered_at_least(1) == static_cast<size_t>(terminals); }, 120)) {
    std::fprintf(stderr, "not every terminal was polled\n");
    return 2;
  }
  run.far().set_answer(answer);
  run.far().clear_poll_times();
  // The terminal served first after the clear marks the rounds. A round is
  // taken from one start of its service to the next: by its polls when it
  // only answers, by its replies when it asks for something, since a poll may
  // come while the main loop still pauses for the terminal before it.
  uint16_t marker = 0;
  auto marks = [&]() {
    return answer == Answer::Nothing ? run.far().poll_times() : run.far().service_times();
  };
  auto marker_count = [&]() -> size_t {
    const auto times = marks();
    if (marker == 0) {
      Clock::time_point first = Clock::time_point::max();
      for (const auto& [address, t] : times) {
        if (!t.empty() && t.front() < first) {
          first = t.front();
          marker = address;
        }
      }
    }
    auto it = times.find(marker);
    return it == times.end() ? 0 : it->second.size();
  };
  const Limit limit = line_limit(answer, terminals);
  if (!run.pump_until([&] { return marker_count() >= static_cast<size_t>(rounds) + 1; },
                      limit.seconds * rounds * 3 + 30)) {
    std::fprintf(stderr, "the rounds did not complete\n");
    return 2;
  }
  const auto times = marks().at(marker);
  const double measured =
      std::chrono::duration<double>(times[static_cast<size_t>(rounds)] - times[0]).count() / rounds;
  const auto counts = run.far().counts();
  print("terminals", terminals);
  print("rounds", rounds);
  print("limit_ms", limit.seconds * 1000);
  print_text("limit_from", "'" + limit.how + "'");
  print("measured_ms", measured * 1000);
  print("above_limit_percent", (measured / limit.seconds - 1) * 100);
  print("nacks", static_cast<double>(counts.nacks));
  print("replies", static_cast<double>(counts.replies));
  print("blocks", static_cast<double>(counts.blocks));
  return 0;
}

// From the call of StartCom to the first byte of the first poll on the line,
// one terminal (in slow rotation after the start, so its first 20 visits are
// skipped), over several starts of a fresh engine.
int cmd_first_poll(const Args& a) {
  const int starts = std::max(1, static_cast<int>(number(a, "starts", 9)));
  std::vector<int64_t> us;
  for (int i = 0; i < starts; ++i) {
    FarEndOptions o;
    o.answer = Answer::Nothing;
    EngineRun run(1, o);
    if (!run.start()) return 2;
    const uint16_t address = run.addresses().front();
    if (!run.pump_until([&] { return run.far().answered_at_least(1) == 1; }, 10)) return 2;
    const auto times = run.far().poll_times().at(address);
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(times.front() - run.started_at()).count());
  }
  print("starts", starts);
  print("median_ms", percentile(us, 0.5) / 1000);
  print("min_ms", static_cast<double>(*std::min_element(us.begin(), us.end())) / 1000);
  print("max_ms", percentile(us, 1.0) / 1000);
  return 0;
}

// A bare master on the same paced far end as the rounds: it polls each
// terminal in turn (write the 12-byte poll, ppoll and read until the 12-byte
// answer is in) and nothing else. Its round is what the pty and the pacing
// cost by themselves: the floor the engine's round is held against.
int cmd_floor(const Args& a) {
  const int terminals = static_cast<int>(number(a, "terminals", 32));
  const int rounds = std::max(1, static_cast<int>(number(a, "rounds", 10)));
  FarEndOptions o;
  o.answer = Answer::Nothing;
  o.pace = true;
  o.pace_chunk = static_cast<size_t>(std::max(1.0, number(a, "chunk", 1)));
  auto line = sim::PtyPair::create();
  if (!line) return 2;
  std::vector<uint16_t> addresses;
  for (int i = 0; i < terminals; ++i) addresses.push_back(static_cast<uint16_t>(101 + i));
  FarEnd far(line->master_fd(), addresses, o);
  far.start();
  const int fd = ::open(line->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 2;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  uint8_t buf[512];
  auto exchange = [&](uint16_t address) {
    uint8_t poll[12] = {0x10, 0x02, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                        0x00, 0x01, 0x01, 0x00, 0x00, 0x10, 0x03, 0x00};
    unsigned sum = 0;
    for (int i = 0; i < 11; ++i) sum += poll[i];
    poll[11] = static_cast<uint8_t>(255 - (sum & 0xFF));
    if (::write(fd, poll, sizeof poll) != static_cast<ssize_t>(sizeof poll)) return false;
    size_t got = 0;
    while (got < 12) {
      pollfd pfd{fd, POLLIN, 0};
      const timespec limit{0, 100'000'000};
      if (::ppoll(&pfd, 1, &limit, nullptr) <= 0) return false;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  for (uint16_t address : addresses) exchange(address);
  int failures = 0;
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (uint16_t address : addresses) failures += exchange(address) ? 0 : 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  far.stop();
  ::close(fd);
  print("failures", failures);
  print("exchange_ms", seconds * 1000 / (rounds * terminals));
  print("round_ms", seconds * 1000 / rounds);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvan_bench exchange|hold|modbus|minimal|idle|latency|round [--key value]...\n");
    return 2;
  }
  bench::Args args;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) return 2;
    args[argv[i] + 2] = argv[i + 1];
  }
  const std::string cmd = argv[1];
  if (cmd == "exchange") return bench::cmd_exchange(args);
  if (cmd == "hold") return bench::cmd_hold(args);
  if (cmd == "modbus") return bench::cmd_modbus(args);
  if (cmd == "minimal") return bench::cmd_minimal(args);
  if (cmd == "idle") return bench::cmd_idle(args);
  if (cmd == "latency") return bench::cmd_latency(args);
  if (cmd == "round") return bench::cmd_round(args);
  if (cmd == "first_poll") return bench::cmd_first_poll(args);
  if (cmd == "floor") return bench::cmd_floor(args);
  std::fprintf(stderr, "unknown benchmark %s\n", cmd.c_str());
  return 2;
}
