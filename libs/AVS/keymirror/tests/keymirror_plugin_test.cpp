// keymirror over an in-memory registry that the test registers with the
// kernel itself.  The registry renumbers its entries after each deletion by
// index, like a real one, and logs every call that reaches it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "registry.h"
#include "vxkernel/kernel.h"

using namespace vx;
using vxreg::hKEY;

namespace {

// The test registry shares IID_REGISTRY with keymirror and is told apart by this id alone.
constexpr uint32_t PID_MEMREG = 0x5E61;
constexpr uint32_t PROP_READ_ONLY = PROP_FLAG_1000;
// These values repeat the constants in keymirror.cpp, which are private to that file, and must be
// changed together with them.
constexpr uint32_t PROP_EMPTY_ON_OPEN = 0x20401003;
constexpr uint32_t PROP_KEY_NAME = 0x20901005;
constexpr uint32_t PROP_MAPPED_KEY = 0x20C01006;

// ------------------------------------------------------- in-memory registry
struct Key {
  std::string name;
  // Handles in the order of creation; the position in this list is the index that the by-index
  // calls use.
  std::vector<hKEY> subkeys;
  std::vector<std::pair<std::string, std::string>> values;
};
// Shared by the free functions below, which have no object state of their own. Indexing the map
// with an unknown handle would create that key, which is why the registry calls test count()
// first.
std::map<hKEY, Key> g_keys;
// Starts at 1 because 0 is the root key.
hKEY g_next = 1;
std::vector<std::string> g_log;

// Writes the call name and the key, then extra unless it is negative. Closing key 1 gives
// "CloseKey 1", while opening below key 1 without create gives "OpenKey 1 0". The tests compare
// these strings exactly.
void Log(const std::string& what, hKEY key, int64_t extra = -1) {
  g_log.push_back(what + " " + std::to_string(key) + (extra >= 0 ? " " + std::to_string(extra) : ""));
}

// Hands out the next number, so the handles in a test follow from the order in which its keys are
// added.
hKEY AddKey(hKEY parent, const std::string& name) {
  const hKEY k = g_next++;
  g_keys[k].name = name;
  g_keys[parent].subkeys.push_back(k);
  return k;
}

// Removes a key and everything below it from the map. The entry in the parent's subkey list is
// left to the caller. Erasing children during the loop is allowed because a std::map keeps its
// other elements in place.
void DropTree(hKEY k) {
  for (hKEY s : g_keys[k].subkeys) DropTree(s);
  g_keys.erase(k);
}

// Compares the name with direct subkeys only and knows no paths, so a key two levels down cannot
// be opened from the root by its bare name.
rc_t OpenKey(hOBJ, hKEY* out, hKEY key, const char* name, uint32_t create) {
  Log("OpenKey", key, create);
  if (!g_keys.count(key) || !name) return RC_BAD_ARGUMENT;
  for (hKEY s : g_keys[key].subkeys) {
    // The comma expression stores the handle first and then yields RC_OK as the return value.
    if (g_keys[s].name == name) return *out = s, RC_OK;
  }
  if (!create) return RC_NO_MATCH;
  *out = AddKey(key, name);
  return RC_OK;
}
rc_t CloseKey(hOBJ, hKEY key) {
  Log("CloseKey", key);
  return RC_OK;
}
rc_t GetKeyName(hOBJ, uint32_t* out_size, hKEY key, char* buf, uint32_t size, uint32_t) {
  Log("GetKeyName", key);
  if (!g_keys.count(key)) return RC_BAD_ARGUMENT;
  const std::string& n = g_keys[key].name;
  const uint32_t need = static_cast<uint32_t>(n.size() + 1);
  // The size is reported before the buffer is looked at, so a null buffer works as a size query,
  // which is what keymirror relies on when it fetches the name of a mapped key.
  if (out_size) *out_size = need;
  if (!buf) return RC_OK;
  if (size < need) return RC_SMALL_BUFFER;
  std::memcpy(buf, n.c_str(), need);
  return RC_OK;
}
rc_t SetValue(hOBJ, hKEY key, const char* name, uint32_t, const void* buf, uint32_t size, uint32_t) {
  Log("SetValue", key);
  if (!g_keys.count(key)) return RC_BAD_ARGUMENT;
  // Appends without looking for an existing value of that name; the type and the create flag are
  // ignored.
  g_keys[key].values.emplace_back(name, std::string(static_cast<const char*>(buf), size));
  return RC_OK;
}
rc_t GetKeyCount(hOBJ, uint32_t* n, hKEY key) {
  Log("GetKeyCount", key);
  if (!g_keys.count(key)) return RC_BAD_ARGUMENT;
  *n = static_cast<uint32_t>(g_keys[key].subkeys.size());
  return RC_OK;
}
rc_t GetValueCount(hOBJ, uint32_t* n, hKEY key) {
  Log("GetValueCount", key);
  if (!g_keys.count(key)) return RC_BAD_ARGUMENT;
  *n = static_cast<uint32_t>(g_keys[key].values.size());
  return RC_OK;
}
rc_t DeleteKeyByIndex(hOBJ, hKEY key, uint32_t index) {
  Log("DeleteKeyByIndex", key, index);
  if (!g_keys.count(key) || index >= g_keys[key].subkeys.size()) return RC_NO_MATCH;
  auto& subs = g_keys[key].subkeys;
  // The subtree goes first, while subs[index] still holds its handle; after the erase that
  // position belongs to the next key.
  DropTree(subs[index]);
  subs.erase(subs.begin() + index);  // the rest move up
  return RC_OK;
}
rc_t DeleteValueByIndex(hOBJ, hKEY key, uint32_t index) {
  Log("DeleteValueByIndex", key, index);
  if (!g_keys.count(key) || index >= g_keys[key].values.size()) return RC_NO_MATCH;
  auto& vals = g_keys[key].values;
  vals.erase(vals.begin() + index);
  return RC_OK;
}
// Logs the call and deletes nothing. Its purpose is to leave a trace if a refused deletion reaches
// the parent after all.
rc_t DeleteKey(hOBJ, hKEY key, const char*) {
  Log("DeleteKey", key);
  return RC_OK;
}
rc_t Method18(hOBJ, uintptr_t a, uintptr_t, uintptr_t, uintptr_t) {
  Log("Method18", 0, static_cast<int64_t>(a));
  // A positive code that no other method here returns, so the test can tell that the parent's
  // result came back through the view unchanged.
  return 18;
}
// Fills the slots that have no implementation. Its log entry makes an unexpected call show up in
// the comparisons of g_log.
rc_t Unused(hOBJ) {
  g_log.push_back("unused");
  return RC_NO_METHOD;
}

void RegisterMemRegistry(hOBJ root) {
  static AnyFn methods[vxreg::METHOD_COUNT];
  // Every slot gets the fallback first and the real methods then overwrite theirs, so no slot is
  // left null.
  for (AnyFn& m : methods) m = reinterpret_cast<AnyFn>(&Unused);
  methods[vxreg::OPEN_KEY] = reinterpret_cast<AnyFn>(&OpenKey);
  methods[vxreg::CLOSE_KEY] = reinterpret_cast<AnyFn>(&CloseKey);
  methods[vxreg::GET_KEY_NAME] = reinterpret_cast<AnyFn>(&GetKeyName);
  methods[vxreg::SET_VALUE] = reinterpret_cast<AnyFn>(&SetValue);
  methods[vxreg::GET_KEY_COUNT] = reinterpret_cast<AnyFn>(&GetKeyCount);
  methods[vxreg::GET_VALUE_COUNT] = reinterpret_cast<AnyFn>(&GetValueCount);
  methods[vxreg::DELETE_KEY] = reinterpret_cast<AnyFn>(&DeleteKey);
  methods[vxreg::DELETE_KEY_BY_INDEX] = reinterpret_cast<AnyFn>(&DeleteKeyByIndex);
  methods[vxreg::DELETE_VALUE_BY_INDEX] = reinterpret_cast<AnyFn>(&DeleteValueByIndex);
  methods[vxreg::METHOD18] = reinterpret_cast<AnyFn>(&Method18);
  static HookTable hooks;
  // ASSERT macros return from the function on failure, which is why this one returns void.
  ASSERT_GE(RegisterInterface(root, IID_REGISTRY, PID_MEMREG, 0, 1, 1, &hooks, methods, vxreg::METHOD_COUNT, nullptr, 0,
                              0, 0),
            0);
}

// -------------------------------------------------------------- fixture
class Keymirror : public ::testing::Test {
 protected:
  // Rebuilds the same tree for each test: Software gets handle 1, and A, B and C get 2, 3 and 4.
  // CompletionRules depends on that, since it writes the mapped key as a literal 1.
  void SetUp() override {
    g_keys.clear();
    g_keys[0] = Key{};
    g_next = 1;
    g_log.clear();
    software_ = AddKey(0, "Software");
    for (const char* s : {"A", "B", "C"}) AddKey(software_, s);
    g_keys[software_].values = {{"x", "1"}, {"y", "2"}};
    const vxk::ModuleReport r = k.load_module(std::string(VX_PLUGIN_DIR) + "/keymirror.vxm");
    ASSERT_TRUE(r.ok()) << r.error;
    // The class has to be registered with the kernel before a child of it can be created on the
    // next line.
    RegisterMemRegistry(k.root());
    ASSERT_EQ(CreateReadyChild(k.root(), &reg_, IID_REGISTRY, PID_MEMREG), RC_OK);
  }
  void TearDown() override {
    k.shutdown();
    // Counted after the shutdown, when the objects are gone, so a block still alive here was
    // leaked, for example a long name on the heap.
    EXPECT_EQ(k.live_blocks(), 0u);
  }

