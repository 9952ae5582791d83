// Framework records and containers over our kernel's heap: string and array
// rules, the assign/copy walk, and the fixed layouts as golden bytes.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <iterator>
#include <vector>

#include "avs_qxava/record_image.h"
#include "avs_qxava/string_functions.h"
#include "framework/records.h"
#include "vxkernel/kernel.h"

namespace {

// Sets up a kernel heap without registering descriptors, which the clearEx test below depends on.
// The count of live blocks is taken before the first record, and after each test it must be the
// same, so a string or array that fails to release its buffer fails the test even if its values
// were right.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_root = kernel_.root();
    baseline_ = kernel_.live_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(kernel_.live_blocks(), baseline_) << "kernel heap blocks leaked";
    g_root = nullptr;
  }
  vxk::Kernel kernel_;
  size_t baseline_ = 0;
};

// A string set from empty has just the capacity its text needs, which the growth checks below rely
// on.
cStringObj Str(const wchar_t* s) {
  cStringObj o;
  o.set(s);
  return o;
}

// Reads a little-endian word from an image: the bytes 8D 0C 00 00 give 0x0C8D, or 3213. Each byte
// is widened to 32 bits before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// an int. The caller must make sure that off + 3 lies inside the image.
uint32_t WordAt(const std::vector<uint8_t>& img, size_t off) {
  return uint32_t(img[off]) | uint32_t(img[off + 1]) << 8 | uint32_t(img[off + 2]) << 16 | uint32_t(img[off + 3]) << 24;
}

// ----------------------------------------------------------------- strings
TEST_F(RecordsTest, StringCleanTable) {
  struct Case {
    // A count of 0xFFFF means up to the end of the text. A start equal to the length is allowed,
    // one beyond it is not, and neither is an explicit count that runs past the end: 2 + 2 is more
    // than 3. In the last row the sum wraps around 32 bits to 0x10, and it must be refused as
    // well.
    uint32_t pos, count;
    vx::rc_t result;
    const wchar_t* text;
  } cases[] = {
      {0, 0xFFFF, vx::RC_OK, L""},
      {1, 0xFFFF, vx::RC_OK, L"a"},
      {1, 1, vx::RC_OK, L"ac"},
      {4, 0, vx::RC_STRING_RANGE, L"abc"},
      {2, 2, vx::RC_STRING_RANGE, L"abc"},
      {3, 0xFFFF, vx::RC_OK, L"abc"},
      {0xFFFFFFF0u, 0x20, vx::RC_STRING_RANGE, L"abc"},
  };
  for (const Case& c : cases) {
    cStringObj s = Str(L"abc");
    // The buffer address is kept to show that clean shortens the text in place and gives no memory
    // back, even when it removes everything.
    const wchar_t* buffer = s.data;
    EXPECT_EQ(s.clean(c.pos, c.count), c.result) << c.pos << "," << c.count;
    EXPECT_EQ(s.str(), c.text) << c.pos << "," << c.count;
    EXPECT_EQ(s.data, buffer) << "the buffer stays";
    // Removing from the middle or the end must leave the terminating zero at the new length.
    EXPECT_EQ(s.getData()[s.length], 0);
  }
  cStringObj empty;
  EXPECT_EQ(empty.clean(0, 0xFFFF), vx::RC_OK);
  // A string that never had a buffer still answers with a readable, terminated empty text.
  ASSERT_NE(empty.getData(), nullptr);
  EXPECT_EQ(empty.getData()[0], 0);
}

TEST_F(RecordsTest, StringAssignRangesAndGrowth) {
  cStringObj src = Str(L"abcd");
  cStringObj t;
  // The arguments are the start in the source and the number of characters, so 1 to the end of
  // "abcd" is "bcd".
  EXPECT_EQ(t.assign(src, 1, 0xFFFF), vx::RC_OK);
  EXPECT_EQ(t.str(), L"bcd");
  EXPECT_EQ(t.assign(src, 5, 0), vx::RC_STRING_RANGE);
  // 2 + 3 is 5 and the source has 4 characters. A refused range leaves the target as it was.
  EXPECT_EQ(t.assign(src, 2, 3), vx::RC_STRING_RANGE);
  EXPECT_EQ(t.str(), L"bcd");
  cStringObj none;
  // An empty source is no error; it empties the target.
  EXPECT_EQ(t.assign(none, 0, 0xFFFF), vx::RC_OK);
  EXPECT_EQ(t.length, 0u);

  // Growth: exact from no capacity, one and a half times otherwise.
  cStringObj ten = Str(L"0123456789");
  cStringObj fresh;
  ASSERT_EQ(fresh.assign(ten, 0, 0xFFFF), vx::RC_OK);
  EXPECT_EQ(fresh.capacity, 10u);
  cStringObj four = Str(L"wxyz");
  ASSERT_EQ(four.capacity, 4u);
  ASSERT_EQ(four.assign(ten, 0, 0xFFFF), vx::RC_OK);
  // The factor applies to the requested length, not to the old capacity: 10 * 3 / 2 is 15, where
  // growing the old 4 would have given 6.
  EXPECT_EQ(four.capacity, 15u);
  EXPECT_EQ(four.str(), L"0123456789");
}

