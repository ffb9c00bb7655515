// SPDX-License-Identifier: MIT
// A host program for black-box tests: a child process that loads
// libhorvex.so afresh (so the library's state is that of a fresh load), runs
// a script of calls, and talks to the test through two pipes: lines it says,
// and go signals it waits for. The test itself stays the far end of the line.
#pragma once
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "horvex.h"

namespace blackbox {

struct Horvex {
  void* handle = nullptr;
  decltype(&::AbrePorta) AbrePorta = nullptr;
  decltype(&::FechaPorta) FechaPorta = nullptr;
  decltype(&::TransmiteComando) TransmiteComando = nullptr;
  decltype(&::RecebeDados) RecebeDados = nullptr;
  decltype(&::TransmiteTabela) TransmiteTabela = nullptr;
  decltype(&::TestaSerial) TestaSerial = nullptr;
  decltype(&::SetMessageBoxHandler) SetMessageBoxHandler = nullptr;

  // Empty on success, else what went wrong.
  std::string load(int flags = RTLD_NOW | RTLD_LOCAL) {
    handle = dlopen(HORVEX_LIBRARY, flags);
    if (handle == nullptr) return dlerror();
    auto take = [&](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(handle, name));
      return f != nullptr;
    };
    if (!take(AbrePorta, "AbrePorta") || !take(FechaPorta, "FechaPorta") ||
        !take(TransmiteComando, "TransmiteComando") || !take(RecebeDados, "RecebeDados") ||
        !take(TransmiteTabela, "TransmiteTabela") || !take(TestaSerial, "TestaSerial") ||
        !take(SetMessageBoxHandler, "SetMessageBoxHandler"))
      return "missing export";
    return {};
  }
};

class Script {
 public:
  Script(int say_fd, int go_fd) : say_fd_(say_fd), go_fd_(go_fd) {}
  void say(const std::string& line) {
    const std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(say_fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void say(const std::string& key, long value) { say(key + " " + std::to_string(value)); }
  // Blocks until the test sends go (at most 30 s).
  bool wait_go() {
    pollfd p{go_fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    char c = 0;
    return ::read(go_fd_, &c, 1) == 1;
  }
  static long ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
  }

 private:
  int say_fd_, go_fd_;
};

class HostProcess {
 public:
  using Body = std::function<void(Horvex&, Script&)>;

  // Runs body in a child; the child loads libhorvex.so first unless
  // load_first is false (the body then loads what it needs).
  explicit HostProcess(Body body, bool load_first = true) {
    int say[2], go[2];
    if (::pipe(say) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(say[0]);
      ::close(go[1]);
      Script script(say[1], go[0]);
      Horvex horvex;
      if (load_first) {
        if (std::string error = horvex.load(); !error.empty()) {
          script.say("load failed: " + error);
          ::_exit(3);
        }
      }
      body(horvex, script);
      script.say("end");
      ::_exit(0);
    }
    ::close(say[1]);
    ::close(go[0]);
    say_ = say[0];
    go_ = go[1];
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (say_ >= 0) ::close(say_);
    if (go_ >= 0) ::close(go_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line the script says; "(timeout)" or "(ended)" otherwise.
  std::string next(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return "(timeout)";
      pollfd p{say_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char chunk[256];
      const ssize_t n = ::read(say_, chunk, sizeof chunk);
      if (n <= 0) return "(ended)";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void go() {
    const char c = 'g';
    if (::write(go_, &c, 1) != 1) return;
  }
  // Waits for the script's end: its exit code, -1 on a time-out (then killed).
  int finish(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      ::usleep(5000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int say_ = -1, go_ = -1;
  std::string buffer_;
};

}  // namespace blackbox