  // The tests fill this by position, as in {1, 0, "Software", 0} for a read-only view opened by
  // name, so the order of the fields matters.
  struct Setup {
    uint32_t read_only = 0;
    hKEY key = 0;
    std::string name;
    uint32_t empty_on_open = 0;
  };
  // Creates and completes a view, and leaves *out null on every failure, so callers close only
  // what they were given.
  rc_t Make(const Setup& s, hOBJ* out) {
    *out = nullptr;
    hOBJ km = nullptr;
    // The view is made as a child of the test registry, which lets its Init find the parent
    // through the ancestors. Properties go in between this call and CompleteChild, because
    // completion is when they are read.
    rc_t rc = CreateChild(reg_, &km, IID_REGISTRY, PID_KEYMIRROR);
    if (rc < 0) return rc;
    if (s.read_only) {
      EXPECT_EQ(SetDwordProperty(km, PROP_READ_ONLY, 1), RC_OK);
    }
    if (s.key) {
      EXPECT_EQ(SetDwordProperty(km, PROP_MAPPED_KEY, s.key), RC_OK);
    }
    if (s.empty_on_open) {
      EXPECT_EQ(SetDwordProperty(km, PROP_EMPTY_ON_OPEN, 1), RC_OK);
    }
    if (!s.name.empty()) {
      uint32_t size = 0;
      EXPECT_EQ(SetProperty(km, &size, PROP_KEY_NAME, s.name.c_str(), static_cast<uint32_t>(s.name.size() + 1)), RC_OK);
    }
    rc = CompleteChild(km);
    if (rc < 0) {
      // Whether a child that failed to complete still exists is asked of the kernel, so it is not
      // closed a second time.
      if (k.is_live(km)) CloseObject(km);
      return rc;
    }
    *out = km;
    return rc;
  }
  std::string KeyName(hOBJ km) {
    // Large enough for the 300-character name used below with its terminator.
    char buf[512] = {};
    uint32_t size = 0;
    if (GetProperty(km, &size, PROP_KEY_NAME, buf, sizeof buf) < 0) return "<error>";
    return std::string(buf);
  }

