#pragma once
// The C library's text for an error number, as the library's exceptions
// write it into their messages.
#include <string.h>

#include <string>

inline std::string system_text(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}
