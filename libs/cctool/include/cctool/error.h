#pragma once
// Exception base of the value-tree library and its mutex.  An error holds a
// counted reference to a context record and composes its one-line
// description from it on the first what().

#include <cstdint>
#include <exception>
#include <string>

namespace cctool {

// One record per raised error, shared by the error, its copies and every
// later error that names it as its cause.  The count is a plain integer: an
// error is raised, caught and reported on one thread.
struct ErrorContext {
  uint32_t refcount;
  const char* name;  // not owned; null is written as "Error"
  uint16_t subsystem;
  uint32_t code;
  std::string description;
  const char* file;  // not owned
  uint32_t line;
  ErrorContext* cause;  // counted reference, or null
};

class Error : public std::exception {
 public:
  // An error without context.
  Error() noexcept;
  // A new context from the given fields; `cause` (may be null) becomes the
  // cause when it has a context.
  Error(const char* name, uint16_t subsystem, uint32_t code, const std::string& description, const char* file,
        unsigned long line, const Error* cause);
  Error(const Error& other) noexcept;
  Error& operator=(const Error& other) noexcept;
  ~Error() override;

  // The description of this error's own context; composed on the first call.
  const char* what() const noexcept override;
  // The descriptions of the whole cause chain, separated by "\n\t".
  virtual std::string MakeEnhancedDescription() const;
  // "B" followed by "<subsystem>X<code>X" for every context of the chain.
  virtual std::string MakeKnowledgeBaseId() const;

  // Replaces `out` with the description of that one context.
  static void WriteDescription(const ErrorContext* context, std::string& out);

  const ErrorContext* Context() const noexcept { return m_context; }

 private:
  ErrorContext* m_context;
  mutable std::string m_description;
};

namespace Serialization {

// Raised by record readers for a version they do not read.
class IncompatibleVersionError : public Error {
 public:
  IncompatibleVersionError(const char* file, unsigned long line, const Error* cause);
  ~IncompatibleVersionError() override;
};

}  // namespace Serialization
}  // namespace cctool
