#pragma once
// Wide-to-narrow string conversion in the process's current locale.

#include <string>

namespace CommonFiles {
namespace conv {

class ConvertUtils {
 public:
  // Converts `from` into `to` character by character.  A character that the
  // locale cannot express becomes "?" or, with throwOnError, raises
  // SystemException; `to` then holds what was converted before it.
  static void w2s(const std::wstring& from, std::string& to, bool throwOnError);
};

}  // namespace conv
}  // namespace CommonFiles