TEST_F(RecordsTest, StringCopyRules) {
  cStringObj ten = Str(L"0123456789");
  cStringObj copy(ten);
  // The copy starts without a buffer, so it gets exactly 10. The assignment of twelve characters
  // below then exceeds that and takes 18.
  EXPECT_EQ(copy.capacity, 10u);
  EXPECT_NE(copy.data, ten.data) << "no buffer is shared";
  cStringObj twelve = Str(L"abcdefghijkl");
  copy = twelve;
  EXPECT_EQ(copy.capacity, 18u);
  EXPECT_EQ(copy.str(), L"abcdefghijkl");
  cStringObj five = Str(L"vwxyz");
  const wchar_t* buffer = five.data;
  five = cStringObj();
  EXPECT_EQ(five.length, 0u);
  // Assigning an empty string sets the length to 0 but keeps the buffer for later use.
  EXPECT_EQ(five.data, buffer);
}

TEST_F(RecordsTest, StringFunctionsReplaceAndCompare) {
  cStringObj s;
  // A size of 0 means that the 8-bit text ends at its zero, and 0xFFFF replaces everything from
  // the start position on.
  ASSERT_EQ(vxrec::ReplaceBuffInPos(&s, 0, 0xFFFF, "/tmp/dir", 0, vx::CP_SYSTEM), vx::RC_OK);
  EXPECT_EQ(s.str(), L"/tmp/dir");
  EXPECT_EQ(vxrec::CompareBuff(&s, 0, 0xFFFF, "/tmp/dir", 0, vx::CP_SYSTEM, 0, 0), vx::RC_OK);
  // A text that is only the beginning of the string does not match.
  EXPECT_EQ(vxrec::CompareBuff(&s, 0, 0xFFFF, "/tmp/di", 0, vx::CP_SYSTEM, 0, 0), vx::RC_NO_MATCH);
  // A sized text is read no further than its size.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  ASSERT_EQ(vxrec::ReplaceBuffInPos(&s, 0, 0xFFFF, unterminated, 2, vx::CP_SYSTEM), vx::RC_OK);
  EXPECT_EQ(s.str(), L"ab");
  // The string is now "ab", so position 3 lies beyond its end.
  EXPECT_EQ(vxrec::ReplaceBuffInPos(&s, 3, 0xFFFF, "x", 0, vx::CP_SYSTEM), vx::RC_STRING_RANGE);
  EXPECT_EQ(vxrec::ReplaceBuffInPos(&s, 0, 0xFFFF, "x", 0, 77), vx::RC_BAD_CODEPAGE);
}

