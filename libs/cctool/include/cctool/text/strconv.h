#pragma once
// Narrowing of wide text in the process's current character-type locale.

#include <climits>
#include <cwchar>
#include <string>
#include <vector>

#include "cctool/error.h"

namespace cctool {
namespace text {
namespace detail {

// The narrow string of a zero-terminated wide string; raises a plain
// cctool::Error when the locale cannot express one of its characters.
inline std::string conv_to_char(const wchar_t* text) {
  static const char kFailure[] = "conv_to_char called wcstombs() and failed.";
  if (!text) return std::string();
  // One character at a time: a whole-string wcsrtombs trips over characters
  // that convert to no bytes at all in some locales.
  std::string out;
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  for (const wchar_t* p = text; *p; ++p) {
    size_t n = std::wcrtomb(buf, *p, &state);
    if (n == static_cast<size_t>(-1)) throw Error("Error", 0, 0, kFailure, "cctool/text/strconv.h", __LINE__, nullptr);
    out.append(buf, n);
  }
  size_t n = std::wcrtomb(buf, L'\0', &state);  // the shift back to the initial state, if any
  if (n != static_cast<size_t>(-1) && n > 0) out.append(buf, n - 1);
  return out;
}

}  // namespace detail
}  // namespace text
}  // namespace cctool
