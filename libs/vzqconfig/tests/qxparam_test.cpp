/*
 * Exercises the QXPARAM value tree: string, list and nested-set values held by name in a Params.
 * Most tests build a tree, act on it, and compare the text from Dump with an expected literal, so
 * names, nesting and contents are checked in one step. Calls that must fail go through
 * RaisesTreeError with a numeric code, often followed by a check that the tree kept its former
 * state. Copies and merges are also checked for independence from their source.
 */
#include <gtest/gtest.h>

#include <memory>

#include "test_util.h"
#include "vzqconfig/qxparam.h"

using QXPARAM::ArrayValue;
using QXPARAM::Params;
using QXPARAM::ParamsValue;
using QXPARAM::StringValue;
using vzqtest::Dump;
using vzqtest::RaisesTreeError;

namespace {

// A value whose kind code names no class, or names a class it is not.
class OddValue : public QXPARAM::Value {
 public:
  explicit OddValue(int32_t kind) : Value(kind) {}
  // Returns a heap object that the caller must own, and passes the odd kind on, so a clone is as
  // unacceptable as its original.
  Value* NewVal() const override { return new OddValue(type_); }
};

// An empty list of items gives an array of size 0, which StringValueTextAndKind uses just for its
// kind.
ArrayValue List(std::initializer_list<const char*> items) {
  ArrayValue a;
  for (const char* i : items) a.AddValue(StringValue(i));
  return a;
}

TEST(QxParam, FlagsAgainstErrorCodes) {
  enum Op { kAdd, kGet, kDel };
  struct Case {
    Op op;
    bool present;
    bool flag;
    int32_t error;      // -1: no error
    const char* after;  // the set afterwards
  };
  // All twelve combinations of operation, presence and flag. The flag turns a quiet outcome into
  // an error: adding over an existing name keeps 'old' either way, but raises 3 with the flag;
  // getting or deleting an absent name raises 2 with it.
  const Case cases[] = {
      {kAdd, false, false, -1, "{k:'new'}"}, {kAdd, false, true, -1, "{k:'new'}"}, {kAdd, true, false, -1, "{k:'old'}"},
      {kAdd, true, true, 3, "{k:'old'}"},    {kGet, false, false, -1, "{}"},       {kGet, false, true, 2, "{}"},
      {kGet, true, false, -1, "{k:'old'}"},  {kGet, true, true, -1, "{k:'old'}"},  {kDel, false, false, -1, "{}"},
      {kDel, false, true, 2, "{}"},          {kDel, true, false, -1, "{}"},        {kDel, true, true, -1, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " present " << c.present << " flag " << c.flag);
    Params p;
    if (c.present) p.AddParam("k", StringValue("old"), true);
    QXPARAM::Value* got = nullptr;
    auto run = [&] {
      switch (c.op) {
        case kAdd:
          p.AddParam("k", StringValue("new"), c.flag);
          break;
        case kGet:
          got = p.GetParam("k", c.flag);
          break;
        case kDel:
          p.DelParam("k", c.flag);
          break;
      }
    };
    if (c.error >= 0) {
      EXPECT_TRUE(RaisesTreeError(run, c.error));
    } else {
      run();
    }
    // Checked after failures too, so an operation that raises must leave the set as it was.
    EXPECT_EQ(Dump(p), c.after);
    if (c.op == kGet && c.error < 0) {
      if (c.present) {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(static_cast<StringValue*>(got)->GetValue(), "old");
      } else {
        EXPECT_EQ(got, nullptr);
      }
    }
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(p.DoesExist("k"), std::string(c.after) != "{}");
  }
}

TEST(QxParam, MergeExample) {
  Params target;
  target.AddParam("a", StringValue("1"), true);
  target.AddParam("L", List({"x", "y"}), true);
  ParamsValue ts;
  ts.GetValue().AddParam("p", StringValue("1"), true);
  ts.GetValue().AddParam("q", StringValue("2"), true);
  target.AddParam("s", ts, true);

  Params source;
  source.AddParam("a", StringValue("2"), true);
  source.AddParam("L", List({"z"}), true);
  ParamsValue ss;
  ss.GetValue().AddParam("q", StringValue("3"), true);
  ss.GetValue().AddParam("r", StringValue("4"), true);
  source.AddParam("s", ss, true);
  source.AddParam("n", StringValue("5"), true);
  // Taken before the merge to show that Split leaves its source alone.
  const std::string source_before = Dump(source);

  // Strings and lists are replaced whole, so L becomes ['z'] and not ['x','y','z']. Two sets under
  // one name merge key by key: p stays 1, q turns from 2 to 3, and r is added.
  target.Split(source);
  EXPECT_EQ(Dump(target), "{L:['z'],a:'2',n:'5',s:{p:'1',q:'3',r:'4'}}");
  EXPECT_EQ(Dump(source), source_before);
}

TEST(QxParam, MergeSetOverStringAndIntoItself) {
  Params target;
  target.AddParam("x", StringValue("plain"), true);
  Params source;
  ParamsValue nested;
  nested.GetValue().AddParam("deep", StringValue("1"), true);
  source.AddParam("x", nested, true);
  target.Split(source);
  EXPECT_EQ(Dump(target), "{x:{deep:'1'}}");
  ASSERT_EQ(target.NestedSets().size(), 1u);
  // NestedSets must point at the Params inside the value now stored, so replacing a value has to
  // update this index as well.
  EXPECT_EQ(target.NestedSets().at("x"), &static_cast<ParamsValue*>(target.GetParam("x", true))->GetValue());

  // The other way round: a string replaces a set.
  Params plain;
  plain.AddParam("x", StringValue("back"), true);
  target.Split(plain);
  EXPECT_EQ(Dump(target), "{x:'back'}");
  EXPECT_TRUE(target.NestedSets().empty());

  // Merging a set into itself changes nothing and touches no freed value.
  target.AddParam("y", List({"a", "b"}), true);
  const std::string before = Dump(target);
  target.Split(target);
  EXPECT_EQ(Dump(target), before);
}

TEST(QxParam, NamesInByteOrderAndAppended) {
  Params p;
  // The order is that of unsigned bytes: the empty name first, capitals before small letters, a
  // prefix before the longer name, and 0xC3 after all ASCII.
  for (const char* n : {"port", "Port", "", "abc", "ab", "B", "a", "\xc3\xa9"}) p.AddParam(n, StringValue("v"), true);
  std::vector<std::string> names = {"first", "second"};
  // The vector already holds two entries, which must stay in front: names are appended and sorted
  // among themselves only.
  p.GetParamsNames(names);
  const std::vector<std::string> want = {"first", "second", "", "B", "Port", "a", "ab", "abc", "port", "\xc3\xa9"};
  EXPECT_EQ(names, want);
}

TEST(QxParam, DeepCopiesKeepThreeLevels) {
  Params top;
  ParamsValue l1;
  ParamsValue l2;
  ParamsValue l3;
  l3.GetValue().AddParam("leaf", StringValue("3"), true);
  l2.GetValue().AddParam("c", l3, true);
  l2.GetValue().AddParam("v2", List({"p", "q"}), true);
  l1.GetValue().AddParam("b", l2, true);
  top.AddParam("a", l1, true);
  const std::string want = "{a:{b:{c:{leaf:'3'},v2:['p','q']}}}";
  ASSERT_EQ(Dump(top), want);

  Params copied(top);
  ASSERT_EQ(copied.NestedSets().size(), 1u);
  // The copy's index must lead to its own nested set; a pointer carried over from the original
  // would fail here.
  EXPECT_EQ(copied.NestedSets().at("a"), &static_cast<ParamsValue*>(copied.GetParam("a", true))->GetValue());
  // NewVal hands over ownership, hence the unique_ptr.
  std::unique_ptr<QXPARAM::Value> cloned(top.GetParam("a", true)->NewVal());
  ParamsValue by_ctor(*static_cast<ParamsValue*>(top.GetParam("a", true)));
  Params added;
  added.AddParam("a", *top.GetParam("a", true), true);

  // Changing the original afterwards must not reach the copies.
  static_cast<ParamsValue*>(top.GetParam("a", true))->GetValue().DelParam("b", true);
  EXPECT_EQ(Dump(copied), want);
  EXPECT_EQ(Dump(added), want);
  ASSERT_EQ(cloned->GetType(), QXPARAM::kParams);
  // The clone is the value under "a" without its name, so the name is put back around it to match
  // the same text.
  EXPECT_EQ("{a:" + Dump(static_cast<ParamsValue*>(cloned.get())->GetValue()) + "}", want);
  EXPECT_EQ("{a:" + Dump(by_ctor.GetValue()) + "}", want);
}

TEST(QxParam, ArrayIndexAndSize) {
  ArrayValue a;
  EXPECT_TRUE(RaisesTreeError([&] { a.GetAt(0); }, 1));
  // SetAt does not grow the list: index 0 is already out of range when the size is 0.
  EXPECT_TRUE(RaisesTreeError([&] { a.SetAt(0, StringValue("x")); }, 1));
  a.AddValue(StringValue("one"));
  a.AddValue(StringValue("two"));
  EXPECT_TRUE(RaisesTreeError([&] { a.GetAt(a.GetSize()); }, 1));
  EXPECT_STREQ(static_cast<StringValue*>(a[1])->GetValue(), "two");

  // Growing from 2 to 5 leaves slots 2 to 4 null, so readers of a list must expect a null from
  // GetAt.
  a.SetSize(5);
  EXPECT_EQ(a.GetSize(), 5u);
  EXPECT_EQ(a.GetAt(3), nullptr);
  // A copy of a list with empty slots keeps them empty.
  ArrayValue copy(a);
  EXPECT_EQ(copy.GetAt(4), nullptr);
  EXPECT_STREQ(static_cast<StringValue*>(copy.GetAt(0))->GetValue(), "one");

  // Covers both an empty slot and, on the next line, one that already holds a value.
  a.SetAt(3, StringValue("three"));
  a.SetAt(0, StringValue("zero"));
  EXPECT_STREQ(static_cast<StringValue*>(a.GetAt(3))->GetValue(), "three");
  EXPECT_STREQ(static_cast<StringValue*>(a.GetAt(0))->GetValue(), "zero");

  // Shrinking drops slots 2 to 4, with "three" among them, and keeps the first two.
  a.SetSize(2);
  EXPECT_EQ(a.GetSize(), 2u);
  EXPECT_STREQ(static_cast<StringValue*>(a.GetAt(1))->GetValue(), "two");
  a.SetSize(0);
  EXPECT_EQ(a.GetSize(), 0u);
}

TEST(QxParam, StringValueTextAndKind) {
  // The explicit length 5 keeps the bytes after the NUL in the string; without it the constructor
  // would stop at "ab".
  const std::string with_nul("ab\0cd", 5);
  StringValue s(with_nul);
  EXPECT_STREQ(s.GetValue(), "ab");
  StringValue t("xyz");
  t = "changed";
  EXPECT_STREQ(t.GetValue(), "changed");
  EXPECT_EQ(t.GetType(), QXPARAM::kString);
  t = s;
  EXPECT_STREQ(t.GetValue(), "ab");
  t.SetValue("set");
  EXPECT_STREQ(t.GetValue(), "set");
  // Plain numbers pin the kind codes themselves, so renumbering the constants would be noticed.
  EXPECT_EQ(List({}).GetType(), 2);
  EXPECT_EQ(ParamsValue().GetType(), 3);
}

TEST(QxParam, UnknownKindRefusedAndNothingChanges) {
  // Testing the kind code alone is not enough: 0, 2 and 3 are valid codes, yet the object must
  // still be refused.
  for (int32_t kind : {1, 7, -1, 0, 2, 3}) {
    SCOPED_TRACE(kind);
    OddValue odd(kind);  // kinds 0, 2, 3 name classes this object is not
    Params p;
    p.AddParam("keep", StringValue("v"), true);
    EXPECT_TRUE(RaisesTreeError([&] { p.AddParam("x", odd, true); }, 0));
    EXPECT_EQ(Dump(p), "{keep:'v'}");
    ArrayValue a = List({"a"});
    EXPECT_TRUE(RaisesTreeError([&] { a.AddValue(odd); }, 0));
    // Index 0 exists, so the refusal is due to the value, and it must come before the old "a" is
    // lost.
    EXPECT_TRUE(RaisesTreeError([&] { a.SetAt(0, odd); }, 0));
    EXPECT_EQ(a.GetSize(), 1u);
    EXPECT_STREQ(static_cast<StringValue*>(a.GetAt(0))->GetValue(), "a");
  }
}

}  // namespace
