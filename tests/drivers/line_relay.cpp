// SPDX-License-Identifier: MIT
// line-relay: the wire between the emulated PC's serial ports. QEMU gives each
// of the guest's ports a pseudo-terminal on this side (found through its QMP
// socket); the relay joins two of them and, on commands the guest sends on its
// control port, makes the faults of a real line: a pause, a cut, an echo, a
// damaged byte, a loopback plug. It also passes QMP commands on (the guest
// pulls its own USB adapter out that way) and times the line's turn-rounds.
//
//   line-relay --qmp SOCKET --log FILE
//
// Control lines (one command a line, each answered "ok ..." or "error ..."):
//   join A B     relay between endpoints A and B (s1, s2, ftdi); others idle
//   split        join nothing
//   echo A on|off  bytes from A also go back to A
//   loop A on|off  bytes from A go back to A only (a loopback plug)
//   pause MS     hold every byte for MS ms, then pass it on
//   cut MS       drop every byte for MS ms
//   damage A     flip the low bit of the next byte from A
//   stats        bytes each way, and the turn-round gaps seen since "reset"
//   reset        forget the figures
//   qmp JSON     one QMP command; its answer line
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

FILE* g_log = stderr;

void logf(const char* fmt, const std::string& a = "", const std::string& b = "") {
  std::fprintf(g_log, fmt, a.c_str(), b.c_str());
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

struct Qmp {
  int fd = -1;
  std::string buffered;

  bool connect_to(const std::string& path) {
    for (int i = 0; i < 600; ++i) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        if (line(5000).empty()) return false;  // the greeting
        return !call("{\"execute\":\"qmp_capabilities\"}").empty();
      }
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // One line of QMP's output within timeout_ms; empty when none came.
  std::string line(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return {};
      buffered.append(buf, static_cast<size_t>(n));
    }
  }
  // The command's answer ("return" or "error"), events passed over.
  std::string call(const std::string& json) {
    const std::string out = json + "\n";
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
    for (;;) {
      std::string l = line(10000);
      if (l.empty()) return {};
      if (l.find("\"return\"") != std::string::npos || l.find("\"error\"") != std::string::npos) return l;
      logf("qmp event: %s", l);
    }
  }
};

int open_raw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

struct Endpoint {
  std::string name;
  int fd = -1;
  std::deque<uint8_t> out;  // waiting for room in the pseudo-terminal
  bool echo = false, loop = false, damage = false;
  uint64_t bytes_in = 0;
  Clock::time_point last_in{};
};

struct Held {
  Clock::time_point release;
  Endpoint* to;
  std::vector<uint8_t> bytes;
};

struct Relay {
  std::map<std::string, Endpoint> ends;
  Endpoint* a = nullptr;
  Endpoint* b = nullptr;
  Clock::time_point pause_until{}, cut_until{};
  std::deque<Held> held;
  Endpoint* last_speaker = nullptr;
  std::vector<double> turns_ab, turns_ba;  // ms from the last byte of one side to the first of the other
  uint64_t dropped = 0;

  Endpoint* find(const std::string& n) {
    auto it = ends.find(n);
    return it == ends.end() ? nullptr : &it->second;
  }

  void deliver(Endpoint* to, const uint8_t* p, size_t n) {
    if (Clock::now() < pause_until) {
      held.push_back({pause_until, to, std::vector<uint8_t>(p, p + n)});
      return;
    }
    to->out.insert(to->out.end(), p, p + n);
  }

