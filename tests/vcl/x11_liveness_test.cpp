// The liveness rule's decisions: when a silent display stops the device, when a slow link that is
// still taking our bytes does not, and when the connection is given up.
#include "platform/vcl/x11/liveness.h"

#include <gtest/gtest.h>

namespace vcl::screen::x11 {
namespace {

using A = DeadlineStep::Action;

TEST(Liveness, EachDeadlineStepsByTheRule) {
  struct Case {
    const char* what;
    Liveness state;
    int queued, queued_before;
    Liveness next;
    A action;
  } const cases[] = {
      {"nothing of ours waiting: silent", Liveness::kAsking, 0, 0, Liveness::kSilent,
       A::kStopDevice},
      {"our bytes stuck where they were", Liveness::kAsking, 4096, 4096, Liveness::kSilent,
       A::kStopDevice},
      {"our bytes still draining: not silence", Liveness::kAsking, 1000, 200000, Liveness::kAsking,
       A::kRecheck},
      {"the queue drained to nothing, still no answer", Liveness::kAsking, 0, 200000,
       Liveness::kSilent, A::kStopDevice},
      {"the queue grew: nothing left it", Liveness::kAsking, 5000, 4000, Liveness::kSilent,
       A::kStopDevice},
      {"silent until the long bound", Liveness::kSilent, 0, 0, Liveness::kGone, A::kBreak},
      {"a late signal after the answer", Liveness::kIdle, 0, 0, Liveness::kIdle, A::kNothing},
      {"already given up", Liveness::kGone, 0, 0, Liveness::kGone, A::kNothing},
  };
  for (const Case& c : cases) {
    const DeadlineStep step = OnDeadline(c.state, c.queued, c.queued_before);
    EXPECT_EQ(step.next, c.next) << c.what;
    EXPECT_EQ(step.action, c.action) << c.what;
  }
}

TEST(Liveness, TheDeviceStopsTwoSecondsAfterTheServerWasLastHeardButAQuestionGetsASecond) {
  // Asked after the usual quiet: the answer is due 2 s after the server was last heard.
  EXPECT_EQ(kQuietBeforeAsking + AnswerTime(kQuietBeforeAsking), kSilentAfter);
  EXPECT_EQ(milliseconds(800) + AnswerTime(milliseconds(800)), kSilentAfter);
  // After a long quiet (the process was stopped), a question still gets its second.
  EXPECT_EQ(AnswerTime(milliseconds(30000)), kAnswerAtLeast);
  EXPECT_EQ(AnswerTime(milliseconds(1500)), kAnswerAtLeast);
  static_assert(kLongSilence <= milliseconds(30000));
}

}  // namespace
}  // namespace vcl::screen::x11
