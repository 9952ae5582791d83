// Outside text decoded into wide characters (the engine binding's
// DecodeText): 8-bit text under the C and a UTF-8 locale, which must make no
// difference, and wide text.
//
// Input: a selector byte (bit 0: the UTF-8 locale; bits 1-2: the codepage:
// system, ANSI, wide, or an unknown one; bit 3: the size is given, else the
// text is zero-terminated), then the text.  Besides the sanitizers the
// harness checks that no more characters come out than bytes went in, and
// that 8-bit text narrowed again gives back the very bytes it was read from.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avs_qxava/string_functions.h"

namespace {

locale_t pick_locale(bool utf8) {
  static locale_t c = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  static locale_t u = [] {
    locale_t x = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return x ? x : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return utf8 ? u : c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  locale_t previous = uselocale(pick_locale(sel & 1));
  static const int32_t kCodepages[] = {vx::CP_SYSTEM, vx::CP_ANSI, vx::CP_WIDE, 437};
  const int32_t codepage = kCodepages[(sel >> 1) & 3];
  const bool sized = sel & 8;
  // The text in a buffer of its own, with four zero bytes after it so that a
  // zero-terminated read of either width ends inside the buffer; wide text
  // is kept aligned.
  std::vector<wchar_t> storage((size - 1) / sizeof(wchar_t) + 2, 0);
  std::memcpy(storage.data(), data + 1, size - 1);
  const uint32_t bytes = static_cast<uint32_t>(size - 1);
  std::wstring out;
  bool ok = vxrec::DecodeText(storage.data(), sized ? bytes : 0, codepage, out);
  if (ok && out.size() > bytes) std::abort();
  if (!ok && codepage != 437) std::abort();
  if (ok && codepage != vx::CP_WIDE) {
    const char* text = reinterpret_cast<const char*>(storage.data());
    const std::string read(text, sized ? strnlen(text, bytes) : std::strlen(text));
    if (vxrec::NarrowWide(out.data(), out.size()) != read) std::abort();
  }
  uselocale(previous);
  return 0;
}
