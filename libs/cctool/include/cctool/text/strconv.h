#pragma once
// Narrowing of wide text in the process's current character-type locale.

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
  std::mbstate_t state{};
  const wchar_t* src = text;
  size_t len = std::wcsrtombs(nullptr, &src, 0, &state);
  if (len == static_cast<size_t>(-1)) throw Error("Error", 0, 0, kFailure, "cctool/text/strconv.h", __LINE__, nullptr);
  std::vector<char> buf(len + 1, '\0');
  state = std::mbstate_t{};
  src = text;
  size_t done = std::wcsrtombs(buf.data(), &src, buf.size(), &state);
  if (done == static_cast<size_t>(-1)) throw Error("Error", 0, 0, kFailure, "cctool/text/strconv.h", __LINE__, nullptr);
  return std::string(buf.data(), done);
}

}  // namespace detail
}  // namespace text
}  // namespace cctool
