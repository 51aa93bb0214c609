// The board's I2C calls on something that is not an I2C bus: they fail the
// way the agent expects, not silently.
#include "platform/i2c.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/test_support.h"

namespace {

TEST(LinuxI2c, AFileThatIsNoBusRefusesTheAddress) {
  rctest::temp_root root;
  rctest::write_file(root / "/not-a-bus", "");
  EXPECT_EQ(i2c_linux_open(root / "/missing"), -1);
  const int fd = i2c_linux_open(root / "/not-a-bus");
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(i2c_linux_select(fd, 0x48), -1);
  // The kernel says ENOTTY; user-mode emulation (the arm64 build's tests)
  // passes no I2C request on and says ENOSYS. Refused either way.
  EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << errno;
  i2c_linux_close(fd);
}

}  // namespace
