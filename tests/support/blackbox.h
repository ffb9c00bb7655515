// SPDX-License-Identifier: MIT
// Isolation for tests that drive a whole library: each test gets its own
// working directory, engine block name and pseudo-terminal, and behaviour that
// ends the process runs in a child.
#pragma once
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quorvan/config.h"

namespace testsupport {

// Bytes of a stalvo.cfg, in the driver's own layout.
struct ConfigFile : quorvan::NetworkConfig {
  // An app_name of 64 characters fills its field without a zero byte.
  ConfigFile& terminal(int slot, uint16_t address, const std::string& app_name = "") {
    set_address(slot, address);
    set_app_name(slot, app_name);
    return *this;
  }
  ConfigFile& count(int8_t n) { set_terminal_count(n); return *this; }
  ConfigFile& port(int com /*1..4*/, uint16_t uart_base) {
    set_port_flag(com - 1, true);
    set_uart_base(com - 1, uart_base);
    return *this;
  }
  void write(const std::filesystem::path& path, size_t size = quorvan::kConfigSize) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> all(bytes.begin(), bytes.end());
    all.resize(size, 0);
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
  }
};

// A fresh working directory and engine block name for the life of the object;
// the previous directory and environment come back afterwards.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/qvtest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    shm_ = "/qvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter()++);
    setenv("QUORVAN_SHM", shm_.c_str(), 1);
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    std::filesystem::remove_all(dir_, ec);
    std::string path = "/dev/shm" + shm_;
    ::unlink(path.c_str());
  }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& shm_name() const { return shm_; }
  std::string read_file(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void map_port(int com, const std::string& device) {
    setenv(("COM" + std::to_string(com) + "_DEVICE").c_str(), device.c_str(), 1);
  }

 private:
  static int& counter() { static int c = 0; return c; }
  std::filesystem::path dir_, old_cwd_;
  std::string shm_;
};

struct ChildResult {
  bool exited = false;
  int exit_code = -1;
  int signal = 0;
};

// Runs body in a child process; the child ends with body's result. The
// parent waits at most timeout_s seconds, then kills it.
inline ChildResult run_in_child(const std::function<int()>& body, int timeout_s = 60) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try { rc = body(); } catch (...) { rc = 98; }
    _exit(rc);
  }
  ChildResult r;
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 10) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (waited_ms >= timeout_s * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  if (WIFEXITED(status)) { r.exited = true; r.exit_code = WEXITSTATUS(status); }
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// Entries of a /proc folder (threads in /proc/self/task, descriptors in
// /proc/self/fd), "." and ".." left out.
inline size_t count_entries(const char* folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace testsupport
