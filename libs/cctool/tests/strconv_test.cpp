#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "cctool/text/strconv.h"

namespace {

using cctool::text::detail::conv_to_char;

// Narrowing runs in the C locale here (tests never call setlocale).
TEST(ConvToChar, TextOfTheLocaleIsNarrowedWhole) {
  EXPECT_EQ(conv_to_char(L"plain tag name"), "plain tag name");
  EXPECT_EQ(conv_to_char(L""), "");
  EXPECT_EQ(conv_to_char(nullptr), "");
}

// A character the locale cannot narrow is answered with the conversion error.
TEST(ConvToChar, UnnarrowableCharactersRaiseTheConversionError) {
  try {
    std::string s = conv_to_char(L"caf\u00e9");
    ADD_FAILURE() << "narrowed to " << s.size() << " bytes";
  } catch (const cctool::Error& e) {
    EXPECT_NE(std::string(e.what()).find("conv_to_char called wcstombs() and failed."), std::string::npos);
  }
}

// Tag characters narrow to no bytes at all in the C locale; a whole-string
// conversion of them once ended the process inside the C library.
TEST(ConvToChar, CharactersThatNarrowToNothingAreDropped) {
  EXPECT_EQ(conv_to_char(L"\U000E0032\U000E0031"), "");
  EXPECT_EQ(conv_to_char(L"a\U000E0032b"), "ab");
}

}  // namespace
