// Small text helpers shared by the reader and the value view.
#pragma once

#include <string>

namespace VzqConfig {

// Removes leading and trailing bytes out of " \r\n\t".  A text made only of
// such bytes is returned unchanged.
std::string trim(const std::string& text);

// Lower-cases the ASCII capitals; other bytes stay.
std::string lower(std::string text);

}  // namespace VzqConfig
