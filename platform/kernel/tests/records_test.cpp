// The kernel's record registry: descriptors registered with the root, records
// made, copied and released by id, and what it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

using namespace vx;

namespace {

// A record type of the test: a value, a heap buffer it owns, and a count of
// the live ones, so a lost or doubly destroyed record shows.
struct Rec {
  // RecConstruct sets this to 0x4242, the id kRec is registered under, and RecAssign refuses a
  // source that carries another value.
  uint32_t id;
  uint32_t value;
  // Eight bytes on the heap, allocated by RecConstruct and freed by RecDestroy. RecAssign copies
  // the bytes and not the pointer, so two records never share a buffer.
  char* text;
};
// SetUp puts this back to zero for each test. It is signed, so one destruction too many shows as
// -1.
int g_live = 0;

// Builds the record in storage the caller supplies, which must hold sizeof(Rec) bytes, the size
// kRec states. The trailing () zero-fills the buffer, so text starts as an empty string and
// RecAssign can copy all eight bytes at any time.
rc_t RecConstruct(void* p, uint32_t) {
  auto* r = new (p) Rec{0x4242, 7, nullptr};
  r->text = new char[8]();
  ++g_live;
  return RC_OK;
}
// Undoes RecConstruct but leaves the storage to whoever supplied it. The buffer goes first,
// because r->text must not be read once the destructor has ended the record's life.
rc_t RecDestroy(void* p) {
  auto* r = static_cast<Rec*>(p);
  delete[] r->text;
  r->~Rec();
  --g_live;
  return RC_OK;
}
// Needs a target that RecConstruct has already built, since it writes into the target's own
// buffer. The id is checked before any write, so a refused source leaves the target as it was.
rc_t RecAssign(void* p, const void* s) {
  auto* r = static_cast<Rec*>(p);
  const auto* src = static_cast<const Rec*>(s);
  if (src->id != 0x4242) return RC_RECORD_MISMATCH;
  r->value = src->value;
  std::memcpy(r->text, src->text, 8);
  return RC_OK;
}
// Touches neither the storage nor g_live, so there is nothing to destroy after it.
rc_t FailingConstruct(void*, uint32_t) { return RC_NO_MEMORY; }

// The tests compare the pointer that find_ gives back with &kRec, so the registry has to hand out
// this very object and not an equal copy.
const SerDescriptor kRec{0x4242, sizeof(Rec), nullptr, &RecConstruct, &RecDestroy, &RecAssign};

// Fn must be the signature that belongs to the slot: the slot is a bare number and carries no
// type.
template <class Fn>
Fn Root(hOBJ root, unsigned slot) {
  return detail::root_method<Fn>(root, slot);
}

// Reaches the registry through the root's method slots; only live_records() and shutdown() are
// called on the kernel itself. GoogleTest makes a new fixture for each test, so an id registered
// in one test is unknown in the next.
class KernelRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live = 0;
    root_ = kernel_.root();
    reg_ = Root<RegisterSerializableDescriptorFn>(root_, ROOT_REGISTER_SERIALIZABLE_DESCRIPTOR);
    find_ = Root<FindSerializableDescriptorFn>(root_, ROOT_FIND_SERIALIZABLE_DESCRIPTOR);
    create_ = Root<CreateSerializableFn>(root_, ROOT_CREATE_SERIALIZABLE);
    destroy_ = Root<DestroySerializableFn>(root_, ROOT_DESTROY_SERIALIZABLE);
    copy_ = Root<CopySerializableFn>(root_, ROOT_COPY_SERIALIZABLE);
  }
  vxk::Kernel kernel_;
  hOBJ root_ = nullptr;
  RegisterSerializableDescriptorFn reg_ = nullptr;
  FindSerializableDescriptorFn find_ = nullptr;
  CreateSerializableFn create_ = nullptr;
  DestroySerializableFn destroy_ = nullptr;
  CopySerializableFn copy_ = nullptr;
};

TEST_F(KernelRecords, UnknownIdsAreNoMatch) {
  const SerDescriptor* d = &kRec;
  EXPECT_EQ(find_(root_, &d, 0x4242), RC_NO_MATCH);
  EXPECT_EQ(d, nullptr);
  // Like d above, p starts out non-null, so the null check shows that a failed call clears its out
  // pointer.
  void* p = &d;
  EXPECT_EQ(create_(root_, 0x4242, &p), RC_NO_MATCH);
  EXPECT_EQ(p, nullptr);
}

