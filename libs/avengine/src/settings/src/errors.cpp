/*
 * Builds the shared record behind each error and maps its reason to a fixed English text, with a
 * fallback for values outside the table.
 */
#include "avengine/errors.h"

#include <cstdint>

namespace AvEngine {

Error::Error(Reason::Type reason, const char* subsystem, const char* file, unsigned int line)
    : impl_(std::make_shared<BaseErrorImpl<Reason::Type>>(reason, subsystem, file, line)) {}

const char* Error::Description() const {
  // Static literals, so the returned pointer outlives the error object. The order must follow the
  // enum, beginning with Undefined.
  static const char* const kTexts[] = {
      "Undefined error", "No error",     "Create manager error",   "Create bases manager error",
      "Scanner broken",  "Scanner busy", "Unsupported ScanObject", "Network error",
  };
  // Reason + 1 taken as unsigned: -1 maps to 0, anything past 6 is unknown.
  const uint32_t index = static_cast<uint32_t>(impl_->reason) + 1u;
  // NetworkError, 6, gives index 7, the last entry; a reason of 7 gives 8 and is rejected, and -2
  // wraps to 0xFFFFFFFF and is rejected as well.
  if (index > 7u) return "Unspecified error";
  return kTexts[index];
}

AvBasesLoadError::AvBasesLoadError(LoadBasesFailedReason::Type reason, const char* subsystem, const char* file,
                                   unsigned int line)
    : impl_(std::make_shared<BaseErrorImpl<LoadBasesFailedReason::Type>>(reason, subsystem, file, line)) {}

const char* AvBasesLoadError::Description() const {
  static const char* const kTexts[] = {
      "AvBasesLoadError: Unknown error",      "AvBasesLoadError: Network error",
      "AvBasesLoadError: File not found",     "AvBasesLoadError: Directory not found",
      "AvBasesLoadError: Av bases not found", "AvBasesLoadError: Corrupted av bases",
  };
  // No shift here: the reason is the index itself, and a negative one turns into a huge number
  // that fails the limit below.
  const uint32_t index = static_cast<uint32_t>(impl_->reason);
  if (index > 5u) return kTexts[0];
  return kTexts[index];
}

}  // namespace AvEngine
