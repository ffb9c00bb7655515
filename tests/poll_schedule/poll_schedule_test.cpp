// SPDX-License-Identifier: MIT
// The poll schedule's state table, walked step by step from a reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/frame.h"
#include "quorvan/poll_schedule.h"

namespace {

using quorvan::PollSchedule;
using wire::ReceiveOutcome;

// A slow position counts down from 20 to 0 over 20 skipped visits, and the visit that finds 0
// polls and restarts the count. That gives one poll in 21 visits.
constexpr int32_t kLowPollSkip = 20;
// The hold of a fast position is this factor times the skip, 10 * 20 = 200, which is the countdown
// the tables below expect after a completed answer.
constexpr int32_t kHighHoldFactor = 10;

enum class Op { Visit, Completed, WithoutChecksum, Demote };

struct Step {
  Op op;
  int times;
  int polls;  // visits among these that polled (Visit only)
  // Both values are compared after all repetitions of the step, not after each one, so a step with
  // a large count checks only where the run ends.
  int32_t high, countdown;  // state after the step
};

struct Walk {
  const char* name;
  std::vector<Step> steps;
};

// Adds to polls without clearing it, so the caller has to pass a fresh zero for each step.
// Operations other than Visit leave it alone, which is why their rows expect 0.
void Apply(PollSchedule& s, int position, const Step& step, int& polls) {
  for (int i = 0; i < step.times; ++i) {
    switch (step.op) {
      case Op::Visit:
        polls += s.visit(position, kLowPollSkip) ? 1 : 0;
        break;
      case Op::Completed:
        s.answer_completed(position, kLowPollSkip, kHighHoldFactor);
        break;
      case Op::WithoutChecksum:
        s.answer_without_checksum(position, kLowPollSkip);
        break;
      case Op::Demote:
        // A position inside the table gives true whether it was fast or slow. False is the answer
        // for a position outside it.
        EXPECT_TRUE(s.demote(position, kLowPollSkip));
        break;
    }
  }
}

TEST(PollSchedule, FollowsTheStateTable) {
  // The steps of a walk share one schedule, so each row starts from the state the row before it
  // left. In the 201 walk, 200 answers without checksum take a fast position from 200 to 0 and it
  // is still fast; the next one finds 0 and makes it slow with a countdown of 20.
  const std::vector<Walk> walks = {
      {"after a reset the 21st visit polls, then every 21st",
       {{Op::Visit, 20, 0, 0, 0}, {Op::Visit, 1, 1, 0, 20}, {Op::Visit, 20, 0, 0, 0},
        {Op::Visit, 1, 1, 0, 20}}},
      {"a completed answer moves a slow position to fast, polled at every visit",
       {{Op::Visit, 5, 0, 0, 15}, {Op::Completed, 1, 0, 1, 200}, {Op::Visit, 50, 50, 1, 200}}},
      {"201 answers without checksum in a row move a fast position back",
       {{Op::Completed, 1, 0, 1, 200}, {Op::WithoutChecksum, 200, 0, 1, 0},
        {Op::WithoutChecksum, 1, 0, 0, 20}, {Op::Visit, 20, 0, 0, 0}, {Op::Visit, 1, 1, 0, 20}}},
      {"a completed answer between restores the full 200",
       {{Op::Completed, 1, 0, 1, 200}, {Op::WithoutChecksum, 150, 0, 1, 50},
        {Op::Completed, 1, 0, 1, 200}, {Op::WithoutChecksum, 200, 0, 1, 0},
        {Op::WithoutChecksum, 1, 0, 0, 20}}},
      {"an answer without checksum leaves a slow position alone",
       {{Op::Visit, 3, 0, 0, 17}, {Op::WithoutChecksum, 5, 0, 0, 17}}},
      {"demotion of a fast position, then 20 skipped visits",
       {{Op::Completed, 1, 0, 1, 200}, {Op::Demote, 1, 0, 0, 20}, {Op::Visit, 20, 0, 0, 0},
        {Op::Visit, 1, 1, 0, 20}}},
      {"demotion of a slow position restarts its countdown",
       {{Op::Visit, 12, 0, 0, 8}, {Op::Demote, 1, 0, 0, 20}}},
      {"a completed answer in fast rotation keeps it fast",
       {{Op::Completed, 1, 0, 1, 200}, {Op::WithoutChecksum, 7, 0, 1, 193},
        {Op::Visit, 3, 3, 1, 193}, {Op::Completed, 1, 0, 1, 200}}},
  };
  for (const Walk& w : walks) {
    // The first and last positions of the table and one between them, so that an error at either
    // end of the index range shows.
    for (int position : {0, 17, 31}) {
      // A new schedule for each pair of walk and position keeps one walk's end state out of the
      // next.
      PollSchedule s;
      s.reset(kLowPollSkip);
      for (size_t i = 0; i < w.steps.size(); ++i) {
        const Step& step = w.steps[i];
        int polls = 0;
        Apply(s, position, step, polls);
        const std::string at =
            std::string(w.name) + ", position " + std::to_string(position) + ", step " + std::to_string(i);
        EXPECT_EQ(polls, step.polls) << at;
        EXPECT_EQ(s.priority_high(position), step.high) << at;
        EXPECT_EQ(s.countdown(position), step.countdown) << at;
      }
    }
  }
}

TEST(PollSchedule, ResetPutsEveryPositionInSlowRotation) {
  PollSchedule s;
  s.reset(kLowPollSkip);
  // Moves every position to fast with 200 left, so the second reset has a state to undo. Without
  // this the test would pass even if reset did nothing the second time.
  for (int p = 0; p < quorvan::kPositions; ++p) s.answer_completed(p, kLowPollSkip, kHighHoldFactor);
  s.reset(kLowPollSkip);
  for (int p = 0; p < quorvan::kPositions; ++p) {
    EXPECT_EQ(s.priority_high(p), 0) << p;
    EXPECT_EQ(s.countdown(p), kLowPollSkip) << p;
  }
}

TEST(PollSchedule, PositionsAreIndependent) {
  PollSchedule s;
  s.reset(kLowPollSkip);
  s.answer_completed(4, kLowPollSkip, kHighHoldFactor);
  // Seven skipped visits take position 5 from 20 to 13. Position 3 stays untouched as the control,
  // and 4 sits between them in the fast state.
  for (int i = 0; i < 7; ++i) s.visit(5, kLowPollSkip);
  EXPECT_EQ(s.priority_high(3), 0);
  EXPECT_EQ(s.countdown(3), 20);
  EXPECT_EQ(s.priority_high(4), 1);
  EXPECT_EQ(s.countdown(4), 200);
  EXPECT_EQ(s.priority_high(5), 0);
  EXPECT_EQ(s.countdown(5), 13);
}

TEST(PollSchedule, RefusesPositionsOutsideTheTable) {
  PollSchedule s;
  s.reset(kLowPollSkip);
  // The two end positions are made fast first. A refused index that was wrapped or clamped into
  // the table, such as 32 to 0 or -1 to 31, could then disturb a state that differs from the reset
  // one.
  s.answer_completed(0, kLowPollSkip, kHighHoldFactor);
  s.answer_completed(31, kLowPollSkip, kHighHoldFactor);
  for (int position : {32, -1, 64, 1000}) {
    EXPECT_FALSE(s.demote(position, kLowPollSkip)) << position;
    EXPECT_FALSE(s.visit(position, kLowPollSkip)) << position;
    // These three calls return nothing to check, so their refusal is proved by the scan of the
    // whole table below.
    s.answer_completed(position, kLowPollSkip, kHighHoldFactor);
    s.answer_without_checksum(position, kLowPollSkip);
    s.record_outcome(position, ReceiveOutcome::Accepted, kLowPollSkip, kHighHoldFactor);
  }
  for (int p = 0; p < quorvan::kPositions; ++p) {
    const bool fast = p == 0 || p == 31;
    EXPECT_EQ(s.priority_high(p), fast ? 1 : 0) << p;
    EXPECT_EQ(s.countdown(p), fast ? 200 : 20) << p;
  }
}

TEST(PollSchedule, AppliesTheRuleThatEachReceptionOutcomeCallsFor) {
  struct Case {
    ReceiveOutcome outcome;
    // Each outcome is applied once to a slow and once to a fast position, because the same outcome
    // can act differently on them: NoChecksum leaves the slow one at 17 but takes the fast one
    // from 190 to 189.
    int32_t high_from_slow, countdown_from_slow;
    int32_t high_from_fast, countdown_from_fast;
  };
  // The slow position has had 3 skipped visits (17 left); the fast one has
  // tolerated 10 answers without checksum (190 left).
  const std::vector<Case> cases = {
      {ReceiveOutcome::NoHeader, 0, 17, 1, 190},
      {ReceiveOutcome::ShortHeader, 0, 17, 1, 190},
      {ReceiveOutcome::NoEnd, 0, 17, 1, 190},
      {ReceiveOutcome::NoChecksum, 0, 17, 1, 189},
      {ReceiveOutcome::BadFrame, 1, 200, 1, 200},
      {ReceiveOutcome::Accepted, 1, 200, 1, 200},
  };
  for (const Case& c : cases) {
    PollSchedule s;
    s.reset(kLowPollSkip);
    for (int i = 0; i < 3; ++i) s.visit(0, kLowPollSkip);
    s.answer_completed(1, kLowPollSkip, kHighHoldFactor);
    for (int i = 0; i < 10; ++i) s.answer_without_checksum(1, kLowPollSkip);

    // BadFrame is expected to act like Accepted and give 1 and 200, while the outcomes without a
    // complete frame change neither position.
    s.record_outcome(0, c.outcome, kLowPollSkip, kHighHoldFactor);
    s.record_outcome(1, c.outcome, kLowPollSkip, kHighHoldFactor);
    // A scoped enum has no stream output of its own, so the failure text needs the number.
    const int outcome = static_cast<int>(c.outcome);
    EXPECT_EQ(s.priority_high(0), c.high_from_slow) << "outcome " << outcome;
    EXPECT_EQ(s.countdown(0), c.countdown_from_slow) << "outcome " << outcome;
    EXPECT_EQ(s.priority_high(1), c.high_from_fast) << "outcome " << outcome;
    EXPECT_EQ(s.countdown(1), c.countdown_from_fast) << "outcome " << outcome;
  }
}

}  // namespace