// 8-bit names in wide strings and back: well-formed UTF-8 gives its
// characters, every other byte stands for itself as U+DC80..U+DCFF, so that
// every byte string comes back as it was, whatever the locale.
TEST_F(RecordsTest, NamesWidenAndNarrowWithoutLossInEveryLocale) {
  struct Case {
    std::string bytes;
    std::wstring wide;
  } const cases[] = {
      {"plain.txt", L"plain.txt"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", L"caf\u00e9 \u20ac \U0001F600"},
      {"caf\xe9", L"caf\xdce9"},                            // Latin-1: no UTF-8
      {"\xc0\x80\xc1\xbf", L"\xdcc0\xdc80\xdcc1\xdcbf"},      // overlong forms
      {"\xe0\x80\xaf", L"\xdce0\xdc80\xdcaf"},               // an overlong three-byte form
      {"\xed\xb3\xa9", L"\xdced\xdcb3\xdca9"},               // an encoded surrogate
      {"\xf4\x90\x80\x80", L"\xdcf4\xdc90\xdc80\xdc80"},      // above U+10FFFF
      {"\xe2\x82", L"\xdce2\xdc82"},                        // cut short
      {"\xe2\x82x", L"\xdce2\xdc82x"},
      {"\x80\xbf\xfe\xff", L"\xdc80\xdcbf\xdcfe\xdcff"},      // lone continuations, never-lead bytes
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  // setlocale returns a pointer to storage that a later call may overwrite, so the name is copied
  // before the locale changes.
  const std::string before = setlocale(LC_ALL, nullptr);
  // The same table must hold in both locales, since the conversion may not depend on the C
  // library's multibyte state.
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(setlocale(LC_ALL, locale), nullptr) << locale;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.bytes);
      std::wstring wide;
      vxrec::WidenBytes(c.bytes.data(), c.bytes.size(), wide);
      EXPECT_EQ(wide, c.wide);
      // The way back must give the original bytes, including those that were not UTF-8.
      EXPECT_EQ(vxrec::NarrowWide(wide.data(), wide.size()), c.bytes);
      cStringObj s;
      ASSERT_EQ(vxrec::ReplaceBuffInPos(&s, 0, 0xFFFF, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()),
                                        vx::CP_SYSTEM),
                vx::RC_OK);
      // WidenBytes and NarrowWide work with sizes and carry a zero through, but the text in a
      // record string ends at the first one, so "a\0b" comes back as "a". A name without a zero is
      // compared whole, because substr takes npos as no limit.
      const std::string upToZero = c.bytes.substr(0, c.bytes.find('\0'));
      EXPECT_EQ(s.narrow(), upToZero);
      EXPECT_EQ(vxrec::NarrowOrEmpty(s), upToZero);
    }
    // Wide values that are no character at all have no bytes to give back.
    const wchar_t odd[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDC7F),
                           static_cast<wchar_t>(0xDD00), static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
    // The letter survives and each of the five odd values becomes a question mark. 0xDC7F and
    // 0xDD00 lie just outside the range U+DC80 to U+DCFF that stands for single bytes.
    EXPECT_EQ(vxrec::NarrowWide(odd, std::size(odd)), "a?????");
  }
  // The locale belongs to the whole process, so it is put back for the other tests.
  setlocale(LC_ALL, before.c_str());
  EXPECT_EQ(vxrec::NarrowOrEmpty(cStringObj()), "");
}

