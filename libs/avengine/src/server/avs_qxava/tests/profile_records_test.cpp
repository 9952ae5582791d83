// Task and profile records over a small root double whose record services
// make and release records by id, so owned records and child profiles can be
// followed; every record and buffer must be released again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "avs_qxava/profile_records.h"

namespace {

// The buffers that Alloc and Realloc have handed out and Free has not yet taken back; TearDown
// expects none left.
std::set<void*> g_blocks;
// The live records made by Create. Records on the stack or made with plain new are not in it, and
// Destroy refuses them.
std::set<cSerializable*> g_records;
bool g_heapRefuses = false;  // every allocation and growth fails

// A refusal returns before the out pointer is touched. A size of 0 becomes 1, so a successful
// request has a real address to register.
vx::rc_t Alloc(vx::hOBJ, void** out, uint32_t size) {
  if (g_heapRefuses) return vx::RC_NO_MEMORY;
  *out = std::malloc(size ? size : 1);
  g_blocks.insert(*out);
  return vx::RC_OK;
}
// A null old pointer is a plain allocation; one that was not handed out here is an error. The
// refusal comes before any bookkeeping, so after a failed growth the old buffer is still valid and
// still registered.
vx::rc_t Realloc(vx::hOBJ, void** out, void* old, uint32_t size) {
  if (old && !g_blocks.count(old)) return vx::RC_BAD_ARGUMENT;
  if (g_heapRefuses) return vx::RC_NO_MEMORY;
  // The old address leaves the set before the call because realloc may move the block; the result
  // is entered afterwards, whether it moved or not.
  g_blocks.erase(old);
  *out = std::realloc(old, size ? size : 1);
  g_blocks.insert(*out);
  return vx::RC_OK;
}
// A pointer that is not registered, such as one released twice, is answered with an error and
// never reaches free.
vx::rc_t Free(vx::hOBJ, void* p) {
  if (!g_blocks.erase(p)) return vx::RC_BAD_ARGUMENT;
  std::free(p);
  return vx::RC_OK;
}
// Makes the three record types these tests own through pointers. Another id gives a null pointer
// and RC_NO_MATCH. It uses new and ignores g_heapRefuses, so only buffers fail under that flag,
// not records.
vx::rc_t Create(vx::hOBJ, uint32_t id, void** out) {
  cSerializable* r = nullptr;
  if (id == cProfileEx::kId) r = new cProfileEx;
  else if (id == cTaskRunAs::kId) r = new cTaskRunAs;
  else if (id == cTaskReportDsc::kId) r = new cTaskReportDsc;
  *out = r;
  if (!r) return vx::RC_NO_MATCH;
  g_records.insert(r);
  return vx::RC_OK;
}
vx::rc_t Destroy(vx::hOBJ, void* p) {
  auto* r = static_cast<cSerializable*>(p);
  // The record leaves the set before it is deleted, because deleting a profile comes back into
  // this function for the children it owns.
  if (!g_records.erase(r)) return vx::RC_BAD_ARGUMENT;
  delete r;
  return vx::RC_OK;
}
// With a null target a record of the source's id is made first; an existing target is assigned in
// place. A caller holding a record of another type must therefore release it and pass null, which
// OwnedRecordCopyRules checks.
vx::rc_t Copy(vx::hOBJ root, void** dst, const void* src) {
  auto* s = static_cast<const cSerializable*>(src);
  if (!*dst) {
    vx::rc_t r = Create(root, s->getIID(), dst);
    if (vx::failed(r)) return r;
  }
  return static_cast<cSerializable*>(*dst)->assign(*s, false, false);
}

// Gives each test a root object whose tables lead to the functions above. Records find their
// memory and record services through g_root, so it must be set before a record is used and stay
// set until the last one is gone. TearDown runs after the test's locals are destroyed, so whatever
// is still in the two sets was leaked.
class ProfileRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slots that are not filled below stay null: three record methods and three memory services
    // are all this root offers.
    for (auto& e : methods_) e = nullptr;
    for (auto& e : services_.entry) e = nullptr;
    // The tables hold one generic function pointer type, so the compiler does not check these
    // signatures; they must match what the caller casts back to.
    methods_[vx::ROOT_CREATE_SERIALIZABLE] = reinterpret_cast<vx::AnyFn>(&Create);
    methods_[vx::ROOT_DESTROY_SERIALIZABLE] = reinterpret_cast<vx::AnyFn>(&Destroy);
    methods_[vx::ROOT_COPY_SERIALIZABLE] = reinterpret_cast<vx::AnyFn>(&Copy);
    services_.entry[vx::SVC_ALLOC_MEMORY] = reinterpret_cast<vx::AnyFn>(&Alloc);
    services_.entry[vx::SVC_REALLOC_MEMORY] = reinterpret_cast<vx::AnyFn>(&Realloc);
    services_.entry[vx::SVC_FREE_MEMORY] = reinterpret_cast<vx::AnyFn>(&Free);
    root_.methods = methods_;
    root_.svc = &services_;
    root_.data = nullptr;
    g_root = &root_;
  }
  void TearDown() override {
    // A fatal assertion may leave a test while the heap still refuses, and the next test must not
    // inherit that.
    g_heapRefuses = false;
    EXPECT_TRUE(g_records.empty()) << g_records.size() << " records left";
    EXPECT_TRUE(g_blocks.empty()) << g_blocks.size() << " buffers left";
    g_root = nullptr;
  }
  // The child comes from Create and not from plain new, so that the list that later owns it can
  // release it through Destroy. The caller holds it until AddChild.
  cProfileEx* Child(const wchar_t* name) {
    void* p = nullptr;
    EXPECT_EQ(Create(&root_, cProfileEx::kId, &p), vx::RC_OK);
    auto* c = static_cast<cProfileEx*>(p);
    c->m_profileText1.set(name);
    return c;
  }
  // Hands the child over to the parent's list. alloc takes a number of elements but used counts
  // bytes, so one more child adds the size of a pointer. The slot is written before used grows,
  // while count() still gives the first free index. A null child is accepted.
  void AddChild(cProfileEx& parent, cProfileEx* child) {
    cProfileExVector& v = parent.m_children.m_list;
    ASSERT_EQ(v.alloc(v.count() + 1), vx::RC_OK);
    v.data[v.count()] = child;
    v.used += sizeof(void*);
  }
  vx::AnyFn methods_[vx::ROOT_METHOD_COUNT];
  vx::ServiceTable services_;
  vx::Object root_;
};

