// SPDX-License-Identifier: MIT
// Debian's ser2net in front of a pseudo-terminal, for the remote-line tests:
// a telnet(rfc2217) accepter on 127.0.0.1 at a free port, the pty's slave as
// its device, chardelay off, and the modem shim preloaded so that DTR and RTS
// are acknowledged. Started with posix_spawn (no fork of a threaded test),
// killed with SIGKILL to play a server that dies, and started again on the
// same port.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class Ser2net {
 public:
  static constexpr const char* kBinary = "/usr/sbin/ser2net";
  static bool available() { return ::access(kBinary, X_OK) == 0; }

  // folder: where the configuration and ser2net's output go.
  Ser2net(const std::string& device, const std::filesystem::path& folder, const std::string& shim)
      : device_(device), folder_(folder), shim_(shim), port_(free_port()) {}
  ~Ser2net() { kill(); }

  uint16_t port() const { return port_; }
  std::string url(const std::string& query = "") const {
    return "rfc2217://127.0.0.1:" + std::to_string(port_) + (query.empty() ? "" : "?" + query);
  }
  bool running() const { return pid_ > 0; }

  // Starts it and waits until it accepts connections; false when it does not
  // within timeout_ms (its output is in ser2net.out).
  bool start(uint32_t timeout_ms = 5000) {
    const auto config = folder_ / "ser2net.yaml";
    {
      std::ofstream out(config, std::ios::trunc);
      out << "connection: &line\n"
          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
          << "  connector: serialdev," << device_ << ",9600n81,local\n"
          << "  options:\n"
          << "    chardelay: false\n";
    }
    const std::string out_path = (folder_ / "ser2net.out").string();
    const std::string pid_path = (folder_ / "ser2net.pid").string();
    const std::string config_path = config.string();
    std::vector<std::string> args = {kBinary, "-n", "-u", "-c", config_path, "-P", pid_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      // Our own sanitizer settings are no business of ser2net's.
      if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("ASAN_", 0) == 0 || v.rfind("UBSAN_", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("LD_PRELOAD=" + shim_);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (listening()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A server that dies: no goodbye on the connection, just a reset.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string output() const {
    std::ifstream in(folder_ / "ser2net.out");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Whether the accepter is bound, without connecting (a connection would
  // make ser2net open the device and take the port for a moment).
  bool listening() const {
    std::ifstream tcp("/proc/net/tcp");
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port_);
    const std::string local = std::string("0100007F:") + hex;
    std::string line;
    while (std::getline(tcp, line)) {
      // "sl local_address rem_address st": state 0A is LISTEN.
      if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
    }
    return false;
  }

  static uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  std::string device_;
  std::filesystem::path folder_;
  std::string shim_;
  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
