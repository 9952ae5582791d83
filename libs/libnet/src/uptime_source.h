#pragma once
#include <sys/sysinfo.h>
#include <ctime>

namespace Net::detail {
// Seconds of system uptime.
inline time_t uptime_seconds() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    return info.uptime;
}
}  // namespace Net::detail
