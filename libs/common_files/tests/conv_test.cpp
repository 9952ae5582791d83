/*
 * Checks how wide strings become multibyte strings under the current locale, in both error modes.
 * With the last argument false, a character that the locale cannot express turns into a question
 * mark and the conversion goes on; with true it raises a SystemException and the output keeps what
 * came before.
 */
#include "common_files/conv/conv.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <string>

#include "common_files/exception.h"

namespace {

using CommonFiles::conv::ConvertUtils;

TEST(W2sTest, DefaultLocaleKeepsAsciiAndSubstitutesTheRest) {
  struct Case {
    std::wstring from;
    std::string expected;
  } const cases[] = {
      {L"", ""},
      {L"abc", "abc"},
      {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
      {L"a\u00e9b", "a?b"},
      {L"\u20ac\U0001F600x", "??x"},
      {L"\x7f\x80", "\x7f?"},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so that appending to it, or leaving it alone on empty input, would show.
    std::string to = "previous content";
    ConvertUtils::w2s(c.from, to, false);
    EXPECT_EQ(to, c.expected);
  }
}

TEST(W2sTest, ThrowOnErrorRaisesAndKeepsConvertedPrefix) {
  std::string to = "old";
  try {
    ConvertUtils::w2s(L"ab\u00e9c", to, true);
    FAIL() << "nothing raised";
  } catch (const CommonFiles::SystemException& e) {
    char buf[256];
    EXPECT_EQ(e.message(), std::string("Can`t convert wstring to string:") + ::strerror_r(EILSEQ, buf, sizeof buf) +
                               ":" + std::to_string(EILSEQ));
    EXPECT_EQ(e.error(), EILSEQ);
    EXPECT_EQ(e.line(), 59);
    EXPECT_EQ(e.file(), "common_files/conv/conv");
  }
  EXPECT_EQ(to, "ab");
}

// In a UTF-8 locale a character takes up to 4 bytes and the conversion
// state must be fresh again after a character that fails.
TEST(W2sTest, Utf8LocaleWritesMultibyteAndRecoversAfterFailure) {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!utf8) GTEST_SKIP() << "no C.UTF-8 locale";
  locale_t old = ::uselocale(utf8);
  std::string to;
  // 0xD800 is a lone surrogate, which UTF-8 cannot encode: it gives one question mark, and U+00E9
  // after it must still give C3 A9.
  ConvertUtils::w2s(std::wstring(L"a\U0001F600") + wchar_t(0xD800) + L"\u00e9", to, false);
  ::uselocale(old);
  ::freelocale(utf8);
  EXPECT_EQ(to, "a\xF0\x9F\x98\x80?\xC3\xA9");
}

}  // namespace
