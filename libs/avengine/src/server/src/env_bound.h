// Bounds of the server's waits that the environment may shorten but never
// lengthen: tests set them so that they need not wait out whole seconds.
#pragma once

#include <cerrno>
#include <cstdlib>

namespace AvEngine {
namespace Server {

// The whole number in the environment variable `name` when it lies from
// `lowest` to `bound`; `bound` when the variable is unset, empty, not a whole
// number or outside that range.
inline int ShortenedByEnvironment(const char* name, int lowest, int bound) {
  const char* text = std::getenv(name);
  if (!text || !*text) return bound;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < lowest || value > bound) return bound;
  return static_cast<int>(value);
}

}  // namespace Server
}  // namespace AvEngine