// ------------------------------------------------------------------ arrays
TEST_F(RecordsTest, VectorAssignShrinksAndGrows) {
  // Builds n elements with flags 100, 101 and so on and the texts "a", "b" and so on, so that an
  // element in the wrong place shows in both fields.
  auto make = [](int n) {
    cVector<cObjectPathMask> v;
    for (int i = 0; i < n; ++i) {
      cObjectPathMask m;
      m.m_maskFlags = 100 + i;
      m.m_pathMask.set(std::wstring(1, wchar_t(L'a' + i)));
      EXPECT_EQ(v.push_back(m), vx::RC_OK);
    }
    return v;
  };
  cVector<cObjectPathMask> three = make(3);
  uint32_t cap = three.capacity();
  cVector<cObjectPathMask> one = make(1);
  // A flag of 7 tells the assigned element from the 100 that already stood in the same place.
  one[0].m_maskFlags = 7;
  ASSERT_EQ(three.assign(one), vx::RC_OK);
  EXPECT_EQ(three.count(), 1u);
  // Shrinking keeps the buffer. The two surplus elements must still release their strings, or
  // TearDown finds the blocks.
  EXPECT_EQ(three.capacity(), cap);
  EXPECT_EQ(three[0].m_maskFlags, 7u);

  cVector<cObjectPathMask> five = make(5);
  cVector<cObjectPathMask> target = make(3);
  // Three elements exist and take new values; two more have to be built in new space. Their header
  // word of 1 shows that they were constructed and not just filled.
  ASSERT_EQ(target.assign(five), vx::RC_OK);
  ASSERT_EQ(target.count(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(target[i].m_maskFlags, 100 + i);
    EXPECT_EQ(target[i].m_pathMask.str(), std::wstring(1, wchar_t(L'a' + i)));
    EXPECT_EQ(target[i].m_headerWord, 1u);
  }
  // Asking for fewer elements than are present succeeds and does nothing.
  EXPECT_EQ(target.alloc(2), vx::RC_OK);
  EXPECT_EQ(target.count(), 5u) << "alloc never shrinks";
}

// ----------------------------------------------------------- assign / copy
TEST_F(RecordsTest, IsBasedOnTable) {
  cAVSStatistics stats;
  cProtectionSettings protection;
  cDetectObjectInfo detect;
  cAVSSettings settings;
  struct Case {
    const cSerializable* record;
    uint32_t id;
    bool based;
  } cases[] = {
      {&stats, 0xFFFFFFFF, true}, {&stats, 0xF6100, true},       {&stats, 0x160200, true},
      {&stats, 0x600, false},     {&protection, 0xF5200, true},  {&protection, 0x200, true},
      {&protection, 0x600, true}, {&protection, 0xF5000, false}, {&detect, 0xF0400, true},
      {&detect, 0x161600, true},  {&detect, 0xF0100, false},     {&settings, 0xF5100, false},
      {&settings, 0x200, true},
  };
  // Ids are matched along the record's own chain only: 0x600 is a base of the protection settings
  // but not of the statistics, and 0xF5100 is refused for the AVS settings although both settings
  // records share 0x200.
  for (const Case& c : cases) EXPECT_EQ(c.record->isBasedOn(c.id), c.based) << std::hex << c.id;
  EXPECT_EQ(stats.sizeOfStr(), 92u);
  EXPECT_EQ(protection.sizeOfStr(), 276u);
  EXPECT_EQ(detect.sizeOfStr(), 192u);
}

TEST_F(RecordsTest, AssignWalksTheChain) {
  cAVSPerformance perf;
  // The numbers 10 to 13 and 20 to 23 differ, so words copied to the wrong level of the chain
  // would show.
  for (int i = 0; i < 4; ++i) perf.m_taskStat[i] = 10 + i;
  for (int i = 0; i < 4; ++i) perf.m_performance[i] = 20 + i;
  cAVSStatistics stats;
  stats.m_headerWord = 0x55;
  stats.m_stat[4] = 99;
  // Strict needs the same record type on both sides and is checked before any copying, so the
  // target still has its zeros.
  EXPECT_EQ(stats.assign(perf, true, false), vx::RC_STRICT_MISMATCH);
  EXPECT_EQ(stats.m_taskStat[0], 0u);
  // Without strict the levels that both records share are copied, here task statistics and
  // performance.
  EXPECT_EQ(stats.assign(perf, false, false), vx::RC_OK);
  EXPECT_EQ(stats.m_taskStat[0], 10u);
  EXPECT_EQ(stats.m_performance[3], 23u);
  EXPECT_EQ(stats.m_stat[4], 99u) << "the statistics' own words stay";
  EXPECT_EQ(stats.m_headerWord, 0x55u) << "the header word is never copied";

  cTaskStatistics ts;
  cPolicySettings policy;
  // The two types have no base in common from which anything could be copied. The strict check
  // comes first, so the same pair gives a different code when strict is set.
  EXPECT_EQ(policy.assign(ts, false, false), vx::RC_RECORD_MISMATCH);
  EXPECT_EQ(policy.assign(ts, true, false), vx::RC_STRICT_MISMATCH);
  EXPECT_EQ(perf.copy(policy, false), vx::RC_RECORD_MISMATCH);

  // Check only: the result a copy would have, nothing copied.
  cAVSPerformance other;
  other.m_performance[0] = 77;
  EXPECT_EQ(perf.assign(other, false, true), vx::RC_OK);
  EXPECT_EQ(perf.m_performance[0], 20u);
}

TEST_F(RecordsTest, StatisticsAddUpTheirLastEightWords) {
  cAVSStatistics a, b;
  for (int i = 0; i < 13; ++i) {
    a.m_stat[i] = 1000 + i;
    b.m_stat[i] = 1;
  }
  // The largest value is placed in the last word so that adding 1 shows the wrap to 0.
  a.m_stat[12] = 0xFFFFFFFF;
  // A value in an inherited word shows that the operation leaves the base levels alone.
  b.m_taskStat[0] = 42;
  // For two statistics records the third argument does not mean check only: the words from index 5
  // on are added to the target. Word 5 goes from 1005 to 1006, while the first five words and the
  // inherited ones stay.
  EXPECT_EQ(a.assign(b, false, true), vx::RC_OK);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.m_stat[i], 1000u + i) << i;
  for (int i = 5; i < 12; ++i) EXPECT_EQ(a.m_stat[i], 1001u + i) << i;
  EXPECT_EQ(a.m_stat[12], 0u) << "modulo 2^32";
  EXPECT_EQ(a.m_taskStat[0], 0u);
}

