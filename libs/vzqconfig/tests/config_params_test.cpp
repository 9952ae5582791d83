/*
 * Checks how raw configuration text becomes typed values, and how a section and its groups are
 * looked up and walked. The tests put a View over a small in-memory parameter set, or over none,
 * and call lookups, conversions or iterator steps on it. Table rows pair an input with the value
 * or the error it must give, an error being matched by code, section, key and message. The
 * conversions take bare text, so the tests that expect errors from them look up a key first, which
 * gives the error a key to name.
 */
#include <gtest/gtest.h>

#include <cfloat>

#include "test_util.h"
#include "view.h"
#include "vzqconfig/config_params.h"

using VzqConfig::ParamsIter;
using vzqtest::MakeSet;
using vzqtest::RaisesConfigError;
using vzqtest::RaisesTreeError;
using vzqtest::View;

namespace {

// Letter case does not matter, but the whole text must be the word: "truex", "01" and " yes" are
// refused, and so is empty text.
TEST(ConfigConversions, Bool) {
  struct Case {
    const char* text;
    int want;  // 1 true, 0 false, -1 refused
  };
  const Case cases[] = {
      {"yes", 1}, {"YES", 1},   {"On", 1},    {"true", 1},  {"TrUe", 1}, {"1", 1},
      {"no", 0},  {"NO", 0},    {"off", 0},   {"fAlSe", 0}, {"0", 0},    {"01", -1},
      {"2", -1},  {" yes", -1}, {"yes ", -1}, {"", -1},     {"y", -1},   {"truex", -1},
  };
  // Str_To_Bool receives only the text, so the place named in its error comes from the view: "sec"
  // from the constructor and "k" from the latest lookup.
  QXPARAM::Params set = MakeSet({{"k", {"x"}}});
  View v(&set, "sec");
  std::string ignored;
  v.GetParamsValue("k", nullptr, ignored, 0);  // makes k the last key
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want < 0) {
      EXPECT_TRUE(RaisesConfigError([&] { v.Str_To_Bool(c.text); }, {2, "sec", "k", "this value is not bool"}));
    } else {
      EXPECT_EQ(v.Str_To_Bool(c.text), c.want == 1);
    }
  }
}

TEST(ConfigConversions, Int) {
  struct Case {
    const char* text;
    // Digits are accepted in bases 8, 10 and 16, while bases 2 and 0 refuse even "10". Empty text
    // gives 0 in each base tried, including 7.
    int32_t base;
    bool ok;
    int32_t want;
  };
  // Signs, spaces, a 0x prefix and lower-case hex digits are refused. The limit is on the value
  // and not on the length, so leading zeros do no harm. In base 8, "0755" is 7*64 + 5*8 + 5 = 493.
  // "4294967296" is 2 to the power 32 and would turn into 0 if it wrapped.
  const Case cases[] = {
      {"", 10, true, 0},
      {"", 16, true, 0},
      {"", 8, true, 0},
      {"", 7, true, 0},
      {"0", 10, true, 0},
      {"42", 10, true, 42},
      {"0042", 10, true, 42},
      {"2147483647", 10, true, 2147483647},
      {"2147483648", 10, false, 0},  // one past the range: refused, never wrapped
      {"4294967296", 10, false, 0},
      {"99999999999999999999", 10, false, 0},
      {"000000000000000000001", 10, true, 1},
      {"-5", 10, false, 0},
      {"+5", 10, false, 0},
      {"5 ", 10, false, 0},
      {"1.0", 10, false, 0},
      {"A", 10, false, 0},
      {"1F", 16, true, 31},
      {"7FFFFFFF", 16, true, 2147483647},
      {"80000000", 16, false, 0},
      {"FFFFFFFF", 16, false, 0},
      {"1f", 16, false, 0},
      {"0x1F", 16, false, 0},
      {"G", 16, false, 0},
      {"17", 8, true, 15},
      {"0755", 8, true, 493},
      {"17777777777", 8, true, 2147483647},
      {"20000000000", 8, false, 0},
      {"8", 8, false, 0},
      {"9", 8, false, 0},
      {"10", 2, false, 0},
      {"10", 0, false, 0},
  };
  QXPARAM::Params set = MakeSet({{"n", {"x"}}});
  View v(&set, "sec");
  std::string ignored;
  v.GetParamsValue("n", nullptr, ignored, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.text << "' base " << c.base);
    if (c.ok) {
      EXPECT_EQ(v.Str_To_Int(c.text, c.base), c.want);
    } else {
      EXPECT_TRUE(
          RaisesConfigError([&] { v.Str_To_Int(c.text, c.base); }, {2, "sec", "n", "this value is not number"}));
    }
  }
}