  void on_bytes(Endpoint& from, uint8_t* p, size_t n) {
    const auto now = Clock::now();
    from.bytes_in += n;
    Endpoint* peer = &from == a ? b : &from == b ? a : nullptr;
    if (last_speaker && last_speaker != &from && peer == last_speaker) {
      const double gap = std::chrono::duration<double, std::milli>(now - last_speaker->last_in).count();
      (&from == b ? turns_ab : turns_ba).push_back(gap);
    }
    last_speaker = &from;
    from.last_in = now;
    if (now < cut_until) {
      dropped += n;
      return;
    }
    if (from.damage && n > 0) {
      p[0] ^= 0x01;
      from.damage = false;
    }
    if (from.loop) {
      deliver(&from, p, n);
      return;
    }
    if (from.echo) deliver(&from, p, n);
    if (peer) deliver(peer, p, n);
  }

  static std::string figures(std::vector<double> v) {
    if (v.empty()) return "0";
    std::sort(v.begin(), v.end());
    char b[96];
    std::snprintf(b, sizeof b, "%zu,%.2f,%.2f,%.2f", v.size(), v[v.size() / 2], v[v.size() * 9 / 10], v.back());
    return b;
  }
};

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) w.push_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

std::string command(Relay& r, Qmp& q, const std::string& l) {
  const auto w = words(l);
  if (w.empty()) return "error empty";
  const std::string& c = w[0];
  auto on = [&](size_t i) { return w.size() > i && w[i] == "on"; };
  if (c == "hello") return "ok relay";
  if (c == "join" && w.size() == 3 && r.find(w[1]) && r.find(w[2]) && w[1] != w[2]) {
    r.a = r.find(w[1]);
    r.b = r.find(w[2]);
    for (auto& [n, e] : r.ends) e.echo = e.loop = e.damage = false;
    r.last_speaker = nullptr;
    return "ok joined " + w[1] + " " + w[2];
  }
  if (c == "split") {
    r.a = r.b = nullptr;
    return "ok";
  }
  if ((c == "echo" || c == "loop") && w.size() == 3 && r.find(w[1])) {
    (c == "echo" ? r.find(w[1])->echo : r.find(w[1])->loop) = on(2);
    return "ok";
  }
  if (c == "damage" && w.size() == 2 && r.find(w[1])) {
    r.find(w[1])->damage = true;
    return "ok";
  }
  if ((c == "pause" || c == "cut") && w.size() == 2) {
    const auto until = Clock::now() + std::chrono::milliseconds(std::atol(w[1].c_str()));
    (c == "pause" ? r.pause_until : r.cut_until) = until;
    return "ok";
  }
  if (c == "reset") {
    r.turns_ab.clear();
    r.turns_ba.clear();
    r.dropped = 0;
    for (auto& [n, e] : r.ends) e.bytes_in = 0;
    return "ok";
  }
  if (c == "stats") {
    std::string s = "ok";
    for (auto& [n, e] : r.ends) s += " " + n + "=" + std::to_string(e.bytes_in);
    s += " dropped=" + std::to_string(r.dropped);
    s += " turn_ab=" + Relay::figures(r.turns_ab) + " turn_ba=" + Relay::figures(r.turns_ba);
    return s;
  }
  if (c == "qmp" && l.size() > 4) {
    const std::string answer = q.call(l.substr(4));
    return answer.empty() ? "error no answer from QMP" : "ok " + answer;
  }
  return "error unknown command: " + l;
}

}  // namespace