TEST_F(ProfileRecordsTest, ChainsAndWalks) {
  cProfileEx ex;
  struct Case {
    uint32_t id;
    bool based;
  } cases[] = {{0x160E00, true},   {0x160D00, true},  {0x160C00, true},
               {0xFFFFFFFF, true}, {0x160A00, false}, {0x161000, false}};
  // The walk accepts the record's own id, the ids of its bases and the wildcard 0xFFFFFFFF; other
  // ids are refused, even close ones such as 0x161000.
  for (const Case& c : cases) EXPECT_EQ(ex.isBasedOn(c.id), c.based) << std::hex << c.id;
  EXPECT_EQ(ex.sizeOfStr(), 444u);

  cTaskSleepingMode sleeping;
  for (int i = 0; i < 8; ++i) sleeping.m_policyField[i] = 50 + i;
  cCfg cfg;
  cfg.m_cfgFlags = 3;
  // A strict assign refuses a source of another type before it copies anything, so the policy
  // fields are still 0. Without strict the shared base part is copied, 50 to 57, and the flags
  // that belong to cCfg stay 3.
  EXPECT_EQ(cfg.assign(sleeping, true, false), vx::RC_STRICT_MISMATCH);
  EXPECT_EQ(cfg.m_policyField[0], 0u);
  EXPECT_EQ(cfg.assign(sleeping, false, false), vx::RC_OK);
  EXPECT_EQ(cfg.m_policyField[7], 57u);
  EXPECT_EQ(cfg.m_cfgFlags, 3u);

  cProfile profile;
  profile.m_profileText2.set(L"base part");
  profile.m_profileFlags = 9;
  cProfileBase base;
  // copy runs from the derived record down to its base, so only the part that the base has can
  // arrive.
  EXPECT_EQ(profile.copy(base, false), vx::RC_OK);
  EXPECT_EQ(base.m_profileText2.str(), L"base part");
}