TEST(ConfigConversions, Double) {
  struct Case {
    std::string text;
    bool ok;
    double want;
  };
  // Reading stops at a second point, so "1.2.3" gives 1.2. A number too large for a double is
  // still accepted and must compare equal to DBL_MAX, and one too small becomes 0. Signs and
  // exponents are refused.
  const Case cases[] = {
      {"0.25", true, 0.25},
      {"2.5", true, 2.5},
      {"10", true, 10.0},
      {".5", true, 0.5},
      {"", true, 0.0},
      {".", true, 0.0},
      {"1.2.3", true, 1.2},
      {"3.", true, 3.0},
      {std::string(400, '9'), true, DBL_MAX},
      {"0." + std::string(400, '0') + "1", true, 0.0},
      {"-1", false, 0},
      {"1e3", false, 0},
      {"1,5", false, 0},
      {" 1", false, 0},
      {"+1", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
  };
  QXPARAM::Params set = MakeSet({{"d", {"x"}}});
  View v(&set, "sec");
  std::string ignored;
  v.GetParamsValue("d", nullptr, ignored, 0);
  for (const auto& c : cases) {
    // The 400-digit rows would flood a failure message, so the trace shows only the first 20
    // characters.
    SCOPED_TRACE(c.text.substr(0, 20));
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v.Str_To_Double(c.text), c.want);
    } else {
      EXPECT_TRUE(RaisesConfigError([&] { v.Str_To_Double(c.text); }, {2, "sec", "d", "this value is not double"}));
    }
  }
}

TEST(ConfigConversions, CommaLists) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> items;
  };
  // Empty text gives no items, but a lone separator gives two empty ones. White space around an
  // item is dropped, yet an item that is only a space stays a space. Only the given separator
  // splits, so "a,b:c" with ":" keeps the comma.
  const Case cases[] = {
      {"", ",", {}},
      {"abc", ",", {"abc"}},
      {",", ",", {"", ""}},
      {"a, b ,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"a,", ",", {"a", ""}},
      {"a, ,b", ",", {"a", " ", "b"}},
      {"\ta\r\n,b", ",", {"a", "b"}},
      {"a,b:c", ":", {"a,b", "c"}},
      {" 8 : 16 ", ":", {"8", "16"}},
  };
  View v;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The old item must vanish: the call replaces the contents of the list and does not append to
    // them.
    std::vector<std::string> items = {"stale"};
    v.Parse_Comma(c.text, c.sep, items);
    EXPECT_EQ(items, c.items);
  }
}

// A single value answers to index 0 and also to -1, while index 1 raises error 4. A default
// behaves like a single value. Without a default, a missing key raises error 0, and a nested set
// where a value is expected raises error 2.
TEST(ConfigLookup, IndexesAndDefaults) {
  struct Case {
    const char* key;
    const char* def;
    int32_t index;
    int32_t error;  // -1: none
    const char* want;
  };
  const Case cases[] = {
      {"once", nullptr, 0, -1, "one"},    {"once", nullptr, 1, 4, nullptr},   {"once", nullptr, -1, -1, "one"},
      {"thrice", nullptr, 0, -1, "t1"},   {"thrice", nullptr, 1, -1, "t2"},   {"thrice", nullptr, 2, -1, "t3"},
      {"thrice", nullptr, 3, 4, nullptr}, {"absent", "x", 0, -1, "x"},        {"absent", "x", 1, 4, nullptr},
      {"absent", nullptr, 0, 0, nullptr}, {"absent", nullptr, 5, 0, nullptr},  // the missing key comes before the index
      {"absent", "", 0, -1, ""},          {"Once", nullptr, 0, 0, nullptr},    // names are case-sensitive
      {"nested", nullptr, 0, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " index " << c.index);
    // The set is built anew for each row because a lookup may leave its default in the tree, which
    // could change what a later row for "absent" finds.
    QXPARAM::Params set = MakeSet({{"once", {"one"}}, {"thrice", {"t1", "t2", "t3"}}});
    set.AddParam("nested", QXPARAM::ParamsValue(), true);
    View v(&set, "sec");
    std::string out = "untouched";
    if (c.error < 0) {
      v.GetParamsValue(c.key, c.def, out, c.index);
      EXPECT_EQ(out, c.want);
    } else {
      const char* msg = c.error == 2 ? "unknown value type in params" : "";
      EXPECT_TRUE(
          RaisesConfigError([&] { v.GetParamsValue(c.key, c.def, out, c.index); }, {c.error, "sec", c.key, msg}));
      EXPECT_EQ(out, "untouched");
    }
    // The key is remembered even when the lookup fails, which is how a later conversion error can
    // name it.
    EXPECT_EQ(v.LastKey(), c.key);
  }
}

TEST(ConfigLookup, ListDefaultStaysInTheTree) {
  QXPARAM::Params set;
  View v(&set, "sec");
  std::string out;
  // Asked first at index 1, a list default does not exist yet.
  EXPECT_TRUE(RaisesConfigError([&] { v.GetParamsValue("k", "a, b", out, 1); }, {4, "sec", "k", ""}));
  // Index 0 splits the default into "a" and "b" and stores the list, so the same call with index 1
  // now succeeds where it failed above.
  v.GetParamsValue("k", "a, b", out, 0);
  EXPECT_EQ(out, "a");
  v.GetParamsValue("k", "a, b", out, 1);
  EXPECT_EQ(out, "b");
  EXPECT_TRUE(RaisesConfigError([&] { v.GetParamsValue("k", "a, b", out, 2); }, {4, "sec", "k", ""}));
  // A second view over the same set finds the list, whatever default it passes.
  View other(&set, "sec");
  other.GetParamsValue("k", "zzz", out, 1);
  EXPECT_EQ(out, "b");
  other.GetParamsValue("k", nullptr, out, 0);
  EXPECT_EQ(out, "a");
}

