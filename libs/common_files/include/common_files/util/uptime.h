#pragma once
// The system's clock for time-outs and ages: whole seconds since boot.

#include <ctime>

namespace CommonFiles {
namespace Util {

// Seconds since the machine booted; raises SystemException if the kernel
// cannot tell.
time_t GetUpTime();

}  // namespace Util
}  // namespace CommonFiles