TEST_F(RecordsTest, ProtectionFromScanSettingsKeepsProtectionFields) {
  cScanSettings scan;
  scan.m_scanOption3 = 0;
  scan.m_policyField[2] = 5;
  cProtectionSettings ps;
  ps.m_maxNestingLevel = 9;
  ps.m_protectionText.set(L"keep");
  // The scan settings are a base of the protection settings, so the shared fields are overwritten,
  // and the nesting level and the text, which the source does not have, keep their values.
  EXPECT_EQ(ps.assign(scan, false, false), vx::RC_OK);
  EXPECT_EQ(ps.m_scanOption3, 0u);
  EXPECT_EQ(ps.m_policyField[2], 5u);
  EXPECT_EQ(ps.m_maxNestingLevel, 9u);
  EXPECT_EQ(ps.m_protectionText.str(), L"keep");

  cProtectionSettings source;
  source.m_maxNestingLevel = 4;
  source.m_protectionText.set(L"text");
  cObjectPathMask mask;
  mask.m_pathMask.set(L"*.exe");
  source.m_pathMaskList1.push_back(mask);
  cProtectionSettings target;
  // Source and target have the same type, so strict passes. The list is copied element by element
  // with strings of its own; source and target both release theirs at the end.
  EXPECT_EQ(source.copy(target, true), vx::RC_OK);
  EXPECT_EQ(target.m_maxNestingLevel, 4u);
  EXPECT_EQ(target.m_protectionText.str(), L"text");
  ASSERT_EQ(target.m_pathMaskList1.count(), 1u);
  EXPECT_EQ(target.m_pathMaskList1[0].m_pathMask.str(), L"*.exe");
}

TEST_F(RecordsTest, ClearExWithoutDescriptorLeavesTheRecord) {
  cDetectObjectInfo d;
  d.m_detectType = 3;
  d.m_headerWord = 9;
  // This fixture registers no descriptors, so clearEx has nothing to rebuild the record from. It
  // must fail before it touches a field; RecordRegistryTest covers the case where it succeeds.
  EXPECT_TRUE(vx::failed(d.clearEx()));
  EXPECT_EQ(d.m_detectType, 3u);
  EXPECT_EQ(d.m_headerWord, 9u);
}

// ------------------------------------------------------------ golden bytes
TEST_F(RecordsTest, StatisticsImageGolden) {
  cAVSStatistics s;
  // The four bytes differ, so the image shows their order: 44 33 22 11 at offset 48, followed by
  // four zero bytes because the date has 64 bits.
  s.setBasesDate(0x11223344);
  s.recordCount() = 3213;
  s.virusCount() = 1;
  std::vector<uint8_t> img = vxrec::Image(s);
  const std::vector<uint8_t> golden = {
      0,    0,    0,    0,    1, 0, 0, 0,                                                  // table, header word
      0,    0,    0,    0,    0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // task statistics
      0,    0,    0,    0,    2, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,     // performance
      0,    0,    0,    0,    0, 0, 0, 0,                                                  // 40, 44
      0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0,                                                  // 48: bases date
      0x8D, 0x0C, 0,    0,                                                                 // 56: record count
      0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0,    0,                             // 60..71
      1,    0,    0,    0,                                                                 // 72: virus count
      0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0};    // 76..91
  EXPECT_EQ(img, golden);
  EXPECT_EQ(img.size(), s.sizeOfStr());
}

