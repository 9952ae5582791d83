/*
 * Compares the uptime call with the kernel's own figure, allowing two seconds either way.
 */
#include "common_files/util/uptime.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(UpTimeTest, AgreesWithKernelUptime) {
  // A failed open leaves -1 here, which skips the test.
  double proc = -1;
  std::ifstream("/proc/uptime") >> proc;
  time_t up = CommonFiles::Util::GetUpTime();
  if (proc < 0) GTEST_SKIP() << "/proc/uptime unreadable";
  EXPECT_GE(up, static_cast<time_t>(proc) - 2);
  EXPECT_LE(up, static_cast<time_t>(proc) + 2);
  EXPECT_LE(up, CommonFiles::Util::GetUpTime());
}

}  // namespace