  vxk::Kernel k;
  hOBJ reg_ = nullptr;
  hKEY software_ = 0;
};

template <class Fn>
Fn M(hOBJ o, unsigned slot) {
  return vxreg::method<Fn>(o, slot);
}

}  // namespace

// Covers each way completion can end. Key 1 is Software, so the second case shows that a key and a
// name are refused together even when they agree.
TEST_F(Keymirror, CompletionRules) {
  struct Case {
    const char* what;
    Setup setup;
    rc_t rc;
  } cases[] = {
      {"neither key nor name", {}, RC_NOT_READY},
      {"key and name", {0, 1, "Software", 0}, RC_BAD_ARGUMENT},
      {"read-only and empty on open", {1, 1, "", 1}, RC_BAD_ARGUMENT},
      {"unknown name", {0, 0, "Nowhere", 0}, RC_NO_MATCH},
      {"by key", {0, 1, "", 0}, RC_OK},
      {"by name, read-only", {1, 0, "Software", 0}, RC_OK},
  };
  for (const Case& c : cases) {
    hOBJ km = nullptr;
    EXPECT_EQ(Make(c.setup, &km), c.rc) << c.what;
    if (km) CloseObject(km);
  }
  // Opening by name never creates the key.
  EXPECT_EQ(g_keys[0].subkeys.size(), 1u);
}

