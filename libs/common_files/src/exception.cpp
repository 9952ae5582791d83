/*
 * Builds the exceptions of this layer and their report. A raising site captures the stack first
 * and passes it in; the constructors copy everything, and the text is put together only when
 * what() asks for it. SystemException completes its message while it is constructed, so the report
 * includes the error text.
 */
#include "common_files/exception.h"

#include <execinfo.h>
#include <string.h>

#include <cstdint>
#include <sstream>

namespace CommonFiles {

namespace {
constexpr int kMaxFrames = 20;
}

std::vector<void*> capture_backtrace() {
  // Sized to the limit because backtrace fills it in place, then cut to the frames found: 7 frames
  // leave 7 entries.
  std::vector<void*> frames(kMaxFrames, nullptr);
  int n = ::backtrace(frames.data(), kMaxFrames);
  frames.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return frames;
}

Exception::Exception(const std::string& message, const char* function, const char* file, int line,
                     const std::vector<void*>& backtrace)
    : m_message(message),
      m_file(file ? file : ""),
      m_line(line),
      m_function(function ? function : ""),
      m_backtrace(backtrace) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
  // A composed report starts with fixed text, so an empty m_what means that none has been composed
  // yet.
  if (!m_what.empty()) return m_what.c_str();
  try {
    std::ostringstream os;
    os << "Exception() " << m_message << "  " << m_function << " at " << m_file << ':' << m_line << " Backtrace: ";
    for (void* p : m_backtrace) {
      os << "[0x" << std::hex << reinterpret_cast<std::uintptr_t>(p) << std::dec << "] ";
    }
    m_what = os.str();
    return m_what.c_str();
  } catch (...) {
    // Composing can run out of memory, and nothing may leave a noexcept function; with m_what
    // empty, a later call tries again.
    m_what.clear();
    return m_message.c_str();
  }
}

SystemException::SystemException(const std::string& message, int error, const char* function, const char* file,
                                 int line, const std::vector<void*>& backtrace)
    : Exception(message, function, file, line, backtrace), m_error(error) {
  init();
}

SystemException::~SystemException() = default;

// Extends the message that the base constructor has stored: "open" with error 2 becomes "open:No
// such file or directory:2" in the C locale.
void SystemException::init() {
  char buf[100];
  buf[0] = '\0';
  // The GNU form returns a pointer to the text, which may or may not be buf.
  const char* text = ::strerror_r(m_error, buf, sizeof buf);
  m_errorText = text ? text : "";
  m_message += ':';
  m_message += m_errorText;
  m_message += ':';
  m_message += std::to_string(m_error);
}

namespace Ipc {

Exception::Exception(const std::string& message, int error, const char* function, const char* file, int line,
                     const std::vector<void*>& backtrace)
    : SystemException(message, error, function, file, line, backtrace) {}

Exception::~Exception() = default;

}  // namespace Ipc
}  // namespace CommonFiles
