// The kernel's result codes under the short names that the codec and
// archive cores use.  The values are the kernel's own (framework/ids.h is
// plain constants, so a core that knows nothing of the kernel may include
// it): a core's result can be handed to the kernel as it is.
//
// A core's namespace takes these names with `using namespace vx::result;`,
// so that both `kOk` inside it and `vx::<core>::kOk` outside it work.
//
// Non-negative results are success, negative ones failure (vx::failed).
#pragma once

#include "framework/ids.h"

namespace vx::result {

inline constexpr rc_t kOk = RC_OK;
inline constexpr rc_t kEndOfData = RC_END_OF_DATA;
inline constexpr rc_t kNoMemory = RC_NO_MEMORY;
inline constexpr rc_t kRefused = RC_REFUSED;
inline constexpr rc_t kBadArgument = RC_BAD_ARGUMENT;
inline constexpr rc_t kOutsideObject = RC_OUTSIDE_OBJECT;
inline constexpr rc_t kCorruptData = RC_CORRUPT_DATA;
inline constexpr rc_t kNoMatch = RC_NO_MATCH;
inline constexpr rc_t kStop = RC_STOP;
inline constexpr rc_t kEndOfList = RC_END_OF_LIST;
inline constexpr rc_t kOpenFailed = RC_OPEN_FAILED;
inline constexpr rc_t kNoPassword = RC_NO_PASSWORD;
inline constexpr rc_t kFormatError = RC_FORMAT_ERROR;
inline constexpr rc_t kUnknownMethod = RC_UNKNOWN_METHOD;
inline constexpr rc_t kUnsupported = RC_UNSUPPORTED;

}  // namespace vx::result
