/*
 * Turns hex text into bytes and joins byte vectors, so that an expected buffer can be written out
 * in separate pieces.
 */
#pragma once
// Byte vectors written as hexadecimal text ("00 0a ff"), for golden-byte tests.

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

inline std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : text) {
    // Whitespace is dropped before digits are paired, so "0 a" and "0a" both give the byte 10 (0 *
    // 16 + 10).
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad hex text");
    value = value * 16 +
            static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    if (++nibbles == 2) {
      out.push_back(static_cast<unsigned char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  // A digit left without its partner, as in "0a f", is refused.
  if (nibbles) throw std::invalid_argument("odd hex text");
  return out;
}

inline std::vector<unsigned char> Concat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
