#include "avs_qxava/string_functions.h"

namespace vxrec {

namespace {
constexpr uint32_t kMaxText = 1u << 20;
}

namespace {

constexpr uint32_t kEscapeBase = 0xDC00;  // + a byte from 0x80 up that is no part of a UTF-8 sequence

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p (at most n bytes), and
// its character; 0 when none starts there.  Overlong forms, surrogates and
// values above U+10FFFF are not well-formed.
size_t Utf8Sequence(const unsigned char* p, size_t n, uint32_t& c) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    c = b;
    return 1;
  }
  size_t len;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    c = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    c = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n < len || p[1] < low || p[1] > high) return 0;
  for (size_t i = 1; i < len; ++i) {
    if (!Continuation(p[i])) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return len;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

void WidenBytes(const char* text, size_t size, std::wstring& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < size) {
    uint32_t c = 0;
    size_t k = Utf8Sequence(p + i, size - i, c);
    if (k == 0) {
      c = kEscapeBase + p[i];
      k = 1;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += k;
  }
}

std::string NarrowWide(const wchar_t* text, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
      out += static_cast<char>(c - kEscapeBase);
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += '?';
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::string NarrowOrEmpty(const cStringObj& s) noexcept {
  if (!s.data) return std::string();
  try {
    return NarrowWide(s.data, s.length);
  } catch (...) {
    return std::string();
  }
}

bool DecodeText(const void* text, uint32_t size, int32_t codepage, std::wstring& out) {
  out.clear();
  if (!text) return true;
  if (codepage == vx::CP_WIDE) {
    const wchar_t* w = static_cast<const wchar_t*>(text);
    uint32_t limit = size ? size / 4 : kMaxText;
    for (uint32_t i = 0; i < limit && w[i]; ++i) out.push_back(w[i]);
    return true;
  }
  if (codepage != vx::CP_SYSTEM && codepage != vx::CP_ANSI) return false;
  const char* p = static_cast<const char*>(text);
  uint32_t limit = size ? size : kMaxText;
  uint32_t n = 0;
  while (n < limit && p[n]) ++n;
  WidenBytes(p, n, out);
  return true;
}

namespace {
// What the calls on a range of `s` check first: `s` is given, `text` decodes
// into `t`, and [pos, pos + count) lies in `s` (a count of kWhole runs to
// its end, and is replaced by the length it stands for).
vx::rc_t DecodeForRange(const cStringObj* s, uint32_t pos, uint32_t& count, const void* text, uint32_t size,
                        int32_t codepage, std::wstring& t) {
  if (!s) return vx::RC_BAD_ARGUMENT;
  if (!DecodeText(text, size, codepage, t)) return vx::RC_BAD_CODEPAGE;
  if (pos > s->length) return vx::RC_STRING_RANGE;
  if (count == kWhole) count = s->length - pos;
  if (uint64_t(pos) + count > s->length) return vx::RC_STRING_RANGE;
  return vx::RC_OK;
}
}  // namespace

vx::rc_t ReplaceBuffInPos(cStringObj* s, uint32_t pos, uint32_t count, const void* text, uint32_t size,
                          int32_t codepage) {
  std::wstring t;
  if (vx::rc_t rc = DecodeForRange(s, pos, count, text, size, codepage, t); rc != vx::RC_OK) return rc;
  std::wstring whole = s->str();
  whole.replace(pos, count, t);
  return s->set(whole);
}

vx::rc_t CompareBuff(const cStringObj* s, uint32_t pos, uint32_t count, const void* text, uint32_t size,
                     int32_t codepage, uint32_t, uint32_t) {
  std::wstring t;
  if (vx::rc_t rc = DecodeForRange(s, pos, count, text, size, codepage, t); rc != vx::RC_OK) return rc;
  return std::wstring(s->getData() + pos, count) == t ? vx::RC_OK : vx::RC_NO_MATCH;
}

}  // namespace vxrec