TEST_F(Keymirror, RootKeyReachesTheParentAsTheMappedKey) {
  hOBJ km = nullptr;
  ASSERT_EQ(Make({0, 0, "Software", 0}, &km), RC_OK);
  EXPECT_EQ(KeyName(km), "Software");
  uint32_t n = 0;
  // Completing the view has already logged an OpenKey; clearing the log leaves only the calls made
  // from here on.
  g_log.clear();
  EXPECT_EQ(M<vxreg::CountFn>(km, vxreg::GET_KEY_COUNT)(km, &n, 0), RC_OK);
  EXPECT_EQ(n, 3u);
  // software_ + 1 is the handle of A, a key other than 0, and must arrive without being mapped.
  EXPECT_EQ(M<vxreg::CountFn>(km, vxreg::GET_VALUE_COUNT)(km, &n, software_ + 1),
            RC_OK);  // other keys pass as they are
  EXPECT_EQ(M<vxreg::SetValueFn>(km, vxreg::SET_VALUE)(km, 0, "z", 1, "3", 1, 1), RC_OK);
  EXPECT_EQ(M<vxreg::CloseKeyFn>(km, vxreg::CLOSE_KEY)(km, 0), RC_OK);  // never reaches the parent
  EXPECT_EQ(M<vxreg::Method18Fn>(km, vxreg::METHOD18)(km, 5, 0, 0, 0), 18);
  const std::vector<std::string> want = {"GetKeyCount " + std::to_string(software_),
                                         "GetValueCount " + std::to_string(software_ + 1),
                                         "SetValue " + std::to_string(software_), "Method18 0 5"};
  // An exact match also proves what is absent: closing key 0 left no entry between SetValue and
  // Method18.
  EXPECT_EQ(g_log, want);
  // The two values from SetUp plus the "z" written through the view.
  EXPECT_EQ(g_keys[software_].values.size(), 3u);
  // Slots 19 to 22 have no function type in registry.h, so they are called by number with just the
  // object.
  EXPECT_EQ(M<rc_t (*)(hOBJ)>(km, 19)(km), RC_NO_METHOD);
  EXPECT_EQ(M<rc_t (*)(hOBJ)>(km, 20)(km), RC_REFUSED);
  EXPECT_EQ(M<rc_t (*)(hOBJ)>(km, 21)(km), RC_REFUSED);
  EXPECT_EQ(M<rc_t (*)(hOBJ)>(km, 22)(km), RC_OK);
}