// With a list, -1 is passed on and the tree itself raises its own error type, unlike a single
// value, which ignores the negative index.
TEST(ConfigLookup, NegativeIndexIntoAListIsATreeError) {
  QXPARAM::Params set = MakeSet({{"k", {"a", "b"}}});
  View v(&set, "sec");
  std::string out;
  EXPECT_TRUE(RaisesTreeError([&] { v.GetParamsValue("k", nullptr, out, -1); }, 1));
}

TEST(ConfigLookup, NoSetOrEmptyKey) {
  View none;
  std::string out;
  EXPECT_TRUE(
      RaisesConfigError([&] { none.GetParamsValue("k", "d", out, 0); }, {8, "", "", "params are not set for iter"}));
  EXPECT_TRUE(RaisesConfigError([&] { none.GetString("k", "d", 0); }, {8, "", "", "params are not set for iter"}));
  EXPECT_TRUE(RaisesConfigError([&] { none.GetPWDuser("k", "d", 0); }, {8, "", "", "params are not set for iter"}));
  // The check for a set comes before the key is recorded, so the three failed calls leave no last
  // key.
  EXPECT_EQ(none.LastKey(), "");
  QXPARAM::Params set;
  View v(&set, "sec");
  // An empty key gives the same error as a missing set, and the section is blank although the view
  // has one.
  EXPECT_TRUE(
      RaisesConfigError([&] { v.GetParamsValue("", "d", out, 0); }, {8, "", "", "params are not set for iter"}));
}

TEST(ParamsIter, WalksGroupsDepthFirst) {
  QXPARAM::Params section = MakeSet({{"own", {"0"}}});
  QXPARAM::ParamsValue a;
  a.GetValue().AddParam("k", QXPARAM::StringValue("a"), true);
  QXPARAM::ParamsValue x;
  x.GetValue().AddParam("k", QXPARAM::StringValue("x"), true);
  a.GetValue().AddParam("x", x, true);
  QXPARAM::ParamsValue b;
  b.GetValue().AddParam("k", QXPARAM::StringValue("b"), true);
  // b goes in before a, yet a is expected first, so the walk does not follow the order of
  // insertion.
  section.AddParam("b", b, true);
  section.AddParam("a", a, true);

  View it(&section, "sec");
  std::vector<std::string> names;
  std::vector<std::string> values;
  // The section itself is the first stop, under an empty name. It has no k of its own, so the
  // default "-" is returned there. A nested group is named by its path, as in "a:x".
  for (it.Begin(); !it.End(); it++) {
    names.push_back(it.GetGroupName());
    values.push_back(it.GetString("k", "-", 0));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "a:x", "b"}));
  EXPECT_EQ(values, (std::vector<std::string>{"-", "a", "x", "b"}));

  // Past the end: stays on the last group.
  it++;
  EXPECT_TRUE(it.End());
  EXPECT_EQ(it.GetGroupName(), "b");
  EXPECT_EQ(it.GetString("k", "-", 0), "b");

  // Reassigning keeps the section name and the last key.
  QXPARAM::Params flat = MakeSet({{"k", {"flat"}}});
  it = &flat;
  EXPECT_EQ(it.GetSectionName(), "sec");
  EXPECT_EQ(it.LastKey(), "k");
  it.Begin();
  EXPECT_FALSE(it.End());
  EXPECT_EQ(it.GetGroupName(), "");
  EXPECT_EQ(it.GetString("k", nullptr, 0), "flat");
  // A set without groups has one stop, the section itself, so a single step reaches the end.
  it++;
  EXPECT_TRUE(it.End());

  // A copy carries the group list.
  View copy = it;
  // The copy was taken at the end position, so it must be rewound before it can be read from the
  // start.
  copy.Begin();
  EXPECT_EQ(copy.GetString("k", nullptr, 0), "flat");
}

// An iterator without a set counts as finished, so a loop that tests End first does nothing, but
// stepping or rewinding it raises error 8. The constructor given null raises the same error at
// once.
TEST(ParamsIter, WithoutASet) {
  ParamsIter it;
  EXPECT_TRUE(it.End());
  EXPECT_TRUE(RaisesConfigError([&] { it++; }, {8, "", "", "params are not set for iter"}));
  EXPECT_TRUE(RaisesConfigError([&] { it.Begin(); }, {8, "", "", "params are not set for iter"}));
  EXPECT_TRUE(RaisesConfigError([&] { ParamsIter bad(nullptr); }, {8, "", "", "params are not set for iter"}));
  EXPECT_TRUE(
      RaisesConfigError([&] { it.add_stack_params("x", nullptr); }, {8, "", "", "params are not set for iter"}));
  // The refused add_stack_params call must leave no entry behind.
  EXPECT_TRUE(it.Groups().empty());
}

}  // namespace
