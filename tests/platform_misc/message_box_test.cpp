// SPDX-License-Identifier: MIT
#include "platform/os/message_box.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blackbox.h"

namespace {

using namespace platform;

struct Seen {
  std::mutex m;
  std::vector<std::string> texts, captions;
  std::vector<uint32_t> styles;
};
Seen g_seen;

int32_t recording_handler(const char* text, const char* caption, uint32_t style) {
  std::lock_guard<std::mutex> lock(g_seen.m);
  g_seen.texts.push_back(text);
  g_seen.captions.push_back(caption);
  g_seen.styles.push_back(style);
  return 7;  // IDNO: whatever the host answers comes back
}

// Everything written to standard error while it lives lands in a file.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/qvmisc-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  std::string finish() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::ifstream in(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::remove(path_.c_str());
    return bytes;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(MessageBox, HostHandlerGetsTextCaptionAndStyle) {
  {
    std::lock_guard<std::mutex> lock(g_seen.m);
    g_seen.texts.clear();
    g_seen.captions.clear();
    g_seen.styles.clear();
  }
  set_message_box_handler(recording_handler);
  int32_t answer = message_box("Excecao n\xBA" "1 em NTerm\nna QUORVAN.DLL !", "Quorvan.dll",
                               MB_OK | MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
  int32_t default_caption_answer = message_box("Memoria Insuficiente para Instalacao", nullptr,
                                               MB_ICONSTOP);
  set_message_box_handler(nullptr);

  EXPECT_EQ(answer, 7);
  EXPECT_EQ(default_caption_answer, 7);
  std::lock_guard<std::mutex> lock(g_seen.m);
  ASSERT_EQ(g_seen.texts.size(), 2u);
  // The host gets the system's own bytes, not a conversion.
  EXPECT_EQ(g_seen.texts[0], "Excecao n\xBA" "1 em NTerm\nna QUORVAN.DLL !");
  EXPECT_EQ(g_seen.captions[0], "Quorvan.dll");
  EXPECT_EQ(g_seen.styles[0], 0x1030u);
  EXPECT_EQ(g_seen.texts[1], "Memoria Insuficiente para Instalacao");
  EXPECT_EQ(g_seen.captions[1], "Error");
  EXPECT_EQ(g_seen.styles[1], 0x10u);
}

TEST(MessageBox, WithoutHandlerStandardErrorGetsUtf8AndOkAtOnce) {
  set_message_box_handler(nullptr);
  StderrCapture capture;
  int32_t answer = message_box("Excecao n\xBA" "1 em NTerm\nna QUORVAN.DLL !", "Quorvan.dll",
                               MB_OK | MB_ICONEXCLAMATION);
  int32_t second = message_box("\x93" "COM1\x94 \x96 ok", nullptr, MB_OK);
  std::string out = capture.finish();
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(second, IDOK);
  EXPECT_EQ(out,
            "Quorvan.dll: Excecao n\xC2\xBA" "1 em NTerm\nna QUORVAN.DLL !\n"
            "Error: \xE2\x80\x9C" "COM1\xE2\x80\x9D \xE2\x80\x93 ok\n");
}

TEST(MessageBox, BoxesFromManyThreadsStayWhole) {
  set_message_box_handler(nullptr);
  constexpr int kThreads = 8, kBoxes = 40;
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string text = "aviso \xBA" + std::to_string(t) + " " + std::string(300, 'x');
      for (int i = 0; i < kBoxes; ++i) message_box(text.c_str(), "Quorvan.dll", MB_OK);
    });
  }
  for (auto& th : threads) th.join();
  std::string out = capture.finish();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    expected.insert("Quorvan.dll: aviso \xC2\xBA" + std::to_string(t) + " " + std::string(300, 'x'));
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(expected.count(line), 1u) << line.substr(0, 40);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kBoxes);
}

// The form for a box that cannot have a thread: the very line of the
// no-handler path, even while a handler is installed, which is not called.
TEST(MessageBox, ConsoleNowWritesTheNoHandlerLineWithoutTheHandler) {
  {
    std::lock_guard<std::mutex> lock(g_seen.m);
    g_seen.texts.clear();
  }
  set_message_box_handler(recording_handler);
  StderrCapture capture;
  const bool written = message_box_to_console_now("O arquivo PROG\xBA.QEO nao e valido.", "Quorvan.dll");
  std::string out = capture.finish();
  set_message_box_handler(nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(out, "Quorvan.dll: O arquivo PROG\xC2\xBA.QEO nao e valido.\n");
  std::lock_guard<std::mutex> lock(g_seen.m);
  EXPECT_TRUE(g_seen.texts.empty());
}

// Standard error is a pipe whose reader has stopped and which is full: the
// box is given up at once instead of holding its caller. In a child, so that
// a write that waits shows as a failure and the test's own stderr is kept.
TEST(MessageBox, ConsoleNowGivesUpOnAFullPipeInsteadOfWaiting) {
  const auto child = testsupport::run_in_child(
      [] {
        int fds[2];
        if (::pipe(fds) != 0) return 10;
        const int flags = ::fcntl(fds[1], F_GETFL);
        ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'f');
        while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, flags);  // a blocking standard error, as hosts have it
        if (::dup2(fds[1], STDERR_FILENO) < 0) return 11;
        if (message_box_to_console_now("ninguem le", "Quorvan.dll")) return 1;
        // Once the reader takes something, the next box goes out.
        std::string taken(65536, '\0');
        if (::read(fds[0], taken.data(), taken.size()) <= 0) return 12;
        if (!message_box_to_console_now("agora sim", "Quorvan.dll")) return 2;
        return 0;
      },
      5);
  EXPECT_TRUE(child.exited) << "the box waited for a reader (signal " << child.signal << ")";
  EXPECT_EQ(child.exit_code, 0) << "1: reported as written, 2: not written once there was room";
}

}  // namespace