TEST_F(ProfileRecordsTest, ChildProfilesAreMadeAnew) {
  cProfileEx source;
  source.m_profileFlags = 0x101;
  source.m_cfg.m_cfgFlags = 0x204;
  AddChild(source, Child(L"first"));
  AddChild(source, Child(L"second"));
  cProfileEx target;
  // The target starts with more children than the source, so the assignment has to release old
  // ones as well as make new ones.
  AddChild(target, Child(L"old1"));
  AddChild(target, Child(L"old2"));
  AddChild(target, Child(L"old3"));
  cProfileEx* oldFirst = target.m_children.m_list.data[0];

  target = source;
  const cProfileExVector& v = target.m_children.m_list;
  ASSERT_EQ(v.count(), 2u);
  EXPECT_NE(v.data[0], oldFirst);
  EXPECT_NE(v.data[0], source.m_children.m_list.data[0]) << "children are copies, not shared";
  EXPECT_EQ(v.data[0]->m_profileText1.str(), L"first");
  EXPECT_EQ(v.data[1]->m_profileText1.str(), L"second");
  EXPECT_EQ(g_records.size(), 4u) << "two source children, two new ones; the three old ones released";
}

TEST_F(ProfileRecordsTest, ClearRulesAndDirtyFlags) {
  cTaskReportDsc report;
  report.m_reportText1.set(L"one");
  report.m_reportText3.set(L"three");
  report.m_reportIds.push_back(7);
  // clear is not uniform: the first text is emptied and the third is kept, the value goes to
  // 0xFFFFFFFF and not to 0, and the id array gives its buffer back.
  report.clear();
  EXPECT_EQ(report.m_reportText1.length, 0u);
  EXPECT_EQ(report.m_reportText3.str(), L"three");
  EXPECT_EQ(report.m_reportValue, 0xFFFFFFFFu);
  EXPECT_EQ(report.m_reportIds.data, nullptr);

  cProfile p;
  p.m_profileValue11 = 5;
  p.m_profileValue12 = 6;
  p.m_cfg.m_cfgValue2 = 8;
  void* rec = nullptr;
  ASSERT_EQ(Create(&root_, cTaskRunAs::kId, &rec), vx::RC_OK);
  p.m_profileRecord.ptr = static_cast<cSerializable*>(rec);
  // Here too the fields differ: value 11 returns to its default of 1 while value 12 keeps its 6.
  // The embedded cCfg is cleared along with the profile, and the owned record is released, not
  // just forgotten.
  p.clear();
  EXPECT_EQ(p.m_profileValue11, 1u);
  EXPECT_EQ(p.m_profileValue12, 6u);
  EXPECT_EQ(p.m_cfg.m_cfgValue2, 0u);
  EXPECT_EQ(p.m_profileRecord.ptr, nullptr);

  cProfileEx ex;
  // A list may hold a null child, and the walk over the children has to step over it.
  AddChild(ex, nullptr);
  AddChild(ex, Child(L"c"));
  EXPECT_FALSE(ex.isSomeSettingsDirty());

  cProfileExVector empty;
  // Room for four with none used: clear must release the buffer even though the count is 0.
  ASSERT_EQ(empty.alloc(4), vx::RC_OK);
  empty.clear();
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.used, 0u);
  EXPECT_EQ(empty.allocated, 0u);
}

