// A pseudo-terminal whose slave stands in for the serial port: the test keeps the master, reads the
// settings the program gave the slave, and can close the master to unplug the "adapter".
#pragma once

#include <string>

namespace gurivo::e2e {

// The slave's line settings as the master sees them (TCGETS2).
struct LineSettings {
  unsigned input_speed = 0, output_speed = 0;  // bit/s
  int data_bits = 0;
  bool parity = false;
  bool two_stop_bits = false;
  bool rts_cts = false;   // CRTSCTS
  bool xon_xoff = false;  // IXON or IXOFF
};

class Pty {
 public:
  Pty();  // throws std::system_error
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }

  LineSettings ReadSettings() const;
  // Whether another process could take the port now: an exclusive flock on the slave succeeds.
  bool SlaveIsFree() const;
  // Closes the master: the slave hangs up and its /dev/pts node disappears.
  void CloseMaster();

 private:
  int master_ = -1;
  std::string slave_path_;
};

}  // namespace gurivo::e2e
