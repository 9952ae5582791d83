// The records over our own kernel with their descriptors registered, as in a
// running service: clearEx resets a record, owned records are copied by the
// kernel, child profiles are made by it, and all of it goes back.
#include <gtest/gtest.h>

#include <string>

#include "avs_qxava/profile_records.h"
#include "avs_qxava/record_descriptors.h"
#include "framework/records.h"
#include "vxkernel/kernel.h"

namespace {

// Runs the records over a real kernel. SetUp publishes its root, registers the descriptors and
// only then counts the heap blocks, so blocks that registration keeps are not taken for leaks.
// TearDown runs while the kernel still exists but after the test's own records are gone, and by
// then no kernel record may be left and the block count must be back at its start.
class RecordRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_root = kernel_.root();
    ASSERT_EQ(vxrec::RegisterDescriptors(g_root), vx::RC_OK);
    ASSERT_EQ(vxrec::RegisterDescriptors(g_root), vx::RC_OK) << "registering again changes nothing";
    blocks_ = kernel_.live_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(kernel_.live_records(), 0u) << "kernel records left";
    EXPECT_EQ(kernel_.live_blocks(), blocks_) << "kernel heap blocks left";
    g_root = nullptr;
  }
  template <class T>
  T* Make() {
    // The record is made by id and its type is checked through isBasedOn before the cast. The
    // caller owns the result: it goes to DestroyRecord or into a record that takes it over,
    // otherwise TearDown reports it.
    cSerializable* r = nullptr;
    EXPECT_EQ(vxrec::CreateRecord(T::kId, &r), vx::RC_OK);
    EXPECT_NE(r, nullptr);
    EXPECT_TRUE(r && r->isBasedOn(T::kId));
    return static_cast<T*>(r);
  }
  vxk::Kernel kernel_;
  size_t blocks_ = 0;
};

TEST_F(RecordRegistryTest, EveryRecordTypeIsMadeByIdWithItsDefaults) {
  struct Case {
    uint32_t id;
    uint32_t layoutSize;
  } cases[] = {{vx::ser::PROTECTION_SETTINGS, 276},
               {vx::ser::AVS_SETTINGS, 276},
               {vx::ser::AVS_STATISTICS, 92},
               {vx::ser::DETECT_OBJECT_INFO, 192},
               {vx::ser::SCAN_PROCESS_INFO, 72},
               {cProfileEx::kId, 444},
               {cTaskRunAs::kId, 36},
               {cCfg::kId, 288}};
  for (const Case& c : cases) {
    cSerializable* r = nullptr;
    ASSERT_EQ(vxrec::CreateRecord(c.id, &r), vx::RC_OK) << std::hex << c.id;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getIID(), c.id);
    EXPECT_EQ(r->sizeOfStr(), c.layoutSize) << std::hex << c.id;
    // A new record starts with header word 1, whatever its type.
    EXPECT_EQ(r->m_headerWord, 1u);
    vxrec::DestroyRecord(r);
  }
  auto* stats = Make<cAVSStatistics>();
  // A date of all ones tells a constructed record from one whose memory was merely zeroed.
  EXPECT_EQ(stats->basesDate(), ~uint64_t{0}) << "constructed with the record's defaults";
  vxrec::DestroyRecord(stats);
}

TEST_F(RecordRegistryTest, ClearExRebuildsTheRecordKeepingItsHeader) {
  cProtectionSettings p;
  p.m_maxNestingLevel = 9;
  p.m_protectionOption17 = 1;
  p.m_protectionText.set(L"some text");
  cObjectPathMask mask;
  mask.m_pathMask.set(L"*.exe");
  ASSERT_EQ(p.m_pathMaskList1.push_back(mask), vx::RC_OK);
  // A value other than the default 1 shows that clearEx carries the header word over and does not
  // set it anew.
  p.m_headerWord = 0x55;
  EXPECT_EQ(p.clearEx(), vx::RC_OK);
  EXPECT_EQ(p.m_maxNestingLevel, 0u);
  // The option returns to its default of 100, not to 0, so clearEx rebuilds the record and does
  // not just zero it. The text and the mask list must give their buffers back, or TearDown counts
  // them.
  EXPECT_EQ(p.m_protectionOption17, 100u);
  EXPECT_EQ(p.m_protectionText.length, 0u);
  EXPECT_EQ(p.m_pathMaskList1.count(), 0u);
  EXPECT_EQ(p.m_headerWord, 0x55u);

  cAVSStatistics s;
  s.virusCount() = 12;
  EXPECT_EQ(s.clearEx(), vx::RC_OK);
  EXPECT_EQ(s.virusCount(), 0u);
  EXPECT_EQ(s.basesDate(), ~uint64_t{0});
}

