// Dropping DTR and RTS on every open port at once, from any context: a signal handler, a thread
// that holds no lock of the layer, or one interrupted while it holds one.
//
// A program that must stop what its ports drive without waiting (its display fell silent, it is
// being stopped by job control) calls DropAllLines. The ports stay open and keep their handles;
// the levels are simply low until the next EscapeCommFunction raises one again. Nothing is told on
// stderr and no last error is set: the call has no result.
//
// Each transport gives the layer, for every port it opens, one async-signal-safe way to drop that
// port's lines: a function of one descriptor that the port owns while it is registered. The tty
// transport's is TIOCMBIC (DTR | RTS) on the port's own descriptor. A transport whose lines are
// dropped by a thread of its own (a network port, say) registers an eventfd and a function that
// writes to it; its thread then drops the lines as soon as it can.
#pragma once

namespace win32 {

// Async-signal-safe; takes no lock, allocates nothing and leaves errno as it was. Calls every
// registered port's drop once, in no particular order, and returns when all have returned. A port
// being opened or closed meanwhile may or may not be reached.
void DropAllLines();

}  // namespace win32

namespace win32::detail {

// Drops both lines of the port behind `fd`. It must be async-signal-safe, take no lock, never
// block for long, and leave errno as it found it (DropAllLines saves it around all of them).
using LineDrop = void (*)(int fd);

// One port's entry in the table DropAllLines goes through, for as long as the slot lives. Made
// when the port is open (its descriptor valid), gone before the descriptor is closed: the
// destructor returns only once no DropAllLines on another thread can still use the entry.
class LineDropSlot {
 public:
  LineDropSlot() = default;
  LineDropSlot(LineDrop drop, int fd);
  ~LineDropSlot() { Release(); }
  LineDropSlot(LineDropSlot&& other) noexcept : index_(other.index_) { other.index_ = -1; }
  LineDropSlot& operator=(LineDropSlot&& other) noexcept;
  LineDropSlot(const LineDropSlot&) = delete;
  LineDropSlot& operator=(const LineDropSlot&) = delete;

  // False when the table was full (kSlots ports open at once): then DropAllLines cannot reach the
  // port, and its transport refuses to open it.
  bool registered() const { return index_ >= 0; }
  // Removes the entry now (what the destructor does); nothing when there is none.
  void Release();

  static constexpr int kSlots = 256;

 private:
  int index_ = -1;
};

// The tty transport's drop: ioctl(fd, TIOCMBIC, DTR | RTS).
void DropTtyLines(int fd);

}  // namespace win32::detail
