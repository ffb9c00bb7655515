// SPDX-License-Identifier: MIT
// Ways to make a log file impossible to write, for the cases of the log tests,
// and things planted under its name that must not be written through: a link
// to a file of another user (as /etc/passwd would be), a link to a FIFO and a
// FIFO itself (an open for writing that follows either would wait for a
// reader for ever).
#pragma once
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rel {

enum class Blocker { Directory, DevFull, FullDisk, FileSizeLimit, LinkToAnotherUsersFile, LinkToAFifo, AFifo };

struct BlockerCase {
  const char* name;
  Blocker blocker;
};
inline void PrintTo(const BlockerCase& c, std::ostream* os) { *os << c.name; }

inline const BlockerCase kBlockers[] = {
    {"AFolderOfThatName", Blocker::Directory},
    {"LinkToDevFull", Blocker::DevFull},
    {"FullDisk", Blocker::FullDisk},
    {"FileSizeLimit", Blocker::FileSizeLimit},
    {"LinkToAnotherUsersFile", Blocker::LinkToAnotherUsersFile},
    {"LinkToAFifo", Blocker::LinkToAFifo},
    {"AFifo", Blocker::AFifo},
};

inline constexpr uid_t kOtherUser = 65534;  // nobody
inline const std::string kOtherUsersBytes = "root:x:0:0:root:/root:/bin/sh\n";

// Outside the names the libraries write, as another user's files would be.
inline std::filesystem::path Elsewhere() { return std::filesystem::current_path() / "elsewhere"; }

// A working directory on a tiny tmpfs that is full up. Mounting needs root;
// available() says whether it worked. The mount goes when the object does.
class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& where) : dir_(where) {
    std::filesystem::create_directory(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return;
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool available() const { return mounted_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Fills what is left after the files a test needs are in place.
  bool fill() {
    std::FILE* f = std::fopen((dir_ / "filler").c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    // Small leftovers too, byte by byte.
    f = std::fopen((dir_ / "filler2").c_str(), "wb");
    if (f == nullptr) return true;
    while (std::fputc('x', f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
    std::FILE* probe = std::fopen((dir_ / "probe").c_str(), "ab");
    if (probe == nullptr) return true;
    const bool full = std::fputc('x', probe) == EOF || std::fflush(probe) != 0;
    std::fclose(probe);
    std::filesystem::remove(dir_ / "probe");
    return full;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Makes name in the current directory unwritable by the means of b (the
// full disk is prepared by the caller). In the child: the size limit holds
// for the whole process, as a host's own limit would.
inline bool BlockFile(Blocker b, const std::string& name) {
  switch (b) {
    case Blocker::Directory:
      return ::mkdir(name.c_str(), 0700) == 0;
    case Blocker::DevFull:
      return ::symlink("/dev/full", name.c_str()) == 0;
    case Blocker::FullDisk:
      return true;
    case Blocker::FileSizeLimit: {
      // A host that limits its file size ignores SIGXFSZ and sees EFBIG.
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{0, 0};
      return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    case Blocker::LinkToAnotherUsersFile: {
      std::filesystem::create_directories(Elsewhere());
      const std::filesystem::path victim = Elsewhere() / "passwd";
      std::ofstream(victim, std::ios::binary) << kOtherUsersBytes;
      // Only root can give it away; the link must not be followed either way.
      if (::geteuid() == 0 && ::chown(victim.c_str(), kOtherUser, kOtherUser) != 0) return false;
      return ::symlink(victim.c_str(), name.c_str()) == 0;
    }
    case Blocker::LinkToAFifo:
      std::filesystem::create_directories(Elsewhere());
      return ::mkfifo((Elsewhere() / "fifo").c_str(), 0666) == 0 &&
             ::symlink((Elsewhere() / "fifo").c_str(), name.c_str()) == 0;
    case Blocker::AFifo:
      return ::mkfifo(name.c_str(), 0666) == 0;
  }
  return false;
}

// The file as it stands after the case: nothing written into it.
inline bool NothingWritten(Blocker b, const std::string& name) {
  std::error_code ec;
  switch (b) {
    case Blocker::Directory:
      return std::filesystem::is_directory(name, ec) && std::filesystem::is_empty(name, ec);
    case Blocker::DevFull:
      return std::filesystem::is_symlink(name, ec);
    case Blocker::FullDisk:
    case Blocker::FileSizeLimit:
      return !std::filesystem::exists(name, ec) || std::filesystem::file_size(name, ec) == 0;
    case Blocker::LinkToAnotherUsersFile: {
      const std::filesystem::path victim = Elsewhere() / "passwd";
      std::ifstream in(victim, std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      struct stat st {};
      return std::filesystem::is_symlink(name, ec) && bytes == kOtherUsersBytes &&
             ::stat(victim.c_str(), &st) == 0 && (::geteuid() != 0 || st.st_uid == kOtherUser);
    }
    case Blocker::LinkToAFifo:
      return std::filesystem::is_symlink(name, ec) && std::filesystem::is_fifo(Elsewhere() / "fifo", ec);
    case Blocker::AFifo:
      return std::filesystem::is_fifo(name, ec);
  }
  return false;
}

}  // namespace rel
