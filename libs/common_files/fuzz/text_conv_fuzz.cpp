// Wide text narrowed in the C locale and in a UTF-8 locale: the converter of
// common_files (w2s, with and without raising on a character the locale
// cannot express) and cctool's conv_to_char.
//
// Input: a selector byte (bit 0: the UTF-8 locale), then 32-bit wide
// characters (little-endian; any value, surrogates and values beyond
// U+10FFFF included).  Besides the sanitizers the harness checks that the
// narrow text is never longer than MB_CUR_MAX bytes per character and that
// the two forms of w2s agree on text that converts.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "cctool/error.h"
#include "cctool/text/strconv.h"
#include "common_files/conv/conv.h"
#include "common_files/exception.h"

namespace {

locale_t utf8_locale() {
  static locale_t l = [] {
    locale_t x = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return x ? x : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return l;
}

locale_t c_locale() {
  static locale_t l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  locale_t previous = uselocale((data[0] & 1) ? utf8_locale() : c_locale());
  std::wstring wide;
  for (size_t i = 1; i + 4 <= size; i += 4) {
    uint32_t v = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
    wide.push_back(static_cast<wchar_t>(v));
  }
  const size_t limit = wide.size() * MB_CUR_MAX;

  std::string lenient;
  CommonFiles::conv::ConvertUtils::w2s(wide, lenient, false);
  if (lenient.size() > limit) std::abort();
  std::string strict;
  bool raised = false;
  try {
    CommonFiles::conv::ConvertUtils::w2s(wide, strict, true);
  } catch (const CommonFiles::SystemException&) {
    raised = true;
  }
  if (!raised && strict != lenient) std::abort();
  if (strict.size() > limit) std::abort();

  // conv_to_char stops at the first zero character.
  std::wstring terminated = wide;
  terminated.push_back(L'\0');
  try {
    std::string narrow = cctool::text::detail::conv_to_char(terminated.c_str());
    if (narrow.size() > limit) std::abort();
  } catch (const cctool::Error&) {
  }
  uselocale(previous);
  return 0;
}
