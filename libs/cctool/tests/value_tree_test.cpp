/*
 * Exercises the container tree that CreateContainer hands out: values go in under a Tag or into
 * numbered array slots and must come back as the kind that was written. The kind-against-kind test
 * drives the container through the two callbacks of Kind, while the others call Set and Get
 * directly. Failing reads are checked from two sides: the error that is raised, and the caller's
 * variable, which must keep its earlier value. Containers and arrays are reached through shared
 * handles, so the tests also follow what happens when an entry is replaced or its root goes away.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cctool/serialization/stldt_container_impl.h"

namespace {

using namespace cctool::Serialization;
using StlDTree::CreateContainer;

const Tag kCount(5, L"count");

// Writes and reads one kind of value through the container interface, so
// every pair of kinds can be tried against each other.
struct Kind {
  const char* name;
  std::function<void(Container&, const Tag&)> set;
  std::function<bool(const Container&, const Tag&)> get_matches;  // throws on failure
};

// T picks the Set and Get overloads under test. Both callbacks hold their own copy of the value,
// so a Kind can outlive the call that made it.
template <typename T>
Kind MakeKind(const char* name, T value) {
  return Kind{name, [value](Container& c, const Tag& t) { c.Set(t, value); },
              [value](const Container& c, const Tag& t) {
                // The values in AllKinds differ from T{}, so a Get that wrote nothing would
                // compare unequal instead of passing.
                T got{};
                c.Get(t, got);
                return got == value;
              }};
}

// Several values fit their own kind but not its signed twin: 54321 is above 32767, and 4000000000
// is above the largest int. The string is built with an explicit length of 3 so that its embedded
// zero is kept.
std::vector<Kind> AllKinds() {
  return {
      MakeKind<unsigned char>("uchar", 200),
      MakeKind<char>("char", 'z'),
      MakeKind<short>("short", -12345),
      MakeKind<unsigned short>("ushort", 54321),
      MakeKind<int>("int", -7),
      MakeKind<unsigned int>("uint", 4000000000u),
      MakeKind<long long>("llong", -1234567890123LL),
      MakeKind<unsigned long long>("ullong", 18000000000000000000ULL),
      MakeKind<std::string>("string", std::string("a\0b", 3)),
      MakeKind<std::wstring>("wstring", L"w\u20ac"),
      MakeKind<bool>("bool", true),
      MakeKind<std::vector<unsigned char>>("bytes", {1, 0, 255}),
  };
}

TEST(ValueTreeTest, EveryKindReadsBackOnlyAsItself) {
  const auto kinds = AllKinds();
  for (const auto& written : kinds) {
    auto c = CreateContainer();
    written.set(*c, kCount);
    for (const auto& read : kinds) {
      SCOPED_TRACE(std::string(written.name) + " read as " + read.name);
      // Comparing addresses works because both loops hand out references into the same vector.
      if (&read == &written) {
        EXPECT_TRUE(read.get_matches(*c, kCount));
        continue;
      }
      try {
        read.get_matches(*c, kCount);
        ADD_FAILURE() << "no error";
      } catch (const ContainerElementAccessError& e) {
        EXPECT_EQ(e.Reason(), ContainerElementAccessError::InvalidType);
        EXPECT_EQ(e.TagId(), 5u);
        EXPECT_EQ(e.TagName(), L"count");
      }
    }
  }
}

TEST(ValueTreeTest, EveryKindRoundTripsThroughArraySlots) {
  auto c = CreateContainer();
  auto a = c->CreateArray(Tag(1, L"a"), 12);
  // The casts choose the overload; a bare 200 would be stored as an int and the unsigned char read
  // below would fail.
  a->Set(0, static_cast<unsigned char>(200));
  a->Set(1, 'z');
  a->Set(2, static_cast<short>(-2));
  a->Set(3, static_cast<unsigned short>(65535));
  a->Set(4, -7);
  a->Set(5, 7u);
  a->Set(6, -1LL);
  a->Set(7, ~0ULL);
  a->Set(8, "narrow");
  a->Set(9, L"wide");
  a->Set(10, false);
  a->Set(11, std::vector<unsigned char>{9, 8});
  // Reads go through a second handle fetched from the container, which shows that values set after
  // CreateArray are seen in the stored array.
  std::shared_ptr<const Array> r = c->GetArray(Tag(1, L"a"));
  unsigned char uc = 0;
  char ch = 0;
  short s = 0;
  unsigned short us = 0;
  int i = 0;
  unsigned u = 0;
  long long ll = 0;
  unsigned long long ull = 0;
  std::string n;
  std::wstring w;
  // Starts as the opposite of the stored false, so a read that does nothing is noticed.
  bool b = true;
  std::vector<unsigned char> v;
  r->Get(0, uc);
  r->Get(1, ch);
  r->Get(2, s);
  r->Get(3, us);
  r->Get(4, i);
  r->Get(5, u);
  r->Get(6, ll);
  r->Get(7, ull);
  r->Get(8, n);
  r->Get(9, w);
  r->Get(10, b);
  r->Get(11, v);
  EXPECT_EQ(uc, 200);
  EXPECT_EQ(ch, 'z');
  EXPECT_EQ(s, -2);
  EXPECT_EQ(us, 65535);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(ll, -1);
  EXPECT_EQ(ull, ~0ULL);
  EXPECT_EQ(n, "narrow");
  EXPECT_EQ(w, L"wide");
  EXPECT_FALSE(b);
  EXPECT_EQ(v, (std::vector<unsigned char>{9, 8}));
  int wrong = 42;
  try {
    r->Get(8, wrong);
    FAIL();
  } catch (const ArrayElementAccessError& e) {
    EXPECT_EQ(e.Reason(), ArrayElementAccessError::InvalidType);
    EXPECT_EQ(e.Index(), 8u);
  }
  EXPECT_EQ(wrong, 42);
}

TEST(ValueTreeTest, FailedReadKeepsCallersValueAndNamesTheElement) {
  auto c = CreateContainer();
  c->Set(kCount, 7);
  int i = 0;
  c->Get(kCount, i);
  EXPECT_EQ(i, 7);
  unsigned int u = 99;
  try {
    c->Get(kCount, u);
    FAIL();
  } catch (const cctool::Error& e) {
    std::string what = e.what();
    // rfind with position 0 can match at the very start alone, which makes this a prefix test. The
    // text between prefix and tail is left unchecked.
    EXPECT_EQ(what.rfind("ContainerElementAccessError occured at cctool/src/serialization/stldt_container_impl(", 0),
              0u)
        << what;
    const std::string tail =
        "). Subsystem: 0x0. Code: 0x0. Description: container element has invalid type, tag-id=5, tag-name=count.";
    // Without this check a shorter message would make the unsigned subtraction below wrap, and
    // substr would throw.
    ASSERT_GE(what.size(), tail.size());
    EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
  }
  EXPECT_EQ(u, 99u);
  std::string missing = "keep";
  try {
    c->Get(Tag(6, L"gone"), missing);
    FAIL();
  } catch (const ContainerElementAccessError& e) {
    EXPECT_EQ(e.Reason(), ContainerElementAccessError::NotFound);
    EXPECT_NE(std::string(e.what()).find("container element not found, tag-id=6, tag-name=gone."), std::string::npos);
  }
  EXPECT_EQ(missing, "keep");
}

TEST(ValueTreeTest, SetReplacesEntryOfAnyKindAndIdAloneSelects) {
  auto c = CreateContainer();
  c->Set(kCount, 7);
  // The id is again 5 and the name differs, yet the int entry is replaced; reading through kCount
  // then finds the string.
  c->Set(Tag(5, L"other name"), "x");
  std::string s;
  c->Get(kCount, s);
  EXPECT_EQ(s, "x");
  int i = 0;
  EXPECT_THROW(c->Get(kCount, i), ContainerElementAccessError);
  // A container replaces the string; a scalar replaces the container.
  auto inner = c->CreateContainer(kCount);
  EXPECT_FALSE(inner->Exists(Tag(1, L"x")));
  EXPECT_THROW(c->Get(kCount, s), ContainerElementAccessError);
  c->Set(kCount, true);
  // The bool took the place of the container, so the entry exists but is of the wrong kind.
  EXPECT_THROW(c->GetContainer(kCount), ContainerElementAccessError);
}

TEST(ValueTreeTest, FreshTreeHasNoEntriesAndNoNames) {
  auto c = CreateContainer();
  for (uint32_t id : {0u, 1u, 0xFF00u, 0xFFFFFFFFu}) EXPECT_FALSE(c->Exists(Tag(id, L"")));
  std::vector<std::wstring> names = {L"left"};
  c->Set(kCount, 1);
  c->GetFieldNames(names);
  // The vector passed in keeps its old content and gains no name, although an entry has been set.
  EXPECT_EQ(names, std::vector<std::wstring>{L"left"});
  EXPECT_TRUE(c->Exists(Tag(5, L"any")));
}

TEST(ValueTreeTest, ArraySlotsOutsideOrUnsetAreNotFound) {
  auto c = CreateContainer();
  auto a = c->CreateArray(Tag(1, L"a"), 3);
  EXPECT_EQ(a->Size(), 3u);
  struct Case {
    // With three slots, index 1 is inside the array but unset, 3 is the first index past the end,
    // and 0xFFFFFFFF is the largest index possible.
    uint32_t index;
  } const cases[] = {{1}, {3}, {0xFFFFFFFFu}};
  for (const auto& k : cases) {
    int v = 5;
    try {
      a->Get(k.index, v);
      ADD_FAILURE() << "index " << k.index;
    } catch (const ArrayElementAccessError& e) {
      EXPECT_EQ(e.Reason(), ArrayElementAccessError::NotFound);
      EXPECT_EQ(e.Index(), k.index);
      EXPECT_NE(
          std::string(e.what()).find("Description: array element not found, index=" + std::to_string(k.index) + "."),
          std::string::npos);
    }
    EXPECT_EQ(v, 5);
  }
  // Writing past the end is an error and does not grow the array, as the unchanged size below
  // confirms.
  EXPECT_THROW(a->Set(3, 1), ArrayElementAccessError);
  EXPECT_THROW(a->CreateContainer(3), ArrayElementAccessError);
  EXPECT_THROW(a->GetArray(7), ArrayElementAccessError);
  EXPECT_EQ(a->Size(), 3u);
}

TEST(ValueTreeTest, VersionIsAnArrayOfTwoUnsignedShorts) {
  const Tag vt(0xFF00, L"__VersionInfo");
  auto c = CreateContainer();
  c->Set(vt, version_t{1, 2});
  version_t v{9, 9};
  c->Get(vt, v);
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 2);
  // The version can also be read as a plain array, with major in slot 0 and minor in slot 1, both
  // unsigned short.
  auto a = c->GetArray(vt);
  ASSERT_EQ(a->Size(), 2u);
  unsigned short major = 0;
  a->Get(0, major);
  EXPECT_EQ(major, 1);

  // Failing reads leave the record untouched.
  version_t kept{7, 8};
  EXPECT_THROW(c->Get(Tag(1, L"none"), kept), ContainerElementAccessError);
  a->Set(1, 5);  // minor of another kind
  // The container entry is an array as expected, so the error comes from the slot. Slot 0 still
  // holds a readable 1, and kept.major staying 7 shows that no half-read version reaches the
  // caller.
  EXPECT_THROW(c->Get(vt, kept), ArrayElementAccessError);
  c->Set(vt, 3);  // not an array at all
  EXPECT_THROW(c->Get(vt, kept), ContainerElementAccessError);
  EXPECT_EQ(kept.major, 7);
  EXPECT_EQ(kept.minor, 8);
}

TEST(ValueTreeTest, HandlesShareNodesAndKeepSubtreesAlive) {
  // Declared outside the block so that it is the one handle left once root and created are gone;
  // the subtree must survive on it alone.
  std::shared_ptr<Container> inner;
  {
    auto root = CreateContainer();
    auto created = root->CreateContainer(Tag(3, L"sub"));
    created->Set(Tag(1, L"x"), 11);
    inner = root->GetContainer(Tag(3, L"sub"));
    inner->Set(Tag(2, L"y"), 22);  // visible through the other handle
    int y = 0;
    created->Get(Tag(2, L"y"), y);
    EXPECT_EQ(y, 22);
  }
  int x = 0;
  inner->Get(Tag(1, L"x"), x);
  EXPECT_EQ(x, 11);
}

// The not-found message includes the tag name in narrow form. Building it fails for this name, so
// the caller gets the conversion error in place of the access error.
TEST(ValueTreeTest, NonAsciiTagNameOfMissingEntryRaisesConversionError) {
  auto c = CreateContainer();
  int v = 0;
  try {
    c->Get(Tag(4, L"caf\u00e9"), v);
    FAIL();
  } catch (const ContainerElementAccessError&) {
    // ContainerElementAccessError is also a cctool::Error, so its handler has to stand first or
    // the one below would take it.
    FAIL() << "the name cannot be narrowed in the C locale";
  } catch (const cctool::Error& e) {
    std::string what = e.what();
    // The prefix carries the plain type name; an access error would begin with
    // "ContainerElementAccessError".
    EXPECT_EQ(what.rfind("Error occured at ", 0), 0u);
    EXPECT_NE(what.find(". Description: conv_to_char called wcstombs() and failed."), std::string::npos);
  }
}

}  // namespace
