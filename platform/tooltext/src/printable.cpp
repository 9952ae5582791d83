#include "vxtools/printable.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vxtools {

namespace {
// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes
// there are no such sequence (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short).  *cp receives the code point.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  unsigned char c = b(i);
  size_t n;
  uint32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(i + k) & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Walks `name`, handing each byte that printable() escapes as \xhh to
// `escape`, each backslash, newline, tab and carriage return to `special`,
// and the rest to `plain`.
template <class Escape, class Special, class Plain>
void walk_text(std::string_view name, Escape escape, Special special, Plain plain) {
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\\' || c == '\n' || c == '\t' || c == '\r') {
      special(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      plain(i, 1);
      ++i;
    } else {
      uint32_t cp = 0;
      size_t n = utf8_sequence(name, i, &cp);
      if (n == 0 || cp <= 0x9F) {  // not UTF-8, or a C1 control
        n = std::max<size_t>(n, 1);
        for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(name[i + k]));
      } else {
        plain(i, n);
      }
      i += n;
    }
  }
}

const char* const kHex = "0123456789abcdef";
const char* const kHexUpper = "0123456789ABCDEF";
}  // namespace

std::string printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  walk_text(
      name,
      [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      },
      [&](unsigned char c) {
        out += '\\';
        out += c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : '\\';
      },
      [&](size_t at, size_t n) { out.append(name, at, n); });
  return out;
}

std::string percent_unprintable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  auto percent = [&](unsigned char c) {
    out += '%';
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 15];
  };
  walk_text(
      name, percent,
      [&](unsigned char c) {
        if (c == '\\') {
          out += '\\';
        } else {
          percent(c);
        }
      },
      [&](size_t at, size_t n) { out.append(name, at, n); });
  return out;
}

}  // namespace vxtools
