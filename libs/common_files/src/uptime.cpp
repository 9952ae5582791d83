/*
 * Gives the seconds since boot from Linux sysinfo, or throws a SystemException that carries the
 * errno.
 */
#include "common_files/util/uptime.h"

#include <errno.h>
#include <sys/sysinfo.h>

#include "common_files/exception.h"

namespace CommonFiles {
namespace Util {

time_t GetUpTime() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) {
    // Saved before the backtrace is captured, as later calls may overwrite errno.
    int err = errno;
    auto bt = capture_backtrace();
    throw SystemException("GetUpTime()", err, "time_t CommonFiles::Util::GetUpTime()", "common_files/util/uptime", 20,
                          bt);
  }
  return static_cast<time_t>(info.uptime);
}

}  // namespace Util
}  // namespace CommonFiles
