#include "avs_qxava/string_functions.h"

#include <cwchar>

namespace vxrec {

namespace {
constexpr uint32_t kMaxText = 1u << 20;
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
  std::mbstate_t st{};
  uint32_t i = 0;
  while (i < n) {
    wchar_t wc = 0;
    size_t k = std::mbrtowc(&wc, p + i, n - i, &st);
    if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2) || k == 0) {
      out.push_back(static_cast<unsigned char>(p[i]));
      st = std::mbstate_t{};
      ++i;
    } else {
      out.push_back(wc);
      i += static_cast<uint32_t>(k);
    }
  }
  return true;
}

vx::rc_t ReplaceBuffInPos(cStringObj* s, uint32_t pos, uint32_t count, const void* text, uint32_t size,
                          int32_t codepage) {
  if (!s) return vx::RC_BAD_ARGUMENT;
  std::wstring t;
  if (!DecodeText(text, size, codepage, t)) return vx::RC_BAD_CODEPAGE;
  if (pos > s->length) return vx::RC_STRING_RANGE;
  if (count == kWhole) count = s->length - pos;
  if (uint64_t(pos) + count > s->length) return vx::RC_STRING_RANGE;
  std::wstring whole = s->str();
  whole.replace(pos, count, t);
  return s->set(whole);
}

vx::rc_t CompareBuff(const cStringObj* s, uint32_t pos, uint32_t count, const void* text, uint32_t size,
                     int32_t codepage, uint32_t, uint32_t) {
  if (!s) return vx::RC_BAD_ARGUMENT;
  std::wstring t;
  if (!DecodeText(text, size, codepage, t)) return vx::RC_BAD_CODEPAGE;
  if (pos > s->length) return vx::RC_STRING_RANGE;
  if (count == kWhole) count = s->length - pos;
  if (uint64_t(pos) + count > s->length) return vx::RC_STRING_RANGE;
  return std::wstring(s->getData() + pos, count) == t ? vx::RC_OK : vx::RC_NO_MATCH;
}

}  // namespace vxrec
