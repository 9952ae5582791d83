// The hash container and both comparers, loaded into the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

using namespace vx;

namespace {

using FindFn = rc_t (*)(hOBJ, uint64_t, uint32_t*);
using AddFn = rc_t (*)(hOBJ, uint64_t, uint32_t);
using RemoveFn = rc_t (*)(hOBJ, uint64_t);

// These wrappers fetch a method from the object's table by slot and call it with the object as
// first argument. The function types above must match the signatures in the plugin.
rc_t Find(hOBJ t, uint64_t key, uint32_t* value) { return detail::method<FindFn>(t, tallybox::FIND)(t, key, value); }
rc_t Add(hOBJ t, uint64_t key, uint32_t value) { return detail::method<AddFn>(t, tallybox::ADD)(t, key, value); }
rc_t Remove(hOBJ t, uint64_t key) { return detail::method<RemoveFn>(t, tallybox::REMOVE)(t, key); }

// Little-endian bytes of v. Bytes past the eighth keep the filler 0x5A, so Le(7, 12) is 07, seven
// zeros and four 5A, shaped like a container record; a size below 8 drops the high bytes.
std::vector<uint8_t> Le(uint64_t v, size_t size = 8) {
  std::vector<uint8_t> b(size, 0x5A);
  for (size_t i = 0; i < 8 && i < size; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"tallybox", "ranker", "boxranker"}) {
      const vxk::ModuleReport r = k.load_module(std::string(VX_PLUGIN_DIR) + "/" + name + ".vxm");
      ASSERT_TRUE(r.ok()) << name << ": " << r.error;
    }
  }
  void TearDown() override {
    // Shutdown has to come before the count, which then exposes memory that a test or plugin left
    // allocated.
    k.shutdown();
    EXPECT_EQ(k.live_blocks(), 0u);
  }
  vxk::Kernel k;
};

// Keys that a comparer which is signed, or reads the words in the wrong order
// or only one of them, would confuse.
std::vector<uint64_t> TrickyKeys(size_t n) {
  // The fixed seed makes the keys repeatable from run to run.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys;
  keys.reserve(n);
  for (size_t i = 0; keys.size() < n; ++i) {
    const uint64_t r = rng();
    switch (i % 4) {
      case 0:
        keys.push_back(r);
        break;
      case 1:
        keys.push_back(r | (1ull << 63));
        break;  // top bit set
      case 2:
        keys.push_back(r & 0xFFFFFFFFull);
        break;  // high word 0
      default:
        keys.push_back(r << 32);
        break;  // low word 0
    }
  }
  // These boundary values come on top of the n generated keys, so the result can hold up to n + 4
  // keys; callers go by keys.size().
  keys.push_back(0);
  keys.push_back(~0ull);
  keys.push_back(0x00000000FFFFFFFFull);
  keys.push_back(0xFFFFFFFF00000000ull);
  std::sort(keys.begin(), keys.end());
  // unique drops only adjacent equals, hence the sort before it. Keys must be distinct because the
  // tests expect one value and one tree record per key. The shuffle then undoes the sorted order.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

}  // namespace

// In the first pair the high words decide, FFFFFFFF against 1, while comparing low words first or
// as signed values would give the opposite answer. The third pair does the same for a low word
// with its top bit set.
TEST_F(Plugins, ComparersOrderUnsigned64BitValues) {
  struct Case {
    uint64_t a, b;
    int32_t want;
  } cases[] = {
      {0xFFFFFFFF00000000ull, 0x00000001FFFFFFFFull, 1},
      {0x00000001FFFFFFFFull, 0xFFFFFFFF00000000ull, -1},
      {0x80000000ull, 0x7FFFFFFFull, 1},
      {7, 7, 0},
  };
  for (uint32_t pid : {PID_RANKER, PID_BOXRANKER}) {
    hOBJ c = nullptr;
    ASSERT_EQ(CreateReadyChild(k.root(), &c, IID_COMPARE, pid), RC_OK);
    for (const Case& cs : cases) {
      // The second operand has four filler bytes after the key. The pair 7, 7 must still give 0,
      // so the comparer has to ignore them.
      const auto a = Le(cs.a), b = Le(cs.b, 12);
      // 99 is not a possible expected answer, so an unwritten result shows up.
      int32_t r = 99;
      EXPECT_EQ(compare::Compare(c, &r, a.data(), 8, b.data(), 12), RC_OK);
      EXPECT_EQ(r, cs.want) << pid << " " << std::hex << cs.a << " " << cs.b;
    }
    // One byte short of a full key must be refused.
    const auto seven = Le(1, 7), eight = Le(1);
    int32_t r = 99;
    EXPECT_EQ(compare::Compare(c, &r, seven.data(), 7, eight.data(), 8), RC_BAD_ARGUMENT);
    // The container's comparer needs somewhere to put the answer; the
    // general one does not.
    EXPECT_EQ(compare::Compare(c, nullptr, eight.data(), 8, eight.data(), 8),
              pid == PID_BOXRANKER ? RC_BAD_ARGUMENT : RC_OK);
    CloseObject(c);
  }
}

