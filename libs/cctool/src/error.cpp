/*
 * Implements the shared, counted error context and the texts made from it. Each Error holds one
 * reference to its context, and a context holds one to its cause, so a chain lives as long as some
 * error points into it. what() describes only the error's own context and caches the text, while
 * the two Make functions walk the chain from the newest error to its first cause.
 */
#include "cctool/error.h"

#include <cstdio>

namespace cctool {

namespace {

void retain(ErrorContext* c) noexcept {
  if (c) ++c->refcount;
}

// Drops one reference; contexts whose count reaches 0 are destroyed along the
// chain, without recursion.
void release(ErrorContext* c) noexcept {
  while (c && --c->refcount == 0) {
    // Read before the delete. The next round drops the reference that the deleted context held on
    // its cause.
    ErrorContext* cause = c->cause;
    delete c;
    c = cause;
  }
}

const char kNoContext[] = "Unspecified error without context.";

}  // namespace

Error::Error() noexcept : m_context(nullptr) {}

// Only the pointers `name` and `file` are kept, so both must outlive the context; literals do.
Error::Error(const char* name, uint16_t subsystem, uint32_t code, const std::string& description, const char* file,
             unsigned long line, const Error* cause)
    : m_context(new ErrorContext{1, name, subsystem, code, description, file, static_cast<uint32_t>(line), nullptr}) {
  if (cause && cause->m_context) {
    m_context->cause = cause->m_context;
    retain(m_context->cause);
  }
}

Error::Error(const Error& other) noexcept : std::exception(other), m_context(other.m_context), m_description() {
  retain(m_context);
  // Copying the text may run out of memory, which must not leave a noexcept constructor.
  try {
    m_description = other.m_description;
  } catch (...) {
    // The cache is refilled on demand.
  }
}

Error& Error::operator=(const Error& other) noexcept {
  if (this != &other) {
    retain(other.m_context);
    release(m_context);
    m_context = other.m_context;
    // The cached text described the former context.
    m_description.clear();
  }
  return *this;
}

Error::~Error() { release(m_context); }

void Error::WriteDescription(const ErrorContext* c, std::string& out) {
  if (!c) {
    out = kNoContext;
    return;
  }
  // The longest result, with ten digits for the line and eight for the code, is about 50
  // characters.
  char nums[96];
  std::string s = c->name ? c->name : "Error";
  s += " occured at ";
  s += c->file ? c->file : "";
  std::snprintf(nums, sizeof nums, "(%u). Subsystem: 0x%x. Code: 0x%x", static_cast<unsigned>(c->line),
                static_cast<unsigned>(c->subsystem), static_cast<unsigned>(c->code));
  s += nums;
  if (!c->description.empty()) {
    s += ". Description: ";
    s += c->description;
  }
  s += '.';
  out.swap(s);
}

const char* Error::what() const noexcept {
  // WriteDescription never yields an empty text, so empty means not composed yet.
  if (!m_description.empty()) return m_description.c_str();
  try {
    WriteDescription(m_context, m_description);
    return m_description.c_str();
  } catch (...) {
    m_description.clear();
    return m_context ? "Error" : kNoContext;
  }
}

std::string Error::MakeEnhancedDescription() const {
  std::string result;
  result.reserve(128);
  WriteDescription(m_context, result);
  if (!m_context) return result;
  std::string one;
  for (const ErrorContext* c = m_context->cause; c; c = c->cause) {
    WriteDescription(c, one);
    result += "\n\t";
    result += one;
  }
  return result;
}

// An error 0/3 caused by 2/5 gives "B0X3X2X5X"; without a context only "B" is left.
std::string Error::MakeKnowledgeBaseId() const {
  std::string id = "B";
  for (const ErrorContext* c = m_context; c; c = c->cause) {
    id += std::to_string(c->subsystem);
    id += 'X';
    id += std::to_string(c->code);
    id += 'X';
  }
  return id;
}

namespace Serialization {

IncompatibleVersionError::IncompatibleVersionError(const char* file, unsigned long line, const Error* cause)
    : Error(nullptr, 0, 0, std::string(), file, line, cause) {}

IncompatibleVersionError::~IncompatibleVersionError() = default;

}  // namespace Serialization
}  // namespace cctool