TEST_F(KernelRecords, RegisteredRecordsAreMadeCopiedAndReleased) {
  ASSERT_EQ(reg_(root_, &kRec), RC_OK);
  EXPECT_EQ(reg_(root_, &kRec), RC_OK) << "the same descriptor again";
  const SerDescriptor* d = nullptr;
  ASSERT_EQ(find_(root_, &d, 0x4242), RC_OK);
  EXPECT_EQ(d, &kRec);

  void* a = nullptr;
  ASSERT_EQ(create_(root_, 0x4242, &a), RC_OK);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<Rec*>(a)->value, 7u) << "a default record";
  static_cast<Rec*>(a)->value = 99;
  std::strcpy(static_cast<Rec*>(a)->text, "hello");

  void* b = nullptr;
  ASSERT_EQ(copy_(root_, &b, a), RC_OK) << "a null target is made of the source's kind";
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(static_cast<Rec*>(b)->value, 99u);
  EXPECT_STREQ(static_cast<Rec*>(b)->text, "hello");
  // After this b still holds 99, so the 5 expected below can only come from the second copy.
  static_cast<Rec*>(a)->value = 5;
  void* same = b;
  ASSERT_EQ(copy_(root_, &same, a), RC_OK);
  EXPECT_EQ(same, b) << "an existing target is copied into";
  EXPECT_EQ(static_cast<Rec*>(b)->value, 5u);
  // Two and not three: the copy into b made no new record.
  EXPECT_EQ(kernel_.live_records(), 2u);

  EXPECT_EQ(destroy_(root_, a), RC_OK);
  EXPECT_EQ(destroy_(root_, a), RC_BAD_ARGUMENT) << "a record is released once";
  EXPECT_EQ(destroy_(root_, b), RC_OK);
  EXPECT_EQ(g_live, 0);
  EXPECT_EQ(kernel_.live_records(), 0u);
}

TEST_F(KernelRecords, HostileCallsAreRefused) {
  // Each descriptor here is kRec with one field spoiled, so a refusal can only be due to that
  // field.
  SerDescriptor noConstruct = kRec;
  noConstruct.construct = nullptr;
  SerDescriptor tiny = kRec;
  tiny.size = 0;
  SerDescriptor huge = kRec;
  // This is 16 short of 2^32, so a 32-bit sum that adds 16 or more to it wraps round to a small
  // number.
  huge.size = 0xFFFFFFF0u;
  SerDescriptor noAssign = kRec;
  noAssign.assign = nullptr;
  struct Case {
    const char* what;
    const SerDescriptor* d;
  } cases[] = {
      {"null", nullptr}, {"no construct", &noConstruct}, {"size 0", &tiny}, {"huge", &huge}, {"no assign", &noAssign}};
  for (const Case& c : cases) EXPECT_EQ(reg_(root_, c.d), RC_BAD_ARGUMENT) << c.what;

  ASSERT_EQ(reg_(root_, &kRec), RC_OK);
  // Equal to kRec in every field but at another address. The refusal shows that "the same
  // descriptor" means the same pointer.
  SerDescriptor other = kRec;
  EXPECT_EQ(reg_(root_, &other), RC_REFUSED) << "an id keeps its first descriptor";
  const SerDescriptor* d = nullptr;
  ASSERT_EQ(find_(root_, &d, 0x4242), RC_OK);
  EXPECT_EQ(d, &kRec);

  // Pointers the kernel did not make.
  Rec outside{0x4242, 1, nullptr};
  // The record outside carries a registered id, so a matching id field is not enough to pass as
  // the kernel's own.
  EXPECT_EQ(destroy_(root_, &outside), RC_BAD_ARGUMENT);
  EXPECT_EQ(destroy_(root_, nullptr), RC_BAD_ARGUMENT);
  void* target = nullptr;
  EXPECT_EQ(copy_(root_, &target, &outside), RC_BAD_ARGUMENT) << "a source of unknown kind";
  EXPECT_EQ(target, nullptr);
  void* notMine = &outside;
  EXPECT_EQ(copy_(root_, &notMine, &outside), RC_BAD_ARGUMENT);
  EXPECT_EQ(copy_(root_, nullptr, &outside), RC_BAD_ARGUMENT);

  // A construct function that fails leaves nothing behind.
  SerDescriptor failing{0x4343, sizeof(Rec), nullptr, &FailingConstruct, &RecDestroy, &RecAssign};
  // Registering does not run construct, so this succeeds and the failure first shows in create_.
  ASSERT_EQ(reg_(root_, &failing), RC_OK);
  void* p = nullptr;
  EXPECT_EQ(create_(root_, 0x4343, &p), RC_NO_MEMORY);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(kernel_.live_records(), 0u);

  // Not a root.
  EXPECT_EQ(reg_(reinterpret_cast<hOBJ>(&outside), &kRec), RC_BAD_ARGUMENT);
}

TEST_F(KernelRecords, ShutdownReleasesTheRecordsStillHeld) {
  ASSERT_EQ(reg_(root_, &kRec), RC_OK);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(create_(root_, 0x4242, &a), RC_OK);
  ASSERT_EQ(create_(root_, 0x4242, &b), RC_OK);
  EXPECT_EQ(g_live, 2);
  // Called by hand so that both counts can be read while kernel_ still exists.
  kernel_.shutdown();
  EXPECT_EQ(g_live, 0) << "each destroyed once, its buffer freed";
  EXPECT_EQ(kernel_.live_records(), 0u);
}

}  // namespace