TEST_F(Plugins, Properties) {
  struct Case {
    uint32_t pid;
    const char* description;
  } cases[] = {{PID_RANKER, "Standard Compare tQWORD"},
               {PID_BOXRANKER, "Hash Container Compare Plugin"},
               {PID_TALLYBOX, "Hash container"}};
  for (const Case& c : cases) {
    hOBJ o = nullptr;
    ASSERT_EQ(CreateReadyChild(k.root(), &o, c.pid == PID_TALLYBOX ? IID_TALLYBOX : IID_COMPARE, c.pid), RC_OK);
    char text[64] = {};
    uint32_t size = 0;
    EXPECT_GE(GetStringProperty(o, &size, PROP_DESCRIPTION, text, sizeof text, CP_SYSTEM), 0);
    EXPECT_STREQ(text, c.description);
    EXPECT_EQ(GetDwordProperty(o, PROP_IFACE_VERSION), 1u);
    CloseObject(o);
  }
  hOBJ r = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &r, IID_COMPARE, PID_RANKER), RC_OK);
  uint8_t buf[4];
  // Starts nonzero to show that a failed query still resets the size to 0.
  uint32_t size = 77;
  EXPECT_EQ(GetProperty(r, &size, PROP_HASH_1000, buf, sizeof buf), RC_PROP_UNKNOWN);
  EXPECT_EQ(size, 0u);
}

TEST_F(Plugins, AddFindRemove) {
  hOBJ t = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &t, IID_TALLYBOX, PID_TALLYBOX), RC_OK);
  uint32_t v = 0;
  EXPECT_EQ(Add(t, 5, 10), RC_OK);
  EXPECT_EQ(Find(t, 5, &v), RC_OK);
  EXPECT_EQ(v, 10u);
  // Without a place for the value, Find only reports whether the key is there.
  EXPECT_EQ(Find(t, 5, nullptr), RC_OK);
  EXPECT_EQ(Remove(t, 5), RC_OK);
  EXPECT_EQ(Find(t, 5, &v), RC_NO_MATCH);
  EXPECT_EQ(Remove(t, 5), RC_NO_MATCH);
  CloseObject(t);
  // Closing the container must also take down the tree and comparer it created during setup.
  EXPECT_EQ(k.live_objects(), 0u);
}

// 10^5 keys sorted by each comparer object, called through the kernel: the
// order is that of unsigned 64-bit values.
TEST_F(Plugins, HundredThousandKeysSortAsUnsigned) {
  const std::vector<uint64_t> keys = TrickyKeys(100000);
  std::vector<uint64_t> want = keys;
  std::sort(want.begin(), want.end());
  for (uint32_t pid : {PID_RANKER, PID_BOXRANKER}) {
    SCOPED_TRACE(pid);
    hOBJ c = nullptr;
    ASSERT_EQ(CreateReadyChild(k.root(), &c, IID_COMPARE, pid), RC_OK);
    std::vector<uint64_t> got = keys;
    size_t failures = 0;
    std::sort(got.begin(), got.end(), [&](uint64_t a, uint64_t b) {
      // An 8-byte key against a 12-byte record, the same shapes the container's tree compares
      // during a lookup.
      uint8_t x[8], y[12] = {};
      for (int i = 0; i < 8; ++i) {
        x[i] = static_cast<uint8_t>(a >> (8 * i));
        y[i] = static_cast<uint8_t>(b >> (8 * i));
      }
      int32_t r = 0;
      // Failures are counted here and checked after the sort. A failed call that leaves r at 0
      // reads as "not less".
      failures += compare::Compare(c, &r, x, 8, y, 12) != RC_OK;
      return r < 0;
    });
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(got, want);
    CloseObject(c);
  }
}

