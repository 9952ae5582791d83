/*
 * Pins the byte format of containers: a 64-bit entry count, then a 32-bit tag, a 32-bit kind and
 * the value for each entry, all big-endian. Array elements have a kind but no tag. The golden
 * tests build a container, compare the result of Encode with bytes written as hex, then run those
 * bytes through Decode and read values back. The later tests cover entry order, input the decoder
 * tolerates, the append mode and the error for array slots that were not set.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cctool/serialization/stldt_container_impl.h"
#include "golden.h"

namespace {

using namespace cctool::Serialization;
using Bytes = std::vector<unsigned char>;
namespace St = StlDTree;

Bytes Encode(const Container& c) {
  Bytes out;
  // A failed expectation does not stop the test here, so the caller still receives whatever is in
  // the buffer.
  EXPECT_TRUE(c.GetBinary(out, false));
  return out;
}

// The result is empty when the bytes are rejected, so tests assert on it before using it.
std::shared_ptr<Container> Decode(const Bytes& b) {
  return St::CreateContainer(b.data(), static_cast<unsigned>(b.size()));
}

// Gets the size from the node without encoding. The cast throws std::bad_cast if the container is
// not a ContainerImpl.
uint32_t MeasuredSize(const Container& c) { return dynamic_cast<const St::ContainerImpl&>(c).Node()->GetBinarySize(); }

// tag 1 = unsigned 32-bit 5, tag 2 = narrow string "abc"
const char kWorkedExample[] =
    "00 00 00 00 00 00 00 02"
    "00 00 00 01 00 00 00 06 00 00 00 05"
    "00 00 00 02 00 00 00 09 00 00 00 00 00 00 00 03 61 62 63";

// The root has no tag or kind of its own, so an empty one is nothing but its zero count.
TEST(EncodingTest, EmptyRootIsEightZeroBytes) {
  auto c = St::CreateContainer();
  EXPECT_EQ(Encode(*c), Hex("00 00 00 00 00 00 00 00"));
  auto back = Decode(Hex("00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(back);
  EXPECT_EQ(Encode(*back), Hex("0000000000000000"));
}

TEST(EncodingTest, WorkedExampleBothWays) {
  auto c = St::CreateContainer();
  // Set in reverse tag order on purpose, as the encoding must still put tag 1 first. The names
  // leave no trace in the bytes.
  c->Set(Tag(2, L"name"), "abc");
  c->Set(Tag(1, L"size"), 5u);
  // 8 for the count, 12 for tag 1 (tag, kind, four value bytes) and 19 for tag 2 (tag, kind,
  // 8-byte length, three characters).
  EXPECT_EQ(MeasuredSize(*c), 39u);
  EXPECT_EQ(Encode(*c), Hex(kWorkedExample));

  auto back = Decode(Hex(kWorkedExample));
  ASSERT_TRUE(back);
  unsigned u = 0;
  std::string s;
  // Lookup goes by number alone: this name differs from the one used when setting, and decoded
  // entries have none.
  back->Get(Tag(1, L"any name"), u);
  back->Get(Tag(2, L""), s);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(s, "abc");
}

// The C++ type of each argument selects the kind, so the casts and literal suffixes matter:
// dropping the cast on tag 3 would store kind 5 in four bytes instead of kind 3 in two.
TEST(EncodingTest, EveryKindGolden) {
  auto c = St::CreateContainer();
  c->Set(Tag(1, L""), 'A');
  c->Set(Tag(2, L""), static_cast<unsigned char>(0xFE));
  c->Set(Tag(3, L""), static_cast<short>(-2));
  c->Set(Tag(4, L""), static_cast<unsigned short>(0x1234));
  c->Set(Tag(5, L""), -2);
  c->Set(Tag(6, L""), 0x89ABCDEFu);
  c->Set(Tag(7, L""), -2LL);
  c->Set(Tag(8, L""), 0x0102030405060708ULL);
  // The explicit length keeps the embedded zero, which a plain literal would end at.
  c->Set(Tag(9, L""), std::string("a\0b", 3));
  // Each wide character is written as four bytes, so 0x1F600 stays one element and the count is 4.
  // This needs a 32-bit wchar_t.
  c->Set(Tag(10, L""), std::wstring{0x41, 0xE9, 0x20AC, 0x1F600});
  c->Set(Tag(11, L""), true);
  c->Set(Tag(12, L""), Bytes{0xDE, 0xAD});
  // A version has no kind of its own: it is written as an array (kind 13) of two unsigned shorts,
  // major then minor.
  c->Set(Tag(0xFF00, L""), version_t{1, 1});
  const Bytes golden =
      Hex("00 00 00 00 00 00 00 0d"
          "00000001 00000001 41"
          "00000002 00000002 fe"
          "00000003 00000003 fffe"
          "00000004 00000004 1234"
          "00000005 00000005 fffffffe"
          "00000006 00000006 89abcdef"
          "00000007 00000007 fffffffffffffffe"
          "00000008 00000008 0102030405060708"
          "00000009 00000009 0000000000000003 610062"
          "0000000a 0000000a 0000000000000004 00000041 000000e9 000020ac 0001f600"
          "0000000b 0000000b 01"
          "0000000c 0000000c 0000000000000002 dead"
          "0000ff00 0000000d 0000000000000002 00000004 0001 00000004 0001");
  EXPECT_EQ(MeasuredSize(*c), golden.size());
  EXPECT_EQ(Encode(*c), golden);

  auto back = Decode(golden);
  ASSERT_TRUE(back);
  // Encoding again checks all the entries, while the reads below cover only four of them.
  EXPECT_EQ(Encode(*back), golden);
  std::string s;
  std::wstring w;
  long long ll = 0;
  version_t v{};
  back->Get(Tag(9, L""), s);
  back->Get(Tag(10, L""), w);
  back->Get(Tag(7, L""), ll);
  back->Get(Tag(0xFF00, L""), v);
  EXPECT_EQ(s, std::string("a\0b", 3));
  EXPECT_EQ(w, (std::wstring{0x41, 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(ll, -2);
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 1);
}

TEST(EncodingTest, NestedShapesGolden) {
  auto c = St::CreateContainer();
  auto a = c->CreateArray(Tag(7, L""), 2);
  a->CreateContainer(0)->Set(Tag(3, L""), static_cast<unsigned char>(9));
  // An empty array still fills its slot and is written as its kind followed by a zero count.
  a->CreateArray(1, 0);
  const Bytes golden =
      Hex("0000000000000001"
          "00000007 0000000d 0000000000000002"
          "  0000000e 0000000000000001 00000003 00000002 09"
          "  0000000d 0000000000000000");
  EXPECT_EQ(Encode(*c), golden);
  auto back = Decode(golden);
  ASSERT_TRUE(back);
  auto ba = back->GetArray(Tag(7, L""));
  ASSERT_EQ(ba->Size(), 2u);
  unsigned char uc = 0;
  ba->GetContainer(0)->Get(Tag(3, L""), uc);
  EXPECT_EQ(uc, 9);
  EXPECT_EQ(ba->GetArray(1)->Size(), 0u);
}

TEST(EncodingTest, EntriesAreWrittenInAscendingTagOrder) {
  auto c = St::CreateContainer();
  c->Set(Tag(0xFF00, L""), static_cast<unsigned char>(1));
  // Tags sort as unsigned numbers. A signed comparison would make this one negative and put it
  // first.
  c->Set(Tag(0x80000000u, L""), static_cast<unsigned char>(3));
  c->Set(Tag(2, L""), static_cast<unsigned char>(2));
  EXPECT_EQ(Encode(*c), Hex("0000000000000003"
                            "00000002 00000002 02"
                            "0000ff00 00000002 01"
                            "80000000 00000002 03"));
}

TEST(EncodingTest, DecoderAcceptsAnyOrderAndKeepsLaterDuplicate) {
  const Bytes ascending = Hex("0000000000000002 00000001 00000002 0a 00000002 00000002 0b");
  const Bytes descending = Hex("0000000000000002 00000002 00000002 0b 00000001 00000002 0a");
  // The count of 3 includes the repeated tag. The later entry replaces the kind as well as the
  // value: tag 1 starts as kind 2 holding 10 and ends as kind 5 holding 7.
  const Bytes duplicate = Hex("0000000000000003 00000001 00000002 0a 00000002 00000002 0b 00000001 00000005 00000007");
  auto a = Decode(ascending);
  auto d = Decode(descending);
  auto dup = Decode(duplicate);
  ASSERT_TRUE(a && d && dup);
  EXPECT_EQ(Encode(*d), ascending);
  int later = 0;
  dup->Get(Tag(1, L""), later);
  EXPECT_EQ(later, 7);
}

TEST(EncodingTest, ReaderQuirksOfWellFormedInput) {
  // A boolean byte other than 0 or 1 is true; trailing bytes are ignored; a
  // byte vector's count is read by its low 32 bits.
  auto b = Decode(Hex("0000000000000001 00000001 0000000b 02 ffffff"));
  ASSERT_TRUE(b);
  bool flag = false;
  b->Get(Tag(1, L""), flag);
  EXPECT_TRUE(flag);
  // Encoding does not reproduce the input: the boolean 02 comes back as 01 and the trailing bytes
  // are gone.
  EXPECT_EQ(Encode(*b), Hex("0000000000000001 00000001 0000000b 01"));

  // The count field reads 2^32 + 2, whose low half is 2, matching the two bytes that follow.
  auto v = Decode(Hex("0000000000000001 00000001 0000000c 00000001 00000002 abcd"));
  ASSERT_TRUE(v);
  Bytes got;
  v->Get(Tag(1, L""), got);
  EXPECT_EQ(got, Hex("abcd"));
}

TEST(EncodingTest, AppendKeepsHeaderAndPlainFormReplaces) {
  auto c = St::CreateContainer();
  c->Set(Tag(1, L""), 5u);
  c->Set(Tag(2, L""), "abc");
  const Bytes header(20, 0xAA);
  Bytes out = header;
  EXPECT_TRUE(c->GetBinary(out, true));
  EXPECT_EQ(out, Concat({header, Hex(kWorkedExample)}));
  // The buffer still holds the header and the first encoding, so this also shows that old contents
  // are dropped.
  EXPECT_TRUE(c->GetBinary(out, false));
  EXPECT_EQ(out, Hex(kWorkedExample));
}

TEST(EncodingTest, UnsetArraySlotRaisesInvalidDataAndLeavesOutputAlone) {
  auto c = St::CreateContainer();
  auto a = c->CreateArray(Tag(1, L""), 3);
  a->Set(0, 1);
  a->Set(2, 3);
  // In both modes the caller's buffer must survive the throw unchanged, even though slot 0 could
  // have been written before the gap at slot 1 was reached.
  for (bool append : {false, true}) {
    Bytes out = {1, 2, 3};
    try {
      c->GetBinary(out, append);
      ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& e) {
      EXPECT_NE(std::string(e.what()).find("index=1"), std::string::npos) << e.what();
    }
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
  }
  // Measuring fails in the same way as encoding, so a size is never reported for an incomplete
  // array.
  EXPECT_THROW(MeasuredSize(*c), InvalidDataError);
  a->Set(1, 2);
  Bytes out;
  EXPECT_TRUE(c->GetBinary(out, false));
  EXPECT_EQ(Decode(out)->GetArray(Tag(1, L""))->Size(), 3u);
}

TEST(EncodingTest, ValueFactoryMakesOnlyKnownKinds) {
  for (uint32_t id = 0; id <= 16; ++id) {
    auto v = St::detail::ValueFactory::Create(static_cast<St::detail::TypeIdEnum>(id));
    // Kinds 1 to 14 exist; 0 and the values just above the range must give an empty result.
    if (id == 0 || id > 14) {
      EXPECT_FALSE(v) << id;
    } else {
      ASSERT_TRUE(v) << id;
      EXPECT_EQ(v->GetType(), id);
    }
  }
}

}  // namespace
