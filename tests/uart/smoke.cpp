/*
 * Opens the guest's serial port, drops DTR, raises CTS from the wire and sends five bytes,
 * printing what each side saw; only the open and the output lines are checked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include "testing/uart/wire.h"
TEST(Smoke, OpenDtr) {
  gurivo::uart::Wire wire;
  // O_NONBLOCK keeps the open from waiting for carrier detect.
  int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  printf("after open dtr=%d rts=%d\n", wire.Dtr(), wire.Rts());
  int b = TIOCM_DTR;
  ioctl(fd, TIOCMBIC, &b);
  EXPECT_TRUE(wire.WaitLevels(false, true));
  wire.SetInputs({.cts = true});
  usleep(300000);
  int m = 0;
  ioctl(fd, TIOCMGET, &m);
  printf("tiocmget %x\n", m);
  write(fd, "hello", 5);
  usleep(300000);
  printf("sent [%s]\n", wire.Sent().c_str());
  for (auto& s : wire.Settings())
    printf("setting %u %d %c %d\n", s.speed, s.bits, s.parity, s.stop);
  for (auto& l : wire.Lines())
    printf("line %lld %s %x %d %d\n", (long long)l.ns, l.op.c_str(), l.bits, l.dtr, l.rts);
  close(fd);
}