// Many keys through the container (ordered by boxranker) and through trees
// ordered by each comparer: every key is found with its value, and removing
// half of them, in random order, leaves exactly the other half.
TEST_F(Plugins, ManyKeysAddFindRemove) {
  const std::vector<uint64_t> keys = TrickyKeys(3000);
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  // order is a repeatable permutation of the key indexes: its first half names the keys to remove,
  // the rest those that must survive.
  std::shuffle(order.begin(), order.end(), std::mt19937(3));

  hOBJ t = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &t, IID_TALLYBOX, PID_TALLYBOX), RC_OK);
  // Each key's value is its own index, so a lookup that lands on the wrong record is noticed.
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(Add(t, keys[i], static_cast<uint32_t>(i)), RC_OK);
  size_t wrong = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t v = ~0u;
    wrong += Find(t, keys[i], &v) != RC_OK || v != static_cast<uint32_t>(i);
  }
  EXPECT_EQ(wrong, 0u);
  // Re-adding a key keeps one record for it.
  ASSERT_EQ(Add(t, keys[0], 77), RC_OK);
  uint32_t v0 = 0;
  EXPECT_EQ(Find(t, keys[0], &v0), RC_OK);
  EXPECT_EQ(v0, 77u);
  const size_t half = keys.size() / 2;
  for (size_t r = 0; r < half; ++r) ASSERT_EQ(Remove(t, keys[order[r]]), RC_OK);
  wrong = 0;
  for (size_t r = 0; r < keys.size(); ++r) {
    const size_t i = order[r];
    uint32_t v = ~0u;
    const rc_t rc = Find(t, keys[i], &v);
    // keys[0] was overwritten with 77 above; the other keys still carry their index.
    const uint32_t want = i == 0 ? 77u : static_cast<uint32_t>(i);
    // Removed keys must give RC_NO_MATCH, and the remaining ones must be found with the right
    // value.
    wrong += r < half ? rc != RC_NO_MATCH : (rc != RC_OK || v != want);
  }
  EXPECT_EQ(wrong, 0u);
  CloseObject(t);

  for (uint32_t pid : {PID_RANKER, PID_BOXRANKER}) {
    SCOPED_TRACE(pid);
    hOBJ tree = nullptr, cmp = nullptr;
    ASSERT_EQ(CreateChild(k.root(), &tree, IID_TREE, PID_TREE), RC_OK);
    ASSERT_EQ(CreateReadyChild(tree, &cmp, IID_COMPARE, pid), RC_OK);
    // As in the container's own setup, the comparer is attached before the tree is completed.
    ASSERT_EQ(SetObjectProperty(tree, PROP_DESTINATION, cmp), RC_OK);
    ASSERT_EQ(CompleteChild(tree), RC_OK);
    for (uint64_t key : keys) {
      const auto rec = Le(key, 12);
      ASSERT_EQ(tree::Add(tree, nullptr, rec.data(), 12), RC_OK);
    }
    uint32_t count = 0;
    EXPECT_EQ(tree::Count(tree, &count), RC_OK);
    // Equality holds because TrickyKeys returns no duplicates.
    EXPECT_EQ(count, keys.size());
    size_t missing = 0;
    for (size_t r = 0; r < half; ++r) {
      const auto key = Le(keys[order[r]]);
      tree::Node n = 0;
      if (tree::Find(tree, &n, key.data(), 8) != RC_OK) {
        ++missing;
        // Without a match there is no node to remove, so the key is only counted as missing.
        continue;
      }
      ASSERT_EQ(tree::Remove(tree, n), RC_OK);
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(tree::Count(tree, &count), RC_OK);
    EXPECT_EQ(count, keys.size() - half);
    for (size_t r = half; r < keys.size(); ++r) {
      const auto key = Le(keys[order[r]]);
      // A null node pointer is enough for a presence check. missing is still 0 here if the
      // removals went well, so it can go on counting.
      missing += tree::Find(tree, nullptr, key.data(), 8) != RC_OK;
    }
    EXPECT_EQ(missing, 0u);
    // The comparer was created as a child of the tree and gets no close call of its own.
    CloseObject(tree);
  }
}