int main(int argc, char** argv) {
  std::string qmp_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--qmp") == 0) qmp_path = argv[i + 1];
    if (std::strcmp(argv[i], "--log") == 0) {
      if (FILE* f = std::fopen(argv[i + 1], "a")) g_log = f;
    }
  }
  if (qmp_path.empty()) {
    std::fprintf(stderr, "usage: line-relay --qmp SOCKET [--log FILE]\n");
    return 2;
  }
  Qmp q;
  if (!q.connect_to(qmp_path)) {
    logf("line-relay: no QMP on %s", qmp_path);
    return 1;
  }
  // {"return": [{"frame-opened": true, "filename": "pty:/dev/pts/3", "label": "s1"}, ...]}
  const std::string chardevs = q.call("{\"execute\":\"query-chardev\"}");
  Relay r;
  int control = -1;
  for (const char* label : {"s1", "s2", "ftdi", "ctl"}) {
    const std::string key = std::string("\"label\": \"") + label + "\"";
    const size_t at = chardevs.find(key);
    if (at == std::string::npos) continue;
    const size_t open = chardevs.rfind('{', at);
    const size_t fn = chardevs.find("pty:", open);
    if (fn == std::string::npos || fn > chardevs.find('}', at)) continue;
    const std::string path = chardevs.substr(fn + 4, chardevs.find('"', fn) - fn - 4);
    const int fd = open_raw(path);
    if (fd < 0) {
      logf("line-relay: cannot open %s: %s", path, std::strerror(errno));
      return 1;
    }
    logf("line-relay: %s on %s", label, path);
    if (std::strcmp(label, "ctl") == 0) {
      control = fd;
    } else {
      Endpoint& e = r.ends[label];
      e.name = label;
      e.fd = fd;
    }
  }
  if (control < 0) {
    logf("line-relay: no control port among %s", chardevs);
    return 1;
  }
  std::string pending;
  std::vector<uint8_t> reply;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Endpoint*> who;
    for (auto& [n, e] : r.ends) {
      fds.push_back({e.fd, static_cast<short>(POLLIN | (e.out.empty() ? 0 : POLLOUT)), 0});
      who.push_back(&e);
    }
    fds.push_back({q.fd, 0, 0});  // QEMU gone: its QMP socket hangs up
    fds.push_back({control, static_cast<short>(POLLIN | (reply.empty() ? 0 : POLLOUT)), 0});
    int timeout = 100;
    if (!r.held.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.held.front().release - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, 100));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
    if (fds[fds.size() - 2].revents & (POLLHUP | POLLERR)) {
      logf("line-relay: QEMU has gone%s", "");
      return 0;
    }
    while (!r.held.empty() && Clock::now() >= r.held.front().release) {
      auto& h = r.held.front();
      h.to->out.insert(h.to->out.end(), h.bytes.begin(), h.bytes.end());
      r.held.pop_front();
    }
    for (size_t i = 0; i < who.size(); ++i) {
      Endpoint& e = *who[i];
      if (fds[i].revents & POLLIN) {
        uint8_t buf[4096];
        const ssize_t n = ::read(e.fd, buf, sizeof buf);
        if (n > 0) r.on_bytes(e, buf, static_cast<size_t>(n));
      }
      // A pseudo-terminal whose guest side nobody holds open hangs up; wait
      // for it rather than spin on the hang-up.
      if ((fds[i].revents & POLLHUP) && !(fds[i].revents & POLLIN))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& [n, e] : r.ends) {
      while (!e.out.empty()) {
        uint8_t buf[4096];
        const size_t k = std::min(e.out.size(), sizeof buf);
        std::copy_n(e.out.begin(), k, buf);
        const ssize_t w = ::write(e.fd, buf, k);
        if (w <= 0) break;
        e.out.erase(e.out.begin(), e.out.begin() + w);
      }
      // The guest's port closed for long enough that its queue grows without
      // bound: what a real line does with bytes nobody listens to.
      if (e.out.size() > (1u << 20)) e.out.clear();
    }
    if (fds.back().revents & POLLIN) {
      char buf[512];
      const ssize_t n = ::read(control, buf, sizeof buf);
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find_first_of("\r\n")) != std::string::npos) {
        const std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (l.empty()) continue;
        const std::string answer = command(r, q, l);
        logf("> %s\n< %s", l, answer);
        reply.insert(reply.end(), answer.begin(), answer.end());
        reply.push_back('\n');
      }
    }
    if (!reply.empty()) {
      const ssize_t w = ::write(control, reply.data(), reply.size());
      if (w > 0) reply.erase(reply.begin(), reply.begin() + w);
    }
    if ((fds.back().revents & POLLHUP) && !(fds.back().revents & POLLIN))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
