/*
 * Builds the text of what() anew on each call, so an earlier pointer may become invalid.
 */
#include "qxuf/error.h"

namespace QXUF::protocol {

const char* Error::what() const noexcept {
  try {
    what_text = "QXUF protocol error " + std::to_string(static_cast<int32_t>(type)) + ": " + text;
  } catch (...) {
    return "QXUF protocol error";
  }
  return what_text.c_str();
}

}  // namespace QXUF::protocol
