/*
 * Narrows wide strings through the C library's wcrtomb, so the calling thread's locale decides the
 * bytes of each character.
 */
#include "common_files/conv/conv.h"

#include <errno.h>

#include <climits>
#include <cwchar>

#include "common_files/exception.h"

namespace CommonFiles {
namespace conv {

void ConvertUtils::w2s(const std::wstring& from, std::string& to, bool throwOnError) {
  to.clear();
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  for (wchar_t wc : from) {
    size_t n = std::wcrtomb(buf, wc, &state);
    if (n == static_cast<size_t>(-1)) {
      // Saved at once, since capture_backtrace may change errno before the exception is built.
      int err = errno;
      // The state is undefined after a failure: start afresh.
      state = std::mbstate_t{};
      if (throwOnError) {
        auto bt = capture_backtrace();
        throw SystemException(
            "Can`t convert wstring to string", err,
            "static void CommonFiles::conv::ConvertUtils::w2s(const std::wstring&, std::string&, bool)",
            "common_files/conv/conv", 59, bt);
      }
      to += '?';
      continue;
    }
    // A zero character converts to one null byte (n is 1), so embedded zeros are kept.
    to.append(buf, n);
  }
}

}  // namespace conv
}  // namespace CommonFiles