TEST_F(RecordsTest, LayoutSizesAndDefaultsAtTheirOffsets) {
  // An untouched record is imaged, so the words read below are the constructor's defaults at their
  // fixed offsets.
  cScanProcessInfo pi;
  std::vector<uint8_t> p = vxrec::Image(pi);
  ASSERT_EQ(p.size(), 72u);
  EXPECT_EQ(WordAt(p, 8), 0u);
  EXPECT_EQ(WordAt(p, 12), 0xFFFFFFFFu);
  EXPECT_EQ(WordAt(p, 20), 0u);
  EXPECT_EQ(WordAt(p, 32), 0xFFFFFFFFu);
  EXPECT_EQ(WordAt(p, 68), 0u);

  cDetectObjectInfo d;
  d.m_objectName.set(L"name");
  d.m_statusReason = 7;
  std::vector<uint8_t> di = vxrec::Image(d);
  ASSERT_EQ(di.size(), 192u);
  EXPECT_EQ(WordAt(di, 8), 0xFFFFFFFFu);
  EXPECT_EQ(WordAt(di, 52), 2u);
  EXPECT_EQ(WordAt(di, 60), 1u);   // object status
  // In the image a string shows its length in characters, so "name" gives 4.
  EXPECT_EQ(WordAt(di, 72), 4u);   // object name length
  EXPECT_EQ(WordAt(di, 112), 7u);  // not-processed reason

  cProtectionSettings ps;
  std::vector<uint8_t> pr = vxrec::Image(ps);
  ASSERT_EQ(pr.size(), 276u);
  struct At {
    // The offset is also printed on failure, since a wrong value alone would not tell which field
    // moved.
    size_t offset;
    uint32_t value;
  } words[] = {{44, 1},      {48, 1},    {80, 0},  {84, 4},           {88, 15},
               {92, 0xFFFF}, {148, 100}, {216, 1}, {224, 0xFFFFFFFF}, {252, 0}};
  for (const At& w : words) EXPECT_EQ(WordAt(pr, w.offset), w.value) << w.offset;

  cAVSSettings as;
  std::vector<uint8_t> a = vxrec::Image(as);
  // The same total size as the protection settings, but other fields and defaults, so the size
  // alone cannot tell the two layouts apart.
  ASSERT_EQ(a.size(), 276u);
  struct At2 {
    size_t offset;
    uint32_t value;
  } aw[] = {{156, 1}, {160, 0}, {192, 15}, {196, 0xFFFFFFFF}, {220, 15}, {252, 36}, {260, 1}, {272, 0}};
  for (const At2& w : aw) EXPECT_EQ(WordAt(a, w.offset), w.value) << w.offset;
  // A new settings record is not empty: its constructor already puts one named entry into the
  // list.
  ASSERT_EQ(as.m_baseSettingList.count(), 1u);
  EXPECT_EQ(as.m_baseSettingList[0].m_settingValue, 32u);
  EXPECT_EQ(as.m_baseSettingList[0].m_settingName.str(), L"pdm");

  cAVSUpdateInfo up;
  up.m_updateType = 8;
  std::vector<uint8_t> u = vxrec::Image(up);
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(WordAt(u, 8), 8u);
}

}  // namespace

namespace {

TEST_F(RecordsTest, MemChunkSizes) {
  cMemChunk chunk(kernel_.root());
  // For reserve the largest size is an ordinary request that cannot be met, so it answers null.
  // exact_size below gives the same value another meaning.
  EXPECT_EQ(chunk.reserve(0xFFFFFFFF, true), nullptr);
  auto* p = static_cast<char*>(chunk.reserve(16, false));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(chunk.allocated, 16u);
  // reserve sets used to the requested size at once, before anything is written.
  EXPECT_EQ(chunk.used, 16u);
  std::memcpy(p, "0123456789abcdef", 16);
  EXPECT_EQ(chunk.reserve(8, true), p) << "a smaller request keeps the buffer";
  EXPECT_EQ(chunk.used, 8u);
  EXPECT_EQ(chunk.allocated, 16u);
  auto* grown = static_cast<char*>(chunk.reserve(64, true));
  ASSERT_NE(grown, nullptr);
  // All 16 old bytes are still there although used had dropped to 8: what is kept follows the old
  // allocation, not the used size.
  EXPECT_EQ(std::memcmp(grown, "0123456789abcdef", 16), 0) << "keep preserves the contents";
  EXPECT_EQ(chunk.exact_size(64, true), grown);
  // Set by hand to differ from the allocated 64, first to show that an equal size changes nothing,
  // then to give the trim below its length.
  chunk.used = 10;
  EXPECT_EQ(chunk.exact_size(64, true), grown);
  EXPECT_EQ(chunk.used, 10u) << "an equal size leaves even the used size alone";
  // Here 0xFFFFFFFF means the used size: the buffer is cut from 64 bytes to 10 and its contents
  // are kept.
  ASSERT_NE(chunk.exact_size(0xFFFFFFFF, true), nullptr);
  EXPECT_EQ(chunk.allocated, 10u);
  EXPECT_EQ(std::memcmp(chunk.data, "0123456789", 10), 0);
  // Size 0 releases the buffer, so in this case null is the expected answer and not a failure.
  EXPECT_EQ(chunk.exact_size(0, true), nullptr);
  EXPECT_EQ(chunk.data, nullptr);
  EXPECT_EQ(chunk.allocated, 0u);

  cMemChunk orphan(nullptr);  // no owner: no buffer, and sizes stay 0
  EXPECT_EQ(orphan.reserve(32, false), nullptr);
  EXPECT_EQ(orphan.allocated, 0u);
  EXPECT_EQ(orphan.used, 0u);
}

}  // namespace