TEST_F(RecordRegistryTest, OwnedRecordsAreCopiedByTheKernel) {
  cCfg a, b;
  auto* runAs = Make<cTaskRunAs>();
  runAs->m_runAsText1.set(L"user");
  // The pointer field takes ownership, so the test does not destroy this record itself.
  a.m_cfgRecord.ptr = runAs;
  EXPECT_EQ(b.assign(a, false, false), vx::RC_OK);
  ASSERT_NE(b.m_cfgRecord.ptr, nullptr) << "the target holds a copy of its own";
  EXPECT_NE(b.m_cfgRecord.ptr, a.m_cfgRecord.ptr);
  ASSERT_EQ(b.m_cfgRecord.ptr->getIID(), cTaskRunAs::kId);
  EXPECT_EQ(static_cast<cTaskRunAs*>(b.m_cfgRecord.ptr)->m_runAsText1.str(), L"user");

  // A record of another id is released before the copy.
  cCfg c;
  c.m_cfgRecord.ptr = Make<cTaskReportDsc>();
  c = a;
  ASSERT_NE(c.m_cfgRecord.ptr, nullptr);
  EXPECT_EQ(c.m_cfgRecord.ptr->getIID(), cTaskRunAs::kId);
  // One cTaskRunAs each for a, b and c; the cTaskReportDsc that c held has been destroyed.
  EXPECT_EQ(kernel_.live_records(), 3u);
}

TEST_F(RecordRegistryTest, ChildProfilesAreMadeByTheKernel) {
  cProfileEx source;
  auto* child = Make<cProfileEx>();
  child->m_profileText1.set(L"child");
  cProfileExVector& list = source.m_children.m_list;
  // The list is filled by hand: alloc takes elements, used takes bytes, and count() is 1 once used
  // covers one pointer. From here the source owns the child and releases it.
  ASSERT_EQ(list.alloc(1), vx::RC_OK);
  list.data[0] = child;
  list.used = sizeof(void*);

  cProfileEx target;
  EXPECT_EQ(target.assign(source, false, false), vx::RC_OK);
  const cProfileExVector& copied = target.m_children.m_list;
  ASSERT_EQ(copied.count(), 1u);
  ASSERT_NE(copied.data[0], nullptr) << "the child was made anew";
  EXPECT_NE(copied.data[0], child);
  EXPECT_EQ(copied.data[0]->m_profileText1.str(), L"child");
}

TEST_F(RecordRegistryTest, DescriptorsNameTheirTypes) {
  for (uint32_t id : {vx::ser::PROTECTION_SETTINGS, vx::ser::AVS_STATISTICS, cProfileEx::kId}) {
    const vx::SerDescriptor* d = vxrec::FindDescriptor(id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, id);
  }
  // An id may have a constant and still have no descriptor; the lookup then answers null.
  EXPECT_EQ(vxrec::FindDescriptor(vx::ser::PROTECTION_RECORD), nullptr) << "no type of ours";
  const vx::SerDescriptor* stats = vxrec::FindDescriptor(vx::ser::AVS_STATISTICS);
  // Descriptors are linked through base from the derived type upwards: statistics to performance
  // to task statistics.
  ASSERT_NE(stats->base, nullptr);
  EXPECT_EQ(stats->base->id, vx::ser::AVS_PERFORMANCE);
  EXPECT_EQ(stats->base->base->id, vx::ser::TASK_STATISTICS);
}

}  // namespace