TEST_F(Keymirror, ReadOnlyRefusesEveryWriteWithoutCallingTheParent) {
  hOBJ km = nullptr;
  ASSERT_EQ(Make({1, software_, "", 0}, &km), RC_OK);
  g_log.clear();
  hKEY out = 0;
  EXPECT_EQ(M<vxreg::SetValueFn>(km, vxreg::SET_VALUE)(km, 0, "z", 1, "3", 1, 1), RC_WRITE_REFUSED);
  EXPECT_EQ(M<vxreg::SetValueByIndexFn>(km, vxreg::SET_VALUE_BY_INDEX)(km, 0, 0, 1, "3", 1, 1), RC_WRITE_REFUSED);
  EXPECT_EQ(M<vxreg::DeleteByNameFn>(km, vxreg::DELETE_KEY)(km, 0, "A"), RC_WRITE_REFUSED);
  EXPECT_EQ(M<vxreg::DeleteByIndexFn>(km, vxreg::DELETE_KEY_BY_INDEX)(km, 0, 0), RC_WRITE_REFUSED);
  EXPECT_EQ(M<vxreg::DeleteByNameFn>(km, vxreg::DELETE_VALUE)(km, 0, "x"), RC_WRITE_REFUSED);
  EXPECT_EQ(M<vxreg::DeleteByIndexFn>(km, vxreg::DELETE_VALUE_BY_INDEX)(km, 0, 0), RC_WRITE_REFUSED);
  EXPECT_EQ(M<vxreg::OpenKeyFn>(km, vxreg::OPEN_KEY)(km, &out, 0, "New", 1), RC_WRITE_REFUSED);
  EXPECT_EQ(M<vxreg::CleanFn>(km, vxreg::CLEAN)(km, 0), RC_WRITE_REFUSED);
  // An empty log shows that the refusals came from the view itself. The front() in the message is
  // evaluated only when the check fails, and then the log has an entry.
  EXPECT_TRUE(g_log.empty()) << g_log.front();
  // Reading, and opening without creating, still go through.
  EXPECT_EQ(M<vxreg::OpenKeyFn>(km, vxreg::OPEN_KEY)(km, &out, 0, "B", 0), RC_OK);
  EXPECT_EQ(g_keys[out].name, "B");
  EXPECT_EQ(g_keys[software_].subkeys.size(), 3u);
  EXPECT_EQ(g_keys[software_].values.size(), 2u);
}

// Three subkeys and two values, on a parent that renumbers after each
// deletion: every one goes.
TEST_F(Keymirror, CleanDeletesEverythingWhenTheParentRenumbers) {
  hOBJ km = nullptr;
  ASSERT_EQ(Make({0, software_, "", 0}, &km), RC_OK);
  // Drops the GetKeyName calls made while the view fetched its name.
  g_log.clear();
  EXPECT_EQ(M<vxreg::CleanFn>(km, vxreg::CLEAN)(km, 0), RC_OK);
  EXPECT_TRUE(g_keys[software_].subkeys.empty());
  EXPECT_TRUE(g_keys[software_].values.empty());
  const std::string s = std::to_string(software_);
  const std::vector<std::string> want = {"GetKeyCount " + s,
                                         "DeleteKeyByIndex " + s + " 2",
                                         "DeleteKeyByIndex " + s + " 1",
                                         "DeleteKeyByIndex " + s + " 0",
                                         "GetValueCount " + s,
                                         "DeleteValueByIndex " + s + " 1",
                                         "DeleteValueByIndex " + s + " 0"};
  // Fixes the order as well as the result: subkeys before values, each from the highest index
  // down, with the values counted only after the subkeys are gone.
  EXPECT_EQ(g_log, want);
  EXPECT_EQ(g_keys.size(), 2u);  // the root and Software
}

TEST_F(Keymirror, EmptyOnOpenAndLongNames) {
  // With the terminator this takes 301 bytes, more than the 256 that fit inline, so the view must
  // use the heap.
  const std::string long_name(300, 'k');
  const hKEY deep = AddKey(software_, long_name);
  AddKey(deep, "inner");
  g_keys[deep].values = {{"v", "1"}};
  hOBJ km = nullptr;
  ASSERT_EQ(Make({0, deep, "", 0}, &km), RC_OK);  // the name is fetched from the parent
  EXPECT_EQ(KeyName(km), long_name);
  char small[16];
  uint32_t size = 0;
  // 16 bytes are too few for 301, and the name is refused as a whole, not shortened.
  EXPECT_EQ(GetProperty(km, &size, PROP_KEY_NAME, small, sizeof small), RC_SMALL_BUFFER);
  CloseObject(km);
  // The key sits below Software, so looking up its name from the root finds nothing. The lookup
  // fails before the emptying step, although empty on open is set.
  ASSERT_EQ(Make({0, 0, long_name, 1}, &km), RC_NO_MATCH);  // not directly under the root
  ASSERT_EQ(Make({0, 0, "Software", 1}, &km), RC_OK);
  // Emptying Software takes the long-named key and its own subkey along with A, B and C.
  EXPECT_TRUE(g_keys[software_].subkeys.empty());
  EXPECT_TRUE(g_keys[software_].values.empty());
}
