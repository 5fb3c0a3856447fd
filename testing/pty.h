// A pseudo-terminal whose slave stands in for a serial port: the test or benchmark keeps the
// master, the code under test opens the slave by its path. The master reads the settings the slave
// was given and can be closed to unplug the "adapter". Uses the kernel's termios2 (the exact bit
// rate), so it can be included beside <termios.h> but its source cannot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gurivo::test {

// A pty's line settings (TCGETS2/TCSETS2, which on the master act on the slave's settings).
struct LineSettings {
  unsigned input_speed = 0, output_speed = 0;  // bit/s
  int data_bits = 0;
  bool parity = false;
  bool two_stop_bits = false;
  bool rts_cts = false;   // CRTSCTS
  bool xon_xoff = false;  // IXON or IXOFF (written as both)
  bool operator==(const LineSettings&) const = default;
};

class Pty {
 public:
  // Whether the pty holds its own slave descriptor, so that the master sees no hangup while the
  // code under test closes and reopens the slave.
  enum class Slave : std::uint8_t { Unopened, HeldOpen };
  // Every descriptor close-on-exec. Throws std::system_error.
  explicit Pty(Slave slave = Slave::Unopened);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }

  // Bytes the slave receives. Throws std::runtime_error unless all were written.
  void Write(std::string_view bytes) const;
  // Throw std::system_error when the ioctl fails.
  LineSettings ReadSettings() const;
  void WriteSettings(const LineSettings& settings) const;
  // Whether another process could take the port now: an exclusive flock on the slave succeeds.
  bool SlaveIsFree() const;
  // Closes the master (and a held slave): the slave hangs up and its /dev/pts node disappears.
  void CloseMaster();

 private:
  int master_ = -1;
  int held_slave_ = -1;
  std::string slave_path_;
};

}  // namespace gurivo::test
