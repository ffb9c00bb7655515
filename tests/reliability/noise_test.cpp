// SPDX-License-Identifier: MIT
// Noise on the line: answers with a flipped bit, random bytes between frames,
// a terminal whose answer never ends and a burst of continuous babble. The
// engine must refuse every damaged answer, lose no sound one, hand no text to
// the wrong slot, and keep serving the other terminals.
#include "tests/reliability/child_checks.h"
#include "tests/reliability/noisy_network.h"
#include "quorvan.h"

namespace {

using namespace rel;
using testsupport::Sandbox;

// Pairs the slot passed to ReadFromTerm with the address used on the wire. Each text carries its
// address, so a text that lands in another terminal's slot shows up.
struct Reporter {
  int slot;
  uint16_t address;
};

// Slot 1 is left empty so that slot and poll position differ.
const Reporter kReporters[] = {{0, 11}, {2, 12}, {3, 13}};
constexpr int kEndlessSlot = 5;
constexpr uint16_t kEndless = 14;

TEST(Noise, DamagedAnswersRefusedSoundOnesDeliveredToTheirSlot) {
  Sandbox sandbox;
  WriteConfig({{0, 11}, {2, 12}, {3, 13}, {kEndlessSlot, kEndless}});
  ExpectChildPassed(testsupport::run_in_child(
      [] {
        return Checked([] {
          auto line = sim::PtyPair::create();
          ASSERT_TRUE(line);
          Sandbox::map_port(1, line->slave_path());
          // Declared after the pty and so destroyed before it: the destructor stops the writing to
          // the master end even when an ASSERT leaves the lambda early.
          NoisyNetwork network(line->master_fd(), {11, 12, 13}, kEndless,
                               NoiseOptions{.flip_rate = 0.15, .junk_rate = 0.10, .seed = 7});
          network.start();
          ASSERT_EQ(StartCom(), 0);

          // Indexed by slot, not address. Empty until the first text, since 0 is a valid sequence
          // number.
          std::optional<uint32_t> last_seen[32];
          bool babbled = false;
          uint64_t samples = 0;
          const auto from = Clock::now();
          while (Clock::now() - from < std::chrono::seconds(8)) {
            // One burst from about 2 s to 3.5 s, which leaves some 4.5 s of the 8 to show that
            // service recovers.
            if (!babbled && Clock::now() - from > std::chrono::seconds(2)) {
              network.babble_for(1500);
              babbled = true;
            }
            PumpMessages(5);
            for (const Reporter& r : kReporters) {
              char text[251] = {};
              const int32_t n = ReadFromTerm(static_cast<uint16_t>(r.slot), text);
              if (n == 0) continue;
              // Counts every non-empty read, repeats included; the check on it after the loop
              // proves that the text checks really ran.
              ++samples;
              ASSERT_EQ(n, static_cast<int32_t>(std::strlen(text)));
              const auto seq = NoisyNetwork::SeqOf(text, r.address);
              ASSERT_TRUE(seq) << "slot " << r.slot << " holds \"" << text << "\"";
              // The network records an answer before writing it, so a text read here can't be
              // ahead of its entry.
              EXPECT_TRUE(network.sent_sound(r.address, *seq)) << "a damaged text was taken in: " << text;
              if (last_seen[r.slot]) {
                // Equal is allowed: reading doesn't empty the slot, so the same report is seen
                // again until a newer one replaces it.
                EXPECT_GE(*seq, *last_seen[r.slot]) << "slot " << r.slot << " went back";
              }
              last_seen[r.slot] = seq;
            }
            char text[251] = {};
            EXPECT_EQ(ReadFromTerm(kEndlessSlot, text), 0) << "an endless answer was taken in";
          }
          EXPECT_EQ(EndCom(), 0);
          // The books are read only after this, when no more frames can change them.
          network.stop();
          EXPECT_GT(samples, 100u);

          EXPECT_EQ(network.bad_host_frames(), 0u) << "frames of the host that were not sound";
          for (const Reporter& r : kReporters) {
            const TerminalBooks b = network.books(r.address);
            SCOPED_TRACE("terminal " + std::to_string(r.address));
            std::printf("terminal %u: polls %lu, sound %lu, damaged %lu, acks %lu, nacks %lu, replies %lu\n",
                        r.address, (unsigned long)b.polls, (unsigned long)b.sound_sent,
                        (unsigned long)b.damaged_sent, (unsigned long)b.acks, (unsigned long)b.nacks,
                        (unsigned long)b.replies);
            // At 1000 answers a terminal falls silent, which would make the other counts
            // misleading.
            EXPECT_LT(b.answers, 1000u) << "the run outgrew the three-digit echo";
            EXPECT_GT(b.damaged_sent, 5u) << "the noise did not reach this terminal";
            EXPECT_EQ(b.damaged_accepted, 0u) << "damaged answers accepted";
            EXPECT_EQ(b.wrong_replies, 0u) << "replies to answers this terminal never sent sound";
            EXPECT_EQ(b.lost_replies, 0u) << "accepted answers without their reply";
            EXPECT_EQ(b.stray_frames, 0u);
            EXPECT_EQ(b.clean_unserved, 0u) << "sound answers on a clean line left unserved";
            // A lost reply is booked only at the next poll, so an ACK left without its reply at
            // the very end shows up only here.
            EXPECT_EQ(b.acks, b.replies) << "every ACK is followed by its reply";
            EXPECT_GE(b.replies, 20u) << "the terminal was not kept served";
            ASSERT_TRUE(b.last_replied);
            char text[251] = {};
            ReadFromTerm(static_cast<uint16_t>(r.slot), text);
            // With address 12 and last reply 41 the slot must hold "12#41|12#41".
            EXPECT_EQ(text, NoisyNetwork::TextOf(r.address, *b.last_replied))
                << "the slot holds the last report the host answered";
          }
          const TerminalBooks endless = network.books(kEndless);
          std::printf("endless terminal: polls %lu, nacks %lu\n", (unsigned long)endless.polls,
                      (unsigned long)endless.nacks);
          EXPECT_GT(endless.nacks, 0u) << "the endless answer is cut off and refused";
          // Any ACK here would mean the host took a frame that announces 300 bytes and never
          // closes.
          EXPECT_EQ(endless.acks, 0u);
          EXPECT_EQ(endless.stray_frames, 0u);
        });
      },
      60));
}

}  // namespace
