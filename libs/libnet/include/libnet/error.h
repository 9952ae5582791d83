#pragma once
// The I/O library's exception, error texts and diagnostic hook.

#include <cstdint>
#include <exception>
#include <string>

namespace Net {

// Raised by the event loop, the wake-ups, the signal relay, the blocking
// transport and on misuse of a descriptor.  `code` is the errno of the failed
// system call, or 0 when the failure is not a system call's.
class Error : public std::exception {
 public:
  Error(std::string text, int32_t code) : text_(std::move(text)), code_(code) {}
  ~Error() override = default;
  const char* what() const noexcept override { return text_.c_str(); }
  int32_t code() const noexcept { return code_; }

 private:
  std::string text_;
  int32_t code_;
};

// The system's description of an error number (GNU strerror_r).
std::string errno_str(int error);

// Diagnostic hook: takes printf-style arguments and writes nothing.
inline void trace(const char* /*format*/, ...) {}

}  // namespace Net
