// Whether the X server still answers, while the program drives something the user watches: the
// rule as pure decisions, for the connection (connection.cpp) to apply from its timer's signal.
//
// While answers are expected, the connection asks the server a question (one round trip) once it
// has heard nothing for kQuietBeforeAsking, and times the answer:
//
// | state   | the deadline passes and ...                        | then                         |
// |---------|----------------------------------------------------|------------------------------|
// | Asking  | bytes of ours left the socket's send queue since   | Asking: looked at again      |
// |         | the last look (a slow link still carrying them)    | after kRecheck               |
// | Asking  | nothing of ours moved                              | Silent: the device stopped   |
// |         |                                                    | at once (both lines dropped) |
// | Silent  | still no answer, kLongSilence after it was last    | Gone: the socket is shut     |
// |         | heard                                              | down, the program ends       |
//
// An answer (or any event) in Asking or Silent goes back to Idle: in Silent, the frames resume.
#pragma once

#include <chrono>
#include <cstdint>

namespace vcl::screen::x11 {

using std::chrono::milliseconds;

enum class Liveness : std::uint8_t { kIdle, kAsking, kSilent, kGone };

inline constexpr milliseconds kQuietBeforeAsking{700};
// Heard nothing for this long with a question open: silent.
inline constexpr milliseconds kSilentAfter{2000};
// The least time a question gets, however long the server was quiet before it was asked (after
// the process was stopped, say).
inline constexpr milliseconds kAnswerAtLeast{1000};
// How often a send queue still draining is looked at again.
inline constexpr milliseconds kRecheck{250};
// Silent this long, counted from the last time the server was heard: the connection is given up.
// Long enough for the largest thing the program sends, one whole picture (576,964 bytes), to
// cross a 256 kbit/s link that buffers it out of sight (18.6 s measured), and no longer than a
// user waits for a frozen panel with the device already stopped.
inline constexpr milliseconds kLongSilence{30000};

// How long the answer to a question asked after `quiet` without a word from the server may take:
// what is left of kSilentAfter, but at least kAnswerAtLeast.
constexpr milliseconds AnswerTime(milliseconds quiet) {
  return kSilentAfter - quiet > kAnswerAtLeast ? kSilentAfter - quiet : kAnswerAtLeast;
}

struct DeadlineStep {
  enum class Action : std::uint8_t { kNothing, kRecheck, kStopDevice, kBreak };
  Liveness next;
  Action action;
};

// The timer's deadline passed in `state`; `queued` bytes of ours wait in the socket's send queue
// now, `queued_before` at the last look (both 0 where the queue cannot be read).
constexpr DeadlineStep OnDeadline(Liveness state, int queued, int queued_before) {
  using A = DeadlineStep::Action;
  switch (state) {
    case Liveness::kAsking:
      if (queued > 0 && queued < queued_before) return {Liveness::kAsking, A::kRecheck};
      return {Liveness::kSilent, A::kStopDevice};
    case Liveness::kSilent:
      return {Liveness::kGone, A::kBreak};
    case Liveness::kIdle:
    case Liveness::kGone:
      break;
  }
  return {state, A::kNothing};
}

}  // namespace vcl::screen::x11
