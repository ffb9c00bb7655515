// SPDX-License-Identifier: MIT
// How the programs read numbers, word a failed open and show a changing
// network: the parts a technician reads first.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tools/arguments.h"
#include "tools/cli_text.h"
#include "tools/live_view.h"
#include "tools/trace_reader.h"

namespace {

// A leading zero does not mean octal: "011" must give 11, where a C-style reading would give 9.
// Only a 0x or 0X prefix changes the base, so "0x1F" gives 31.
TEST(Numbers, DecimalUnlessWrittenInHexadecimal) {
  struct Case {
    const char* text;
    long min, max;
    bool ok;
    long value;
    const char* why;  // part of the refusal
  };
  // The two kinds of refusal are kept apart. "-1" is a number outside 0..255, while "+5", blanks
  // on either side and a bare "0x" are no numbers at all. The twenty nines do not fit in a 64-bit
  // long, yet must still be refused as out of range and not come back wrapped or clamped.
  const Case cases[] = {
      {"011", 0, 65535, true, 11, ""},
      {"012", 0, 65535, true, 12, ""},
      {"0x1F", 0, 65535, true, 31, ""},
      {"0X10", 0, 65535, true, 16, ""},
      {"0", 0, 65535, true, 0, ""},
      {"65535", 0, 65535, true, 65535, ""},
      {"65536", 0, 65535, false, 0, "out of range 0..65535"},
      {"266", 0, 255, false, 0, "out of range 0..255"},
      {"-1", 0, 255, false, 0, "out of range"},
      {"0x", 0, 255, false, 0, "not a number"},
      {"0x1G", 0, 255, false, 0, "not a number"},
      {"1e3", 0, 5000, false, 0, "not a number"},
      {" 5", 0, 255, false, 0, "not a number"},
      {"5 ", 0, 255, false, 0, "not a number"},
      {"", 0, 255, false, 0, "not a number"},
      {"+5", 0, 255, false, 0, "not a number"},
      {"99999999999999999999", 0, 255, false, 0, "out of range"},
  };
  for (const auto& c : cases) {
    // No row's range reaches below 0, so -7 can never be a parsed value. If it is still there
    // after a refusal, the output was not touched.
    long out = -7;
    std::string why;
    EXPECT_EQ(tools::parse_number(c.text, c.min, c.max, out, why), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(out, c.value) << c.text;
    else {
      EXPECT_EQ(out, -7) << c.text << ": a refused number left its mark";
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

// COM3 has its device named in the environment and COM2 does not, so the rows cover both the
// override and the built-in name, where COM2 becomes /dev/ttyS1. Both variables are put in a known
// state first, because the caller's environment could hold either.
TEST(OpenFailure, NamesThePortTheDeviceAndWhatToDo) {
  setenv("COM3_DEVICE", "/dev/ttyUSB7", 1);
  unsetenv("COM2_DEVICE");
  struct Case {
    const char* port;
    int error;
    const char* want;
  };
  const Case cases[] = {
      // Not there, so no group to name (the program cases name the device's own).
      {"COM3", EACCES, "COM3 -> /dev/ttyUSB7: Permission denied"},
      {"COM3", ENOENT, "COM3 -> /dev/ttyUSB7: No such file or directory (name the device behind the port with COM3_DEVICE"},
      {"COM2", ENOENT, "COM2 -> /dev/ttyS1: No such file or directory"},
      {"COM3", EBUSY, "COM3 -> /dev/ttyUSB7: Device or resource busy (another program holds the port"},
      {"COM3", EIO, "COM3 -> /dev/ttyUSB7: Input/output error"},
  };
  for (const auto& c : cases) {
    const std::string text = tools::open_failure(c.port, c.error);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // the advice after the wanted words may go on, but nothing may come before them.
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
    // Checked on each row, the EACCES one included: without a device node there is no owning group
    // to read, and a guessed group would mislead.
    EXPECT_EQ(text.find("dialout"), std::string::npos) << text;
  }
  // The environment belongs to the whole process, so the setting would otherwise reach tests that
  // run later.
  unsetenv("COM3_DEVICE");
}

// The address follows from the slot, 11 for slot 0 and 12 for slot 1, and the expected texts below
// rely on that. Fields not set here keep their defaults, which the views show as "slow" and "last
// request none".
tools::TerminalRow row(int slot, uint64_t served) {
  tools::TerminalRow r;
  r.slot = slot;
  r.address = static_cast<uint16_t>(11 + slot);
  r.served = served;
  return r;
}

TEST(LiveView, PipedOutputPrintsOnlyTheRowsThatChanged) {
  // Neither redraw nor colour, as for a pipe. The view remembers what it last printed, so each
  // update below is judged against the one before and their order matters.
  tools::LiveView view(tools::Terminal{false, false});
  const std::string first = view.update({row(0, 0), row(1, 0)}, 0.5, 0, "");
  EXPECT_NE(first.find("terminal 11 (slot 0)"), std::string::npos) << first;
  EXPECT_NE(first.find("terminal 12 (slot 1)"), std::string::npos) << first;
  // Only the time moved on, from 0.5 to 1.0 s, and that alone is no change worth a line.
  EXPECT_EQ(view.update({row(0, 0), row(1, 0)}, 1.0, 0, ""), "");
  EXPECT_EQ(view.update({row(0, 0), row(1, 3)}, 1.5, 0, ""),
            "    1.5 s  terminal 12 (slot 1): slow, served 3, last request none, texts in 0 out 0, nacks 0\n");
  // The rows are as before, so only the error count, up from 0 to 2, and the new closing message
  // are printed.
  EXPECT_EQ(view.update({row(0, 0), row(1, 3)}, 2.0, 2, "done"), "    2.0 s  line errors: 2\ndone\n");
  EXPECT_EQ(view.update({row(0, 0), row(1, 3)}, 2.5, 2, "done"), "");
  // Slot 0 goes from 0 to 1 served so that this update prints something too. The escape check then
  // covers both a first view and a later change.
  const std::string all = first + view.update({row(0, 1), row(1, 3)}, 3.0, 2, "done");
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << "escape sequences in piped output";
}

TEST(LiveView, RedrawGoesBackOverItsOwnLinesOnly) {
  tools::LiveView view(tools::Terminal{true, false});
  const std::string first = view.update({row(0, 0), row(1, 0)}, 0.5, 0, "");
  EXPECT_EQ(first.find('\x1b'), std::string::npos) << "the first view must not clear what stands above it";
  // Header, column titles, two rows and the rotation's legend: five lines
  // up, then clear below.
  const std::string second = view.update({row(0, 1), row(1, 0)}, 1.0, 0, "");
  // ESC[5F moves the cursor up five lines to the first column and ESC[J clears from there down, so
  // output above the view survives.
  EXPECT_EQ(second.rfind("\x1b[5F\x1b[J", 0), 0u);
  // Neither a jump to the top of the screen nor a clear of the whole screen may appear, since both
  // would destroy what the user had above the view.
  EXPECT_EQ(second.find("\x1b[H"), std::string::npos);
  EXPECT_EQ(second.find("\x1b[2J"), std::string::npos);
  // The message adds a sixth line, but the way back is still five: what counts is the height of
  // the view already on screen, not of the one about to be drawn.
  const std::string third = view.update({row(0, 1), row(1, 0)}, 1.5, 0, "every terminal served");
  EXPECT_EQ(third.rfind("\x1b[5F\x1b[J", 0), 0u);
  // Now the view on screen is the six-line one, so the move is six even though the new view has no
  // message and is back to five.
  EXPECT_EQ(view.update({row(0, 1), row(1, 0)}, 2.0, 0, "").rfind("\x1b[6F\x1b[J", 0), 0u);

  // Taller than a screen of 4 rows: the view starts again at the top.
  tools::LiveView small(tools::Terminal{true, false, 4});
  // Five lines do not fit in 4 rows, so the top of the old view has scrolled away and moving up
  // cannot reach it. This first update only puts that view in place; the next one has to start
  // from the screen's top.
  small.update({row(0, 0), row(1, 0)}, 0.5, 0, "");
  EXPECT_EQ(small.update({row(0, 1), row(1, 0)}, 1.0, 0, "").rfind("\x1b[H\x1b[J", 0), 0u);
}

TEST(LiveView, TermDumbAndNoColorAreHonoured) {
  int master = -1, slave = -1;
  // The slave end of a pseudo-terminal counts as a terminal and a pipe does not, so both kinds of
  // output are tested wherever the test itself runs.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    const char* term;
    const char* no_color;
    int fd;
    bool redraw, color;
  };
  // An empty NO_COLOR counts as not set. A dumb or absent TERM turns off redraw as well as colour,
  // and so does a pipe even when TERM names a capable terminal.
  const Case cases[] = {
      {"xterm", nullptr, slave, true, true},    {"xterm", "1", slave, true, false},
      {"xterm", "", slave, true, true},         {"dumb", nullptr, slave, false, false},
      {nullptr, nullptr, slave, false, false},  {"xterm", nullptr, pipe_fds[1], false, false},
  };
  // Both variables are set or removed for every row, because a value left by the row before would
  // decide the result. A null pointer means absent, which differs from the empty string.
  for (const auto& c : cases) {
    if (c.term) setenv("TERM", c.term, 1);
    else unsetenv("TERM");
    if (c.no_color) setenv("NO_COLOR", c.no_color, 1);
    else unsetenv("NO_COLOR");
    const auto t = tools::terminal_of(c.fd);
    EXPECT_EQ(t.redraw, c.redraw) << (c.term ? c.term : "(no TERM)") << " fd " << c.fd;
    EXPECT_EQ(t.color, c.color) << (c.term ? c.term : "(no TERM)") << " NO_COLOR " << (c.no_color ? c.no_color : "unset");
  }
  close(master);
  close(slave);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(LiveView, RequestsInWords) {
  tools::TerminalRow r = row(0, 4);
  // Request 27 appears as the word "time" in the last column. Polls and answers were not given, so
  // they show as dashes and not as zeros.
  r.last_request = 27;
  EXPECT_EQ(tools::render_view({r}, 1, 0, "", false),
            "quorvan     1.0 s  line errors: 0\n"
            " addr slot rotation  polls answers answered last     served in out nack  download\n"
            "   11    0 slow          -       -        - time          4  0   0    0  \n"
            "rotation: fast is polled on every visit, slow on one visit in 21\n");
  // From the driver's status, which does not see requests: those columns go.
  tools::TerminalRow status = row(0, 4);
  // With requests unknown, the columns for the last request and for texts in and out disappear
  // instead of showing misleading zeros. The 200 ms since the answer are shown as "0.2s ago".
  status.requests_known = false;
  status.polls = 120;
  status.answers = 118;
  status.ms_since_answer = 200;
  EXPECT_EQ(tools::render_view({status}, 1, 0, "", false),
            "quorvan     1.0 s  line errors: 0\n"
            " addr slot rotation  polls answers answered served nack  download\n"
            "   11    0 slow        120     118 0.2s ago      4    0  \n"
            "rotation: fast is polled on every visit, slow on one visit in 21\n");
  r.last_request = 34;
  EXPECT_NE(tools::row_line(r, 1).find(", last request report,"), std::string::npos) << tools::row_line(r, 1);
  // A request with no word of its own is shown by its number, so an unfamiliar one is still
  // visible.
  r.last_request = 99;
  EXPECT_NE(tools::row_line(r, 1).find(", last request 99,"), std::string::npos) << tools::row_line(r, 1);
}

TEST(LiveView, ColourOnlyWhenAsked) {
  // A finished download, 8 blocks of 8, and a closing message give the view something to colour.
  // ESC[32m selects green.
  tools::TerminalRow r = row(0, 1);
  r.blocks = 8;
  r.blocks_expected = 8;
  r.download_done = true;
  EXPECT_EQ(tools::render_view({r}, 1, 0, "done", false).find('\x1b'), std::string::npos);
  EXPECT_NE(tools::render_view({r}, 1, 0, "done", true).find("\x1b[32m"), std::string::npos);
}

TEST(TraceReader, SaysWhoSentWhatAndHowItWasTaken) {
  const struct {
    const char* line;
    const char* words;
  } cases[] = {
      {"1000000 TX 10 02 00 15 00 01 01 00 00 10 03 C3 | to 21 from 1 cmd 1 len 0 checksum ok",
       "    0.000000 s  host -> address 21: poll"},
      {"1002199 RX 10 02 00 01 00 15 09 00 00 10 03 BB | to 1 from 21 cmd 9 len 0 checksum ok | accepted",
       "    0.002199 s  address 21 -> host: nothing to say"},
      {"1500000 RX 10 02 00 01 00 15 1B 00 00 10 03 AB | to 1 from 21 cmd 27 len 0 checksum bad | damaged: checksum wrong",
       "    0.500000 s  address 21 -> host: asks for the time (27), 0 data bytes, checksum bad -- damaged: checksum wrong"},
      {"2000000 TX 10 02 00 15 00 01 1B 00 08 | to 21 from 1 cmd 27 len 8 checksum ok",
       "    1.000000 s  host -> address 21: the time (27), 8 data bytes"},
      // Texts: the host's reply to a message request ("%03d", zero, the text,
      // zero; its DLE doubled on the line), a terminal's report (from byte 19).
      {"2100000 TX 10 02 00 15 00 01 1F 00 09 30 30 34 00 6F 10 10 6C 61 00 10 03 AC | to 21 from 1 cmd 31 len 9 checksum ok",
       "    1.100000 s  host -> address 21: a text for the terminal (31), 9 data bytes: \"o\\x10la\""},
      {"2200000 TX 10 02 00 15 00 01 1F 00 05 30 30 30 00 00 10 03 C1 | to 21 from 1 cmd 31 len 5 checksum ok",
       "    1.200000 s  host -> address 21: a text for the terminal (31), 5 data bytes: no text pending"},
      {"2300000 RX 10 02 00 01 00 15 22 00 1D 52 30 78 79 7A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1B 5B 32 4A "
       "20 34 31 00 10 03 77 | to 1 from 21 cmd 34 len 29 checksum ok | accepted",
       "    1.300000 s  address 21 -> host: reports a text (34), 29 data bytes: \"\\x1b[2J 41\""},
  };
  // Shared by all the rows, which makes their order matter: the first line fixes the origin at
  // 1000000 microseconds, so 1002199 reads as 0.002199 s and 1500000 as 0.500000 s.
  uint64_t first = 0;
  for (const auto& c : cases) {
    const auto words = tools::describe_trace_line(c.line, first);
    ASSERT_TRUE(words.has_value()) << c.line;
    // In the doubled-DLE row, 10 10 on the line stands for one data byte. That is how ten bytes
    // between header and trailer make the 9 data bytes announced, and why the text shows a single
    // \x10.
    EXPECT_EQ(*words, c.words);
    // Written on Windows, the same line ends with CR LF; the reader takes it alike.
    const auto crlf = tools::describe_trace_line(std::string(c.line) + "\r", first);
    ASSERT_TRUE(crlf.has_value()) << c.line;
    EXPECT_EQ(*crlf, c.words);
  }
  // In turn: nothing at all, no fields, a direction that does not exist, and a frame without the
  // part after the bar.
  for (const char* bad : {"", "hello", "12 XX 10 02 | to 1", "12 TX 10 02 00"}) {
    uint64_t f = 0;
    EXPECT_FALSE(tools::describe_trace_line(bad, f).has_value()) << bad;
  }
}

// Address 1 is also the host's, so the sender's address cannot tell who spoke. The RX mark
// decides: this frame was received, although it names 1 at both ends.
TEST(TraceReader, AClocksReplyFromAddressOneIsNotTheHosts) {
  uint64_t first = 0;
  const auto words = tools::describe_trace_line(
      "3000000 RX 10 02 00 01 00 01 0A 00 02 12 34 10 03 2C | to 1 from 1 cmd 10 len 2 checksum ok | accepted", first);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, "    0.000000 s  address 1 -> host: the clock's number, 2 data bytes");
}

TEST(TraceReader, NotesAnExchangeThatGotNoAnswer) {
  // Unlike the single-line function, the reader remembers the frame that awaits an answer, so
  // lines must be given in trace order.
  tools::TraceReader reader;
  const char* lines[] = {
      "1000000 TX 10 02 00 17 00 01 01 00 00 10 03 C1 | to 23 from 1 cmd 1 len 0 checksum ok",
      "1023000 TX 10 02 00 15 00 01 01 00 00 10 03 C3 | to 21 from 1 cmd 1 len 0 checksum ok",
      "1025100 RX 10 02 00 01 00 15 09 00 00 10 03 BB | to 1 from 21 cmd 9 len 0 checksum ok | accepted",
      "1025200 TX 10 02 00 15 00 01 08 00 00 10 03 CA | to 21 from 1 cmd 8 len 0 checksum ok",
      "1026000 TX 10 02 00 16 00 01 01 00 00 10 03 C0 | to 22 from 1 cmd 1 len 0 checksum ok",
  };
  std::string all;
  for (const char* l : lines) {
    const auto words = reader.next(l);
    ASSERT_TRUE(words.has_value()) << l;
    all += *words + "\n";
  }
  // No later frame follows the poll of address 22, so only the end of the trace can settle that it
  // went unanswered.
  all += reader.finish() + "\n";
  // The note on address 23 comes with the next host frame, 1023000 - 1000000 microseconds or 23.0
  // ms later. The ACK to address 21 gets no such note when the poll of 22 follows it, because an
  // ACK awaits no answer.
  EXPECT_EQ(all,
            "    0.000000 s  host -> address 23: poll\n"
            "                no answer from address 23: the exchange timed out (next frame 23.0 ms later)\n"
            "    0.023000 s  host -> address 21: poll\n"
            "    0.025100 s  address 21 -> host: nothing to say\n"
            "    0.025200 s  host -> address 21: ACK\n"
            "    0.026000 s  host -> address 22: poll\n"
            "                no answer from address 22 before the trace ends\n");
}

// A `?echo` port's trace: what the adapter heard of each frame, between the
// frame and its answer, which is still awaited.
TEST(TraceReader, ReadsTheEchoOfAnEchoingLine) {
  // An echo must not pass for an answer: the poll of address 22 is echoed and still reported as
  // timed out 20.0 ms later. Its echo differs at byte 6 counting from zero, where FF stands in
  // place of the command 01.
  tools::TraceReader reader;
  const char* lines[] = {
      "1000000 TX 10 02 00 15 00 01 01 00 00 10 03 C3 | to 21 from 1 cmd 1 len 0 checksum ok",
      "1002000 EC 10 02 00 15 00 01 01 00 00 10 03 C3 | echo ok",
      "1004000 RX 10 02 00 01 00 15 09 00 00 10 03 BB | to 1 from 21 cmd 9 len 0 checksum ok | accepted",
      "1010000 TX 10 02 00 16 00 01 01 00 00 10 03 C0 | to 22 from 1 cmd 1 len 0 checksum ok",
      "1012000 EC 10 02 00 16 00 01 FF | echo differs at byte 6",
      "1030000 TX 10 02 00 17 00 01 01 00 00 10 03 C1 | to 23 from 1 cmd 1 len 0 checksum ok",
      "1032000 EC  | echo short by 12",
  };
  std::string all;
  for (const char* l : lines) {
    const auto words = reader.next(l);
    ASSERT_TRUE(words.has_value()) << l;
    all += *words + "\n";
  }
  EXPECT_EQ(all,
            "    0.000000 s  host -> address 21: poll\n"
            "    0.002000 s  echo of the host's frame, 12 bytes: as sent\n"
            "    0.004000 s  address 21 -> host: nothing to say\n"
            "    0.010000 s  host -> address 22: poll\n"
            "    0.012000 s  echo of the host's frame, 7 bytes: differs from what was sent at byte 6 (a collision: "
            "another sender on the line, or a line that does not echo)\n"
            "                no answer from address 22: the exchange timed out (next frame 20.0 ms later)\n"
            "    0.030000 s  host -> address 23: poll\n"
            "    0.032000 s  echo of the host's frame, 0 bytes: 12 bytes of what was sent did not come back (a line "
            "that does not echo: remove ?echo from the device)\n");
  uint64_t first = 0;
  // A verdict that is not one of the known ones, or a byte that is not hexadecimal, makes the line
  // unreadable as a whole.
  EXPECT_FALSE(tools::describe_trace_line("1000 EC 10 02 | echo maybe", first).has_value());
  EXPECT_FALSE(tools::describe_trace_line("1000 EC 10 0Z | echo ok", first).has_value());
}

// A trace as the library appends to it: a collision now and then is no
// line that does not echo; five failed echoes in a row are, said once.
TEST(EchoWatch, NamesALineThatDoesNotEchoOnceAfterFiveInARow) {
  const std::string path = ::testing::TempDir() + "echo-watch.trace";
  // A trace left by an earlier run would add its own failures to the count.
  std::remove(path.c_str());
  tools::EchoWatch watch(path);
  // Opening and closing the file on each call flushes the text, so the watch sees it at its next
  // poll.
  auto add = [&](const std::string& lines) {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(lines.c_str(), f);
    std::fclose(f);
  };
  const std::string poll = "1000 TX 10 02 00 15 00 01 01 00 00 10 03 C3 | to 21 from 1 cmd 1 len 0 checksum ok\n";
  const std::string missing = "1500 EC  | echo short by 12\n";
  EXPECT_FALSE(watch.poll().has_value()) << "no trace yet";
  // An echo that differs counts as a failure just like a missing one: three missing and one
  // different make four, one below the limit.
  add(poll + missing + poll + "1600 EC 10 02 00 01 | echo differs at byte 3\n" + poll + missing + poll + missing);
  EXPECT_FALSE(watch.poll().has_value()) << "four in a row";
  // The cut falls inside the time stamp: "17" now and "00 EC" next make 1700. The watch must hold
  // the fragment back until its line is complete, or the fifth failure would be lost.
  add(poll + "17");  // a line still being written
  EXPECT_FALSE(watch.poll().has_value());
  add("00 EC 10 02 | echo short by 10\n");
  // The message describes the failure that reached the limit: 2 bytes came back and 10 were
  // missing, of the 12 sent.
  EXPECT_EQ(watch.poll().value_or("none"),
            "the line did not give back what was sent (only 2 of the 12 bytes came back) on 5 exchanges in a row: "
            "it does not echo, so remove ?echo from the device");
  add(poll + missing);
  EXPECT_FALSE(watch.poll().has_value()) << "said once";
  add(poll + "1800 EC 10 02 00 15 00 01 01 00 00 10 03 C3 | echo ok\n" + poll + missing + poll + missing);
  EXPECT_FALSE(watch.poll().has_value()) << "a whole echo starts the count again";
  // The latest failure stays available after the warning has been given. It is now the last line
  // added, with none of the 12 bytes returned, and no longer the one that was warned about.
  EXPECT_EQ(watch.last_failure().rfind("the line did not give back what was sent (nothing came back)", 0), 0u)
      << watch.last_failure();
  std::remove(path.c_str());
}

TEST(CliText, ControlsFromTheLineAreShownEscaped) {
  const struct {
    // A std::string and not a pointer, because one row holds a zero byte in the middle and needs
    // its length of 3 stated.
    std::string in;
    const char* out;
  } cases[] = {
      {"report 7", "report 7"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\r\n\t\x7f", "\\x0d\\x0a\\x09\\x7f"},
      {"\x9b" "2J \x85", "\\x9b2J \\x85"},
      {"caf\xe9 \xa0", "caf\xe9 \xa0"},
      {"C:\\x1b", "C:\\\\x1b"},
  };
  // The backslash itself is doubled, so a typed \x1b cannot be mistaken for an escaped ESC byte.
  // Bytes 9b and 85 are controls in the upper half and are escaped too, while e9 and a0 lie above
  // that range and pass unchanged.
  for (const auto& c : cases) EXPECT_EQ(tools::escape_controls(c.in), c.out) << c.out;
}

}  // namespace
