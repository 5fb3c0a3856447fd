// The rig gives QEMU nothing but a pseudo-terminal slave as the emulated UART's wire.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// The exit status passes through, and a run ended by a signal gives -1, which matches neither
// expected code. The path sits in single quotes, so it must not contain one.
int CheckChardev(const std::string& path) {
  const std::string command =
      std::string(GURIVO_RIG) + " --check-chardev '" + path + "' 2>/dev/null";
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Rig, RefusesEverythingButAPtySlave) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("gurivo-rig-test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "file", to_null = dir / "null";
  fclose(fopen(file.c_str(), "w"));
  std::filesystem::create_symlink("/dev/null", to_null);

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const auto to_pty = dir / "pty";
  std::filesystem::create_symlink(slave, to_pty);

  // The link to the real slave must be refused as well, so pointing at a terminal is not enough.
  // Demanding exactly 2 keeps a rig that could not be started (127 from the shell) from counting
  // as a refusal.
  for (const std::string& path :
       {std::string("/dev/null"), std::string("/dev/zero"), file.string(), to_null.string(),
        to_pty.string(), dir.string(), (dir / "missing").string(), std::string("/dev/ptmx")}) {
    EXPECT_EQ(CheckChardev(path), 2) << path;
  }
  EXPECT_EQ(CheckChardev(slave), 0) << slave;
  // The slave's node lasts only while the master is open, so this close follows the last check.
  close(master);
  std::filesystem::remove_all(dir);
}

}  // namespace
