/*
 * Trims and lower-cases text: blanks are space, CR, LF and tab, text of blanks alone comes back
 * unchanged, and only ASCII letters change case.
 */
#include "vzqconfig/text.h"

namespace VzqConfig {

std::string trim(const std::string& text) {
  static const char kBlanks[] = " \r\n\t";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return text;
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace VzqConfig