TEST_F(ProfileRecordsTest, OwnedRecordCopyRules) {
  cCfg a, b;
  void* rec = nullptr;
  ASSERT_EQ(Create(&root_, cTaskRunAs::kId, &rec), vx::RC_OK);
  b.m_cfgRecord.ptr = static_cast<cSerializable*>(rec);
  b = a;  // a source without a record releases the target's
  EXPECT_EQ(b.m_cfgRecord.ptr, nullptr);

  ASSERT_EQ(Create(&root_, cTaskRunAs::kId, &rec), vx::RC_OK);
  static_cast<cTaskRunAs*>(rec)->m_runAsText1.set(L"user");
  a.m_cfgRecord.ptr = static_cast<cSerializable*>(rec);
  ASSERT_EQ(Create(&root_, cTaskReportDsc::kId, &rec), vx::RC_OK);
  b.m_cfgRecord.ptr = static_cast<cSerializable*>(rec);
  b = a;  // a record of another id is released before the copy
  ASSERT_NE(b.m_cfgRecord.ptr, nullptr);
  ASSERT_EQ(b.m_cfgRecord.ptr->getIID(), cTaskRunAs::kId);
  EXPECT_NE(b.m_cfgRecord.ptr, a.m_cfgRecord.ptr);
  EXPECT_EQ(static_cast<cTaskRunAs*>(b.m_cfgRecord.ptr)->m_runAsText1.str(), L"user");
  // One record belongs to each side. The cTaskReportDsc that the target held before is gone.
  EXPECT_EQ(g_records.size(), 2u);
}

// A field whose buffer cannot grow keeps its old contents, and the record
// operation that copied it says so instead of answering success.
TEST_F(ProfileRecordsTest, AFailedFieldCopyIsReported) {
  struct Case {
    const char* what;
    std::function<void(cSerializable*&, cSerializable*&)> make;  // source, target
  };
  Case cases[] = {
      {"string",
       [](cSerializable*& s, cSerializable*& t) {
         auto* a = new cEnabledStrItem;
         a->m_text.set(L"longer than nothing");
         s = a;
         t = new cEnabledStrItem;
       }},
      {"array of words",
       [](cSerializable*& s, cSerializable*& t) {
         auto* a = new cTaskReportDsc;
         for (uint32_t i = 0; i < 5; ++i) a->m_reportIds.push_back(i);
         s = a;
         t = new cTaskReportDsc;
       }},
      {"string inside an array element",
       [](cSerializable*& s, cSerializable*& t) {
         auto* a = new cWnUnsupportedFields;
         auto* b = new cWnUnsupportedFields;
         cWnUnsupportedField f;
         f.m_fieldName.set(L"x");
         a->m_fields.push_back(f);
         f.m_fieldName.set(L"a much longer name");
         a->m_fields.data[0].m_fieldName.set(L"a much longer name");
         cWnUnsupportedField g;
         g.m_fieldName.set(L"y");
         // The target already has its one element, so the array need not grow. The failure can
         // come only from the string inside it, whose room for "y" is too small.
         b->m_fields.push_back(g);  // the element exists: only its string must grow
         s = a;
         t = b;
       }},
      {"embedded record",
       [](cSerializable*& s, cSerializable*& t) {
         auto* a = new cProfile;
         a->m_cfg.m_runAs.m_runAsText2.set(L"account");
         s = a;
         t = new cProfile;
       }},
  };
  for (const Case& c : cases) {
    cSerializable* src = nullptr;
    cSerializable* dst = nullptr;
    // Source and target are built while the heap still answers; the refusal covers only the two
    // record operations.
    c.make(src, dst);
    g_heapRefuses = true;
    // assign pulls into the target and copy pushes from the source; both directions must report
    // the failed buffer.
    EXPECT_EQ(dst->assign(*src, false, false), vx::RC_NO_MEMORY) << c.what;
    EXPECT_EQ(src->copy(*dst, false), vx::RC_NO_MEMORY) << c.what;
    g_heapRefuses = false;
    EXPECT_EQ(dst->assign(*src, false, false), vx::RC_OK) << c.what << ": nothing lingers from the failure";
    EXPECT_EQ(src->copy(*dst, false), vx::RC_OK) << c.what;
    // These records came from plain new and are unknown to Destroy, so they are deleted directly.
    delete src;
    delete dst;
  }
  // A failure is not answered by a later, unrelated operation.
  cEnabledStrItem a, b;
  a.m_text.set(L"text");
  g_heapRefuses = true;
  // A constructor has no result code, so the failed copy shows only as an empty string. The assign
  // below succeeds only if that failure was not kept and charged to it.
  cStringObj lost(a.m_text);  // a copy outside any record operation
  EXPECT_EQ(lost.length, 0u);
  g_heapRefuses = false;
  EXPECT_EQ(b.assign(a, false, false), vx::RC_OK);
}

}  // namespace
