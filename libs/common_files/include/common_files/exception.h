#pragma once
// Exceptions of the common-files layer: each one records the message, the
// signature of the raising function, its source place and a backtrace.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace CommonFiles {

// Return addresses of the calling stack, innermost first, at most 20.
std::vector<void*> capture_backtrace();

class Exception : public std::exception {
 public:
  Exception(const std::string& message, const char* function, const char* file, int line,
            const std::vector<void*>& backtrace);
  ~Exception() override;

  // The full report: message, function, place and backtrace.  Composed on the
  // first call; later calls return the same pointer.
  const char* what() const noexcept override;

  const std::string& message() const noexcept { return m_message; }
  const std::string& function() const noexcept { return m_function; }
  const std::string& file() const noexcept { return m_file; }
  int line() const noexcept { return m_line; }
  const std::vector<void*>& backtrace() const noexcept { return m_backtrace; }

 protected:
  std::string m_message;

 private:
  std::string m_file;
  int m_line;
  std::string m_function;
  std::vector<void*> m_backtrace;
  mutable std::string m_what;
};

// An exception that carries an operating-system error number: the message is
// extended by ":", the system's text for the number, ":" and the number.
class SystemException : public Exception {
 public:
  SystemException(const std::string& message, int error, const char* function, const char* file, int line,
                  const std::vector<void*>& backtrace);
  ~SystemException() override;

  const std::string& error_text() const noexcept { return m_errorText; }
  int error() const noexcept { return m_error; }

 private:
  void init();

  std::string m_errorText;
  int m_error;
};

namespace Ipc {

// Failures of the IPC primitives: mutexes, guards and fork.
class Exception : public SystemException {
 public:
  Exception(const std::string& message, int error, const char* function, const char* file, int line,
            const std::vector<void*>& backtrace);
  ~Exception() override;
};

}  // namespace Ipc
}  // namespace CommonFiles
