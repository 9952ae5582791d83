// The kernel's object model: loading, registration, properties, hooks, close
// order, messages, memory, imports and both handle forms.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"
#include "vxtest/nonregular_files.h"
#include "vxtest/temp_dir.h"

using namespace vx;

namespace {

// ------------------------------------------------------------ fake plug-in
constexpr uint32_t IID_FAKE = 0x4000;
// IID_FAKE covers this class and the two below, which differ from it only in the hook that fails.
// They share its properties, methods and data layout.
constexpr uint32_t PID_FAKE = 0x4001;
constexpr uint32_t PID_FAKE_BAD_INIT = 0x4002;
constexpr uint32_t PID_FAKE_BAD_FINISH = 0x4003;

// The data block of one fake object, sized by the sizeof(FakeData) given at registration and
// reached through h->data. The property table refers to it by offsetof, so fields may move but
// their sizes must match the sizes in that table. A fresh block reads as zero: the shutdown test
// counts on "free 0" from objects whose tag was never set.
struct FakeData {
  uint32_t rw;
  uint32_t ro;
  uint32_t init_only;
  uint64_t wide;
  hOBJ child_a;
  hOBJ child_b;
  char name[16];
  uint32_t tag;  // set by the test to tell objects apart in the event log
};

// The hooks append here in the order the kernel calls them. The log is shared by every kernel in
// the process, so a test clears it right before the action whose order it checks.
std::vector<std::string> g_events;

// Reads the object's data, so it can be called only while that data exists. The free hook uses it
// too, which means the data must outlive that hook.
std::string tag_of(hOBJ h) { return std::to_string(static_cast<FakeData*>(h->data)->tag); }

// Logs no tag, because the tag is an ordinary property that can be set only after creation, when
// this hook has already run.
rc_t fake_init(hOBJ h) {
  g_events.push_back("init");
  return RC_OK;
}
rc_t fake_finish(hOBJ h) {
  g_events.push_back("finish " + tag_of(h));
  return RC_OK;
}
rc_t fake_close(hOBJ h) {
  g_events.push_back("close " + tag_of(h));
  return RC_OK;
}
rc_t fake_free(hOBJ h) {
  g_events.push_back("free " + tag_of(h));
  return RC_OK;
}
// Serves as init or finish_init hook. The tests expect exactly this code back from the creation or
// completion call, which shows that the kernel passes a hook's failure on unchanged.
rc_t failing_hook(hOBJ) { return RC_CORRUPT_DATA; }

// The size counts the terminator, so an empty name needs 1 byte and "abc" needs 4. No buffer and
// no size asks for that number; just one of the two is an error and reports 0; a buffer that is
// too small gets nothing written but learns the size needed.
rc_t name_get(hOBJ h, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
  FakeData* d = static_cast<FakeData*>(h->data);
  uint32_t n = static_cast<uint32_t>(strnlen(d->name, sizeof d->name)) + 1;
  if (!buf && !size) return put_size(out, n), RC_OK;
  if (!buf || !size) return put_size(out, 0), RC_BAD_ARGUMENT;
  if (size < n) return put_size(out, n), RC_SMALL_BUFFER;
  std::memcpy(buf, d->name, n);
  put_size(out, n);
  return RC_OK;
}
// Takes at most the 16 bytes of the field. Clearing it first keeps the tail of a longer old name
// from showing behind a shorter new one, and the forced last byte ends the string even if all 16
// bytes came without a terminator; then the first 15 are kept.
rc_t name_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  FakeData* d = static_cast<FakeData*>(h->data);
  if (!buf || !size) return put_size(out, 0), RC_BAD_ARGUMENT;
  if (size > sizeof d->name) return put_size(out, sizeof d->name), RC_SMALL_BUFFER;
  std::memset(d->name, 0, sizeof d->name);
  std::memcpy(d->name, buf, size);
  d->name[sizeof d->name - 1] = 0;
  put_size(out, size);
  return RC_OK;
}

// Message hook: answers 7 to progress messages, re-sends class 0x99 to its
// own object without end (the kernel must cut that off).
rc_t fake_message(hOBJ self, uint32_t cls, uint32_t id, hOBJ ctx, hOBJ send_point, hOBJ watched, void* data,
                  uint32_t* size) {
  // Sending again from send_point reaches the same subscription once more, so each answer waits
  // for a deeper one. The nesting ends when the kernel refuses with RC_FAILURE, which every level
  // hands back as its own result.
  if (cls == 0x99) return SendMessage(send_point, 0x99, id, ctx, data, size);
  // The buffer is marked only when it is exactly 4 bytes long. Senders that pass no data still get
  // the 7, so the answer and the data can be checked apart.
  if (data && size && *size == 4) std::memcpy(data, "seen", 4);
  return 7;
}

// Sits in slot 0 of the method table. It hands back the rw field, so a caller that set this field
// beforehand can tell that the call reached the right object's data.
rc_t fake_method(hOBJ h, uint32_t* out) {
  if (out) *out = static_cast<FakeData*>(h->data)->rw;
  return RC_OK;
}

// An array rather than a pointer, so that sizeof gives the length of the text with its terminator:
// 11 + 1 = 12, the size the property reports.
const char kFakeDesc[] = "fake object";
// The property table holds the address of this variable, not of the text, so the kernel has to
// follow one pointer more than for kFakeDesc. The size reported is that of the text with its
// terminator, 16 + 1 = 17.
const char* kFakeVersionText = "text by variable";

// Registers the three fake classes with one kernel. The tables are static, so they are built once
// and outlive each kernel that a test creates. A failed ASSERT leaves only this function; it does
// not by itself end the test that called it.
void register_fakes(vxk::Kernel& k) {
  static const HookTable hooks = [] {
    HookTable t{};
    t.init = &fake_init;
    t.finish_init = &fake_finish;
    t.close = &fake_close;
    t.free = &fake_free;
    t.message = &fake_message;
    return t;
  }();
  // Starts from a copy of the full table and swaps a single hook, so the other hooks still log as
  // usual. The lambda can read `hooks` without a capture because that table is static.
  static const HookTable bad_init = [] {
    HookTable t = hooks;
    t.init = &failing_hook;
    return t;
  }();
  static const HookTable bad_finish = [] {
    HookTable t = hooks;
    t.finish_init = &failing_hook;
    return t;
  }();
  static const AnyFn methods[] = {reinterpret_cast<AnyFn>(&fake_method)};
  // The enumeration test relies on this order and number: PROP_IFACE_VERSION first, 0x30400006
  // last, ten in all. The number is also written out in the three registrations below, so a new
  // entry means changing it there as well.
  static const PropEntry props[] = {
      prop_const(PROP_IFACE_VERSION, 2),
      prop_const_ptr(PROP_DESCRIPTION, kFakeDesc, sizeof kFakeDesc),
      PropEntry{0x20900100, reinterpret_cast<uintptr_t>(&kFakeVersionText), 0, 0x44, nullptr, nullptr},
      prop_field(0x30400001, offsetof(FakeData, rw), 4, PM_RW),
      prop_field(0x30400002, offsetof(FakeData, ro), 4, PM_READ),
      prop_field(0x30400003, offsetof(FakeData, init_only), 4, PM_RW | PM_INIT_ONLY),
      prop_field(0x30500004, offsetof(FakeData, wide), 8, PM_RW),
      prop_field(0x33200005, offsetof(FakeData, child_a), sizeof(hOBJ), PM_RW),
      prop_fn(PROP_NAME, &name_get, &name_set),
      prop_field(0x30400006, offsetof(FakeData, tag), 4, PM_RW),
  };
  ASSERT_EQ(
      RegisterInterface(k.root(), IID_FAKE, PID_FAKE, 0, 2, 65, &hooks, methods, 1, props, 10, sizeof(FakeData), 0),
      RC_OK);
  ASSERT_EQ(RegisterInterface(k.root(), IID_FAKE, PID_FAKE_BAD_INIT, 0, 2, 65, &bad_init, methods, 1, props, 10,
                              sizeof(FakeData), 0),
            RC_OK);
  ASSERT_EQ(RegisterInterface(k.root(), IID_FAKE, PID_FAKE_BAD_FINISH, 0, 2, 65, &bad_finish, methods, 1, props, 10,
                              sizeof(FakeData), 0),
            RC_OK);
}

class KernelTest : public ::testing::Test {
 protected:
  // The log is global and still holds what the previous test left in it, whereas the kernel is a
  // member and therefore new for each test.
  void SetUp() override {
    g_events.clear();
    register_fakes(k);
  }
  // Makes an object that is created but not completed: its init hook has run, its finish_init hook
  // has not. Init-only fields can therefore still be set, and a test that needs a ready object
  // calls CompleteChild itself. A null parent means the root. If creation fails, the failure is
  // recorded and null returned, and the test goes on.
  hOBJ make(hOBJ parent, uint32_t tag, uint32_t pid = PID_FAKE) {
    hOBJ o = nullptr;
    EXPECT_EQ(CreateChild(parent ? parent : k.root(), &o, IID_FAKE, pid), RC_OK);
    if (o) {
      EXPECT_EQ(SetDwordProperty(o, 0x30400006, tag), RC_OK);
    }
    return o;
  }
  vxk::Kernel k;
};

// ----------------------------------------------------------- properties
struct PropCase {
  const char* what;
  uint32_t id;
  // Kept apart from the size so that a case can pass one without the other; false passes a null
  // pointer.
  bool has_buffer;
  uint32_t size;
  rc_t expect;
  // What the out size must hold after the call, on failure too: the size needed when the buffer is
  // too small, 0 for a bad argument or an unknown id.
  uint32_t expect_size;
};

TEST_F(KernelTest, GetterRulesOverEveryEntryKind) {
  hOBJ o = make(nullptr, 1);
  ASSERT_EQ(SetDwordProperty(o, 0x30400001, 0xABCD), RC_OK);
  const PropCase cases[] = {
      {"constant size query", PROP_IFACE_VERSION, false, 0, RC_OK, 4},
      {"constant", PROP_IFACE_VERSION, true, 4, RC_OK, 4},
      {"constant short", PROP_IFACE_VERSION, true, 2, RC_SMALL_BUFFER, 4},
      {"buffer without size", PROP_IFACE_VERSION, true, 0, RC_BAD_ARGUMENT, 0},
      {"size without buffer", PROP_IFACE_VERSION, false, 4, RC_BAD_ARGUMENT, 0},
      {"string constant", PROP_DESCRIPTION, true, 64, RC_OK, sizeof kFakeDesc},
      {"string variable", 0x20900100, true, 64, RC_OK, 17},
      {"field", 0x30400001, true, 4, RC_OK, 4},
      {"wide field short", 0x30500004, true, 4, RC_SMALL_BUFFER, 8},
      {"getter size query", PROP_NAME, false, 0, RC_OK, 1},
      {"unknown id", 0x30400077, true, 4, RC_PROP_UNKNOWN, 0},
      {"kernel's plug-in id", PROP_OBJECT_PID, true, 4, RC_OK, 4},
  };
  for (const auto& c : cases) {
    char buf[64] = {};
    // Starts at a value no case expects, so a call that fails to write the size is noticed even
    // where the expected size is 0.
    uint32_t out = 0xEEEE;
    rc_t r = GetProperty(o, &out, c.id, c.has_buffer ? buf : nullptr, c.size);
    EXPECT_EQ(r, c.expect) << c.what;
    EXPECT_EQ(out, c.expect_size) << c.what;
  }
  EXPECT_EQ(GetDwordProperty(o, 0x30400001), 0xABCDu);
  EXPECT_EQ(GetDwordProperty(o, PROP_OBJECT_PID), PID_FAKE);
  char text[32] = {};
  // The out size is optional: a caller that does not want it passes null.
  ASSERT_EQ(GetProperty(o, nullptr, 0x20900100, text, sizeof text), RC_OK);
  EXPECT_STREQ(text, kFakeVersionText);
}

TEST_F(KernelTest, SetterRulesAndLockAfterCompletion) {
  hOBJ o = make(nullptr, 1);
  uint32_t v = 5;
  uint32_t out = 0;
  // Read-only covers two kinds of entry: a constant, and on the next line a field registered with
  // PM_READ alone.
  EXPECT_EQ(SetProperty(o, &out, PROP_IFACE_VERSION, &v, 4), RC_PROP_READ_ONLY);
  EXPECT_EQ(SetProperty(o, &out, 0x30400002, &v, 4), RC_PROP_READ_ONLY);
  EXPECT_EQ(SetProperty(o, &out, 0x30400077, &v, 4), RC_PROP_UNKNOWN);
  EXPECT_EQ(SetProperty(o, &out, 0x30400001, nullptr, 4), RC_BAD_ARGUMENT);
  // Neither value nor size is a size query here, as it is for a getter: it succeeds, changes
  // nothing and reports the field's 4 bytes. A size without a value, as in the call before, is an
  // error.
  EXPECT_EQ(SetProperty(o, &out, 0x30400001, nullptr, 0), RC_OK);
  EXPECT_EQ(out, 4u);
  // A 4-byte value into an 8-byte field is widened; a qword into a dword field cut.
  EXPECT_EQ(SetQwordProperty(o, 0x30500004, 0x1122334455667788ull), RC_OK);
  // The field still holds 0x1122334455667788. Had the kernel written just the four low bytes, the
  // next line would read 0x1122334400000009 instead of 9.
  EXPECT_EQ(SetDwordProperty(o, 0x30500004, 9), RC_OK);
  EXPECT_EQ(GetQwordProperty(o, 0x30500004), 9u);
  // Must come before CompleteChild, because completion locks the fields marked PM_INIT_ONLY. The
  // refused write of 2 afterwards has to leave this 1 in place.
  EXPECT_EQ(SetDwordProperty(o, 0x30400003, 1), RC_OK);
  ASSERT_EQ(CompleteChild(o), RC_OK);
  EXPECT_EQ(SetDwordProperty(o, 0x30400003, 2), RC_PROP_LOCKED);
  EXPECT_EQ(GetDwordProperty(o, 0x30400003), 1u);
  EXPECT_EQ(SetDwordProperty(o, 0x30400001, 2), RC_OK);  // plain fields stay settable
  // Object-valued fields are pointer-sized.
  EXPECT_EQ(SetObjectProperty(o, 0x33200005, o), RC_OK);
  EXPECT_EQ(GetObjectProperty(o, 0x33200005), o);
}

TEST_F(KernelTest, StringPropertiesConvertBetweenCodepages) {
  hOBJ o = make(nullptr, 1);
  ASSERT_EQ(SetStringProperty(o, nullptr, PROP_NAME, "abc", 4, CP_SYSTEM), RC_OK);
  uint32_t wide[8] = {};
  uint32_t out = 0;
  ASSERT_EQ(GetStringProperty(o, &out, PROP_NAME, wide, sizeof wide, CP_WIDE), RC_OK);
  // "abc" and its terminator are 4 characters of 4 bytes each in the wide form. The 8-byte buffer
  // further down has room for only two of them and is refused, with the same 16 reported.
  EXPECT_EQ(out, 16u);
  EXPECT_EQ(wide[0], uint32_t('a'));
  EXPECT_EQ(wide[2], uint32_t('c'));
  EXPECT_EQ(wide[3], 0u);
  EXPECT_EQ(GetStringProperty(o, &out, PROP_NAME, wide, 8, CP_WIDE), RC_SMALL_BUFFER);
  EXPECT_EQ(out, 16u);
  // The system codepage has no character for 0x263A, so the name reads back with a question mark
  // in its place: "x?".
  const uint32_t in[] = {'x', 0x263A, 0};
  ASSERT_EQ(SetStringProperty(o, nullptr, PROP_NAME, in, sizeof in, CP_WIDE), RC_OK);
  char narrow[8] = {};
  ASSERT_EQ(GetStringProperty(o, nullptr, PROP_NAME, narrow, sizeof narrow, CP_SYSTEM), RC_OK);
  EXPECT_STREQ(narrow, "x?");
  EXPECT_EQ(GetStringProperty(o, nullptr, PROP_NAME, narrow, sizeof narrow, 437), RC_BAD_CODEPAGE);
}

TEST_F(KernelTest, PropertyIdsAreEnumerated) {
  hOBJ o = make(nullptr, 1);
  std::vector<uint32_t> ids;
  // The cursor of the enumeration: 0 asks for the first id, and each call replaces the id with the
  // one after it. The bound of 100 ends the loop if the enumeration never does.
  uint32_t id = 0;
  while (NextPropertyId(o, &id) == RC_OK && ids.size() < 100) ids.push_back(id);
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), PROP_IFACE_VERSION);
  EXPECT_EQ(ids.back(), 0x30400006u);
  // The loop left the last id in the cursor, so it has to go back to 0 before another list is
  // started. This second list holds ids that the kernel itself answers for every object, and they
  // are not among the ten counted above.
  id = 0;
  ASSERT_EQ(NextExtraPropertyId(o, &id), RC_OK);
  EXPECT_EQ(id, PROP_OBJECT_IID);
}

// ------------------------------------------------------------ life cycle
TEST_F(KernelTest, FailingInitHookLeavesNothing) {
  // Not null on purpose: only then does the null found afterwards prove that the failed creation
  // wrote the handle.
  hOBJ o = reinterpret_cast<hOBJ>(0x1);
  EXPECT_EQ(CreateChild(k.root(), &o, IID_FAKE, PID_FAKE_BAD_INIT), RC_CORRUPT_DATA);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(k.live_objects(), 0u);
}

TEST_F(KernelTest, FailingFinishInitHook) {
  hOBJ o = reinterpret_cast<hOBJ>(0x1);
  // Ready creation closes the refused object itself.
  EXPECT_EQ(CreateReadyChild(k.root(), &o, IID_FAKE, PID_FAKE_BAD_FINISH), RC_CORRUPT_DATA);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(k.live_objects(), 0u);
  // CompleteChild leaves it to the creator, who closes it.
  o = make(nullptr, 3, PID_FAKE_BAD_FINISH);
  EXPECT_EQ(CompleteChild(o), RC_CORRUPT_DATA);
  EXPECT_TRUE(k.is_live(o));
  EXPECT_EQ(CloseObject(o), RC_OK);
  EXPECT_EQ(k.live_objects(), 0u);
}

TEST_F(KernelTest, CloseRunsCloseHookThenChildrenThenFreeHook) {
  hOBJ parent = make(nullptr, 1);
  hOBJ a = make(parent, 2);
  hOBJ b = make(parent, 3);
  hOBJ grandchild = make(a, 4);
  ASSERT_TRUE(parent && a && b && grandchild);
  g_events.clear();
  ASSERT_EQ(CloseObject(parent), RC_OK);
  // Children go last made first, so 3 is finished entirely before 2 begins. The same rule applies
  // one level down: 4 is closed and freed between "close 2" and "free 2", and the top object's own
  // free hook is the last to run.
  const std::vector<std::string> expected = {"close 1", "close 3", "free 3", "close 2",
                                             "close 4", "free 4",  "free 2", "free 1"};
  EXPECT_EQ(g_events, expected);
  EXPECT_EQ(k.live_objects(), 0u);
  // A handle closed before is refused, not used (the host interface checks it;
  // a plug-in's call would read the dead handle's word 1 itself).
  EXPECT_EQ(k.close(a), RC_BAD_ARGUMENT);
  EXPECT_FALSE(k.is_live(b));
}

TEST_F(KernelTest, AncestorsAndObjectChecks) {
  hOBJ parent = make(nullptr, 1);
  hOBJ child = make(parent, 2);
  // An interface id of 0 matches any ancestor, so the nearest one is returned.
  EXPECT_EQ(FindAncestor(child, 0), parent);
  EXPECT_EQ(FindAncestor(child, IID_FAKE), parent);
  EXPECT_EQ(FindAncestor(child, IID_IO), nullptr);
  EXPECT_EQ(FindAncestor(parent, 0), nullptr);  // the root is no ancestor
  EXPECT_EQ(CheckObject(child, parent, IID_FAKE, 0), RC_OK);
  EXPECT_EQ(CheckObject(child, parent, IID_FAKE, PID_FAKE), RC_OK);
  // Error codes are negative, so this accepts any refusal without fixing which one. The same form
  // is used below for a pointer that is no object at all.
  EXPECT_LT(CheckObject(child, parent, IID_IO, 0), 0);
  EXPECT_LT(CheckObject(child, reinterpret_cast<hOBJ>(&g_events), IID_FAKE, 0), 0);
  EXPECT_EQ(GetObjectPid(child), PID_FAKE);
  // An interface that nobody registered. The failed call nulls the out handle, which overwrites
  // the child's handle used in the checks above, so this has to come last.
  EXPECT_EQ(CreateChild(parent, &child, 0x5555, 0), RC_HELPER_FAILED);
  EXPECT_EQ(child, nullptr);
}

TEST_F(KernelTest, ServicesAcceptTheClassFormOfAHandle) {
  hOBJ o = make(nullptr, 1);
  ASSERT_EQ(SetDwordProperty(o, 0x30400001, 77), RC_OK);
  // The other form: the address of word 1.
  void* class_form = reinterpret_cast<char*>(o) + sizeof(void*);
  // Taken straight from the service table and called with a void pointer, because the usual
  // wrappers take an hOBJ and would not accept the other form.
  auto get_dword = reinterpret_cast<uint32_t (*)(void*, uint32_t)>(o->svc->entry[SVC_GET_DWORD_PROPERTY]);
  EXPECT_EQ(get_dword(class_form, 0x30400001), 77u);
  auto alloc = reinterpret_cast<rc_t (*)(void*, void**, uint32_t)>(o->svc->entry[SVC_ALLOC_MEMORY]);
  void* p = nullptr;
  ASSERT_EQ(alloc(class_form, &p, 10), RC_OK);
  // Allocated through one form and freed through the other, which works only if the kernel takes
  // both for the same object.
  EXPECT_EQ(FreeMemory(o, p), RC_OK);
  // Anything else is refused.
  int junk[8] = {};
  // This service returns the value itself and has no room for an error code, so a refused handle
  // reads as 0.
  EXPECT_EQ(get_dword(junk, 0x30400001), 0u);
}

TEST_F(KernelTest, MissingMethodsAnswerNoMethod) {
  hOBJ o = make(nullptr, 1);
  ASSERT_EQ(SetDwordProperty(o, 0x30400001, 5), RC_OK);
  uint32_t v = 0;
  EXPECT_EQ(detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, 0)(o, &v), RC_OK);
  EXPECT_EQ(v, 5u);
  // Slot 5 lies beyond the single registered method. It can still be called, because an unused
  // slot holds a function that answers RC_NO_METHOD rather than a null pointer.
  EXPECT_EQ(detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, 5)(o, &v), RC_NO_METHOD);
}

// ------------------------------------------------------------- messages
TEST_F(KernelTest, MessagesGoUpToTheNearestSubscriber) {
  hOBJ top = make(nullptr, 1);
  hOBJ mid = make(top, 2);
  hOBJ leaf = make(mid, 3);
  // Neither the leaf nor the middle object has a handler, so the message climbs two levels to
  // reach this one.
  ASSERT_EQ(RegisterMsgHandler(top, MSG_CLASS_PASSWORD, top), RC_OK);
  char data[4] = {};
  uint32_t size = 4;
  EXPECT_EQ(SendMessage(leaf, MSG_CLASS_PASSWORD, MSG_PASSWORD_WANTED, nullptr, data, &size), 7);
  EXPECT_EQ(std::memcmp(data, "seen", 4), 0);
  // A host subscription on the middle object is nearer.
  int id = k.subscribe(mid, MSG_CLASS_PASSWORD, [&](hOBJ send_point, uint32_t, uint32_t, hOBJ, void*, uint32_t*) {
    return send_point == leaf ? 1 : 2;
  });
  EXPECT_EQ(SendMessage(leaf, MSG_CLASS_PASSWORD, MSG_PASSWORD_WANTED, nullptr, nullptr, nullptr), 1);
  k.unsubscribe(id);
  EXPECT_EQ(SendMessage(leaf, MSG_CLASS_PASSWORD, MSG_PASSWORD_WANTED, nullptr, nullptr, nullptr), 7);
  // Closing the subscriber ends its subscription.
  ASSERT_EQ(UnregisterMsgHandler(top, MSG_CLASS_PASSWORD, top), RC_OK);
  EXPECT_EQ(SendMessage(leaf, MSG_CLASS_PASSWORD, MSG_PASSWORD_WANTED, nullptr, nullptr, nullptr), RC_NO_PASSWORD);
}

TEST_F(KernelTest, UnansweredMessagesGetTheDefaultOfTheirClass) {
  hOBJ o = make(nullptr, 1);
  // The id counts as well as the class: within MSG_CLASS_RANGE_REQUEST, an unanswered resize is
  // refused while an unanswered access mode message is accepted.
  struct Case {
    uint32_t cls, id;
    rc_t answer;
  } cases[] = {
      {MSG_CLASS_PASSWORD, MSG_PASSWORD_WANTED, RC_NO_PASSWORD},
      {MSG_CLASS_PROGRESS, MSG_PROGRESS_TICK, RC_OK},
      {MSG_CLASS_RANGE_REQUEST, MSG_RANGE_RESIZE, RC_REFUSED},
      {MSG_CLASS_RANGE_REQUEST, MSG_RANGE_ACCESS_MODE, RC_OK},
      {MSG_CLASS_ARCHIVE_SETUP, MSG_ARCHIVE_QUERY, RC_OK},
      {MSG_CLASS_REPLACEMENT, MSG_REPLACEMENT_ATTACH, RC_NO_METHOD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendMessage(o, c.cls, c.id, nullptr, nullptr, nullptr), c.answer) << std::hex << c.cls;
  }
}

TEST_F(KernelTest, AMessageLoopIsCutOff) {
  hOBJ o = make(nullptr, 1);
  ASSERT_EQ(RegisterMsgHandler(o, 0x99, o), RC_OK);
  EXPECT_EQ(SendMessage(o, 0x99, 1, nullptr, nullptr, nullptr), RC_FAILURE);
}

TEST_F(KernelTest, DeepObjectChainsCloseWithoutDeepRecursion) {
  hOBJ top = make(nullptr, 1);
  hOBJ cur = top;
  // A close that called itself once per level would need 20,000 nested calls here. The objects are
  // made without a tag and log as 0, so the "1" expected at both ends of the log can only be the
  // top object.
  for (int i = 0; i < 20000; ++i) {
    hOBJ next = nullptr;
    ASSERT_EQ(CreateChild(cur, &next, IID_FAKE, PID_FAKE), RC_OK);
    cur = next;
  }
  // A message from the bottom walks all the way up without a handler.
  EXPECT_EQ(SendMessage(cur, MSG_CLASS_PASSWORD, MSG_PASSWORD_WANTED, nullptr, nullptr, nullptr), RC_NO_PASSWORD);
  g_events.clear();
  ASSERT_EQ(CloseObject(top), RC_OK);
  EXPECT_EQ(k.live_objects(), 0u);
  EXPECT_EQ(g_events.front(), "close 1");
  EXPECT_EQ(g_events.back(), "free 1");
}

// ---------------------------------------------------------------- memory
TEST_F(KernelTest, MemoryIsTiedToItsObject) {
  hOBJ o = make(nullptr, 1);
  void* p = nullptr;
  ASSERT_EQ(AllocMemory(o, &p, 100), RC_OK);
  std::memset(p, 0x5A, 100);
  // The same variable is input and output, since the block may move. The first 100 bytes must
  // survive the growth, and the old block must not be counted beside the new one.
  ASSERT_EQ(ReallocMemory(o, &p, p, 5000), RC_OK);
  EXPECT_EQ(static_cast<unsigned char*>(p)[99], 0x5A);
  EXPECT_EQ(k.live_blocks(), 1u);
  int not_ours = 0;
  EXPECT_EQ(FreeMemory(o, &not_ours), RC_BAD_ARGUMENT);
  EXPECT_EQ(ReallocMemory(o, &p, &not_ours, 8), RC_BAD_ARGUMENT);
  EXPECT_EQ(FreeMemory(o, nullptr), RC_OK);
  void* q = nullptr;
  // A request for zero bytes succeeds too. Neither this block nor the 5000-byte one is freed by
  // hand, so closing the object has to release both.
  ASSERT_EQ(AllocMemory(o, &q, 0), RC_OK);
  ASSERT_EQ(CloseObject(o), RC_OK);
  EXPECT_EQ(k.live_blocks(), 0u);  // released with the object
}

TEST(KernelShutdown, ClosesEveryObjectAndFreesEveryBlock) {
  g_events.clear();
  vxk::Kernel k;
  register_fakes(k);
  hOBJ a = nullptr, b = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &a, IID_FAKE, PID_FAKE), RC_OK);
  ASSERT_EQ(CreateChild(a, &b, IID_FAKE, PID_FAKE), RC_OK);
  void* p = nullptr;
  ASSERT_EQ(AllocMemory(b, &p, 64), RC_OK);
  // Overwrites the pointer to the first block, so neither can be freed by hand any more. One block
  // belongs to a child and one to the root, and shutdown must release both.
  ASSERT_EQ(AllocMemory(k.root(), &p, 64), RC_OK);
  k.shutdown();
  EXPECT_EQ(k.live_objects(), 0u);
  EXPECT_EQ(k.live_blocks(), 0u);
  // Neither object was given a tag, so both log "free 0". One was completed and the other was not;
  // the free hook runs for each.
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "free 0"), 2);
}

// --------------------------------------------------------------- imports
TEST(KernelImports, ExportAndImportTables) {
  vxk::Kernel k;
  static int calls = 0;
  struct F {
    static rc_t f() { return ++calls; }
  };
  // A row of nulls ends the table and is not counted, which is why the registration reports 1.
  const ExportRow exports[] = {{reinterpret_cast<AnyFn>(&F::f), 0, 0x1234}, {nullptr, 0, 0}};
  uint32_t count = 0;
  ASSERT_EQ(RegisterExportTable(k.root(), &count, exports, 777), RC_OK);
  EXPECT_EQ(count, 1u);
  rc_t (*fn)() = nullptr;
  vx::KernelTraceFn trace = nullptr;
  // Each row names the variable that receives the address, then the plug-in id and the function id
  // under which it was exported.
  ImportRow imports[] = {{&fn, 777, 0x1234}, {&trace, PID_KERNEL, FID_KERNEL_TRACE}, {nullptr, 0, 0}};
  ASSERT_EQ(ResolveImportTable(k.root(), &count, imports, 2), RC_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 1);
  EXPECT_NE(trace, nullptr);
  void* missing = reinterpret_cast<void*>(1);
  // The first row can be resolved and the second cannot. One missing import fails the whole call,
  // and its variable is set to null so that no stale address remains in it.
  ImportRow bad[] = {{&fn, 777, 0x1234}, {&missing, 777, 0x9999}, {nullptr, 0, 0}};
  EXPECT_LT(ResolveImportTable(k.root(), &count, bad, 2), 0);
  EXPECT_EQ(missing, nullptr);
  void* one = reinterpret_cast<void*>(1);
  EXPECT_EQ(ResolveImport(k.root(), &one, 777, 0x5555, 2), RC_NO_MATCH);
}

// The kernel's trace function takes a va_list, so this wrapper turns ordinary arguments into one.
// The list is used up by the call and must not be read again after it.
rc_t call_trace(vx::KernelTraceFn fn, void* obj, uint32_t level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  rc_t r = fn(obj, level, fmt, ap);
  va_end(ap);
  return r;
}

TEST(KernelTrace, FormatsTheKernelDirectives) {
  vxk::Kernel k;
  std::vector<std::string> texts;
  k.set_trace_sink([&](uint32_t level, const std::string& t) { texts.push_back(std::to_string(level) + " " + t); });
  void* fn = nullptr;
  ASSERT_EQ(ResolveImport(k.root(), &fn, PID_KERNEL, FID_KERNEL_TRACE, PID_GENERIC), RC_OK);
  auto trace = reinterpret_cast<vx::KernelTraceFn>(fn);
  void* mk = nullptr;
  ASSERT_EQ(ResolveImport(k.root(), &mk, PID_KERNEL, FID_DATETIME_MAKE, PID_GENERIC), RC_OK);
  tDATETIME dt = 0;
  ASSERT_EQ(reinterpret_cast<DateTimeMakeFn>(mk)(&dt, 2024, 2, 29, 13, 5, 9, 0), RC_OK);
  // 2023 has no 29 February. The refused call must leave dt as the line before set it, because the
  // trace below prints dt as 2024-02-29 13:05:09.
  EXPECT_LT(reinterpret_cast<DateTimeMakeFn>(mk)(&dt, 2023, 2, 29, 0, 0, 0, 0), 0);
  hOBJ s = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &s, IID_STRING), RC_OK);
  ASSERT_EQ(str::AssignFromBuffer(s, 0, "bases", 5, CP_SYSTEM, 0), RC_OK);
  // Arguments are matched to directives by position and without type checks, so each must have the
  // exact type its directive reads. %I64u takes 64 bits, hence the cast: 1 << 40 is 1099511627776
  // and does not fit in 32. %tstr takes a string object and %tgdt a pointer to a date.
  ASSERT_EQ(call_trace(trace, k.root(), 300, "a [%terr] %I64u %s|%5d|%-3x| %tstr %tgdt %% %c", RC_NO_MEMORY,
                       static_cast<uint64_t>(1) << 40, "txt", 42, 0xa, s, &dt, 'z'),
            RC_OK);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "300 a [0x80000041 (RC_NO_MEMORY)] 1099511627776 txt|   42|a  | bases 2024-02-29 13:05:09 % z");
  std::string long_text(3000, 'q');
  ASSERT_EQ(call_trace(trace, k.root(), 400, "<%s>", long_text.c_str()), RC_OK);
  EXPECT_EQ(texts.back(), "400 <" + long_text + ">");
  // %n is never carried out.
  ASSERT_EQ(call_trace(trace, k.root(), 500, "x%ny", nullptr), RC_OK);
  EXPECT_EQ(texts.back(), "500 x%ny");
}

// --------------------------------------------------------------- detect
rc_t detect_magic(hOBJ stream) {
  // Zero-filled, so a stream with fewer than four bytes leaves zeros behind and cannot match the
  // magic.
  char b[4] = {};
  uint32_t done = 0;
  if (io::SeekRead(stream, &done, 0, b, 4) != RC_OK || std::memcmp(b, "MAGI", 4) != 0) return RC_NOT_THIS_FORMAT;
  return RC_OK;
}

TEST_F(KernelTest, DetectCreatesTheAcceptingReaderBelowTheStream) {
  static const HookTable hooks = [] {
    HookTable t{};
    t.detect = &detect_magic;
    return t;
  }();
  ASSERT_EQ(RegisterInterface(k.root(), IID_MINIARCHIVER, 0x4444, 0, 1, 1, &hooks, nullptr, 0, nullptr, 0, 0, 0),
            RC_OK);
  hOBJ yes = nullptr, no = nullptr;
  ASSERT_EQ(k.create(nullptr, &yes, IID_IO, PID_TEMPFILE, true), RC_OK);
  ASSERT_EQ(k.create(nullptr, &no, IID_IO, PID_TEMPFILE, true), RC_OK);
  ASSERT_EQ(io::SeekWrite(yes, nullptr, 0, "MAGIC", 5), RC_OK);
  ASSERT_EQ(io::SeekWrite(no, nullptr, 0, "PLAIN", 5), RC_OK);
  hOBJ reader = nullptr;
  ASSERT_EQ(k.detect(yes, IID_MINIARCHIVER, &reader), RC_OK);
  EXPECT_EQ(k.parent_of(reader), yes);
  EXPECT_EQ(k.object_pid(reader), 0x4444u);
  // `reader` still holds the handle from the successful detection, so the null checked next shows
  // that a failed one clears it.
  EXPECT_EQ(k.detect(no, IID_MINIARCHIVER, &reader), RC_NOT_THIS_FORMAT);
  EXPECT_EQ(reader, nullptr);
}

// --------------------------------------------------------------- loading
std::string module(const char* name) { return std::string(KERNEL_TEST_MODULES) + "/" + name; }

// The class-based object of probe3.vxm, loaded into `k` for it; null when
// the module does not load or the object cannot be made.
hOBJ make_probe3_object(vxk::Kernel& k) {
  // The module has to be loaded first, since loading it is what registers the class created here.
  hOBJ o = nullptr;
  if (!k.load_module(module("probe3.vxm")).ok() || CreateReadyChild(k.root(), &o, 0x7E57 + 9, 0x7E57) != RC_OK)
    return nullptr;
  return o;
}

TEST(KernelLoading, DllMainVariants) {
  vxk::Kernel k;
  struct Case {
    const char* file;
    bool ok;
    int32_t result;
    size_t registrations_left;
  } cases[] = {
      {"probe0.vxm", true, RC_OK, 1},             // registers
      {"probe1.vxm", false, RC_BAD_ARGUMENT, 1},  // refused registration: DllMain 0, nothing kept
      {"probe2.vxm", false, RC_REFUSED, 1},       // second registration refused: the first is dropped too
      {"probe3.vxm", true, RC_OK, 2},             // class-based
  };
  // A new kernel already has registrations of its own, so only the increase is compared. It adds
  // up over the cases: 1 after probe0, still 1 after the two refused modules, 2 after probe3.
  size_t before = k.registrations().size();
  for (const auto& c : cases) {
    vxk::ModuleReport r = k.load_module(module(c.file));
    // Loaded and ok are separate: a module whose DllMain fails still counts as loaded. A file
    // without a DllMain, tested further down, does not.
    EXPECT_TRUE(r.loaded) << c.file << r.error;
    EXPECT_EQ(r.ok(), c.ok) << c.file;
    EXPECT_EQ(r.result, c.result) << c.file;
    EXPECT_EQ(k.registrations().size() - before, c.registrations_left) << c.file;
  }
  vxk::ModuleReport none = k.load_module(module("noentry.vxm"));
  EXPECT_FALSE(none.loaded);
  EXPECT_EQ(none.error, "no DllMain");
  vxk::ModuleReport missing = k.load_module(module("absent.vxm"));
  EXPECT_FALSE(missing.loaded);
  EXPECT_FALSE(missing.error.empty());
}

// A plug-in directory may hold things named *.vxm that are no plug-ins: a
// FIFO (whose open would wait for a writer for ever), a directory, a device,
// a link to nothing.  They are left out as though they were not there, each
// with a warning; the plug-ins beside them load as they would alone.
TEST(KernelLoading, WhatIsNoRegularFileIsLeftOutOfTheDirectoryWithAWarning) {
  struct Case {
    const char* kind;
    std::function<bool(const std::string&)> make;
    const char* why;
  };
  std::vector<Case> cases;
  for (vxtest::NonRegularFile kind : vxtest::kNonRegularFiles)
    cases.push_back({vxtest::NameOf(kind), [kind](const std::string& p) { return vxtest::MakeNonRegularFile(kind, p); },
                     "not a regular file"});
  cases.push_back({"dangling link", [](const std::string& p) { return ::symlink("gone.vxm", p.c_str()) == 0; },
                   "No such file or directory"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    vxtest::TempDir dir;
    // A copy of its own: the module is mapped and unmapped here alone.
    std::filesystem::copy_file(module("probe0.vxm"), dir.file("probe0.vxm"));
    const std::string odd = dir.file("x.vxm");
    ASSERT_TRUE(c.make(odd));
    // A loader that opens the FIFO is let go at once (it then reads an empty
    // file and fails), so that the case fails rather than hangs.
    std::atomic<bool> done{false};
    // Until the join below, nothing may leave this scope early. Destroying a thread that is still
    // joinable ends the whole process, so only plain calls stand in between and the checks wait
    // until after it.
    std::thread release([&] {
      while (!done) {
        vxtest::ReleaseFifoReaders(odd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::vector<std::string> warnings;
    // Declared outside the block so that the reports can be read after the kernel is gone.
    std::vector<vxk::ModuleReport> reports;
    {
      vxk::Kernel k;
      k.set_trace_sink([&](uint32_t level, const std::string& t) {
        if (level == 400) warnings.push_back(t);
      });
      reports = k.load_dir(dir.path());
      k.shutdown();
    }
    // Asked for by its path, it is not opened either.
    vxk::ModuleReport direct;
    {
      vxk::Kernel k;
      direct = k.load_module(odd);
    }
    done = true;
    release.join();
    EXPECT_FALSE(direct.loaded);
    EXPECT_EQ(direct.error, c.why);
    // One report for two directory entries: what is no regular file gets a warning but no report.
    ASSERT_EQ(reports.size(), 1u) << reports.back().file << ": " << reports.back().error;
    EXPECT_EQ(reports[0].file, dir.file("probe0.vxm"));
    EXPECT_TRUE(reports[0].ok()) << reports[0].error;
    EXPECT_EQ(warnings, std::vector<std::string>{"kernel: " + odd + " is not loaded: " + c.why});
  }
}

// A regular file named *.vxm that is no plug-in (no shared object, a module
// without DllMain) or whose DllMain fails is left out of the directory with
// the warning that a FIFO gets, and the cause its report gives: the tools
// that do not print the reports (vxmtool list and scan, the servers) show it
// at trace level 400.  The plug-ins beside them load as they would alone.
TEST(KernelLoading, AFileThatIsNoPluginIsLeftOutOfTheDirectoryWithAWarning) {
  vxtest::TempDir dir;
  for (const char* m : {"probe0.vxm", "probe1.vxm", "noentry.vxm"}) std::filesystem::copy_file(module(m), dir.file(m));
  const std::string text = dir.file("text.vxm", "not a shared object\n");
  std::vector<std::string> warnings;
  std::vector<vxk::ModuleReport> reports;
  {
    vxk::Kernel k;
    k.set_trace_sink([&](uint32_t level, const std::string& t) {
      if (level == TRACE_WARNING) warnings.push_back(t);
    });
    reports = k.load_dir(dir.path());
    k.shutdown();
  }
  // The indices used below follow the order of the file names: noentry, probe0, probe1, text. The
  // warnings are expected in the same order, with the one plug-in that loads missing from them.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1].file, dir.file("probe0.vxm"));
  EXPECT_TRUE(reports[1].ok()) << reports[1].error;
  const std::string& why = reports[3].error;  // text.vxm: the dynamic loader's words
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"kernel: " + dir.file("noentry.vxm") + " is not loaded: no DllMain",
                                      "kernel: " + dir.file("probe1.vxm") + " is not loaded: its DllMain failed",
                                      "kernel: " + text + " is not loaded: " + why}));
}

// Whether the module at `path` is mapped in this process now.
bool mapped(const std::string& path) {
  // RTLD_NOLOAD returns a handle only if the module is already mapped and never maps it. A handle
  // obtained this way counts as one more reference, so it is closed at once; otherwise asking the
  // question would keep the module mapped.
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (dl) dlclose(dl);
  return dl != nullptr;
}

// Unloading unmaps a module, unless the kernel was told to keep modules
// mapped before loading it; DllMain(101) runs and the registrations go
// either way.
TEST(KernelLoading, ModulesStayMappedAfterShutdownOnlyWhenAsked) {
  for (bool keep : {false, true}) {
    // probe0 stays loaded for the rest of the process after the kept round,
    // so the round that unmaps comes first.
    const std::string path = module("probe0.vxm");
    // If anything in the process still held the module, the check after shutdown could not tell
    // whether this kernel had unmapped it.
    ASSERT_FALSE(mapped(path)) << keep;
    {
      vxk::Kernel k;
      k.keep_modules_mapped(keep);
      size_t before = k.registrations().size();
      ASSERT_TRUE(k.load_module(path).ok()) << keep;
      EXPECT_TRUE(mapped(path)) << keep;
      k.shutdown();
      EXPECT_EQ(k.registrations().size(), before) << keep;
    }
    EXPECT_EQ(mapped(path), keep) << keep;
  }
}

// The loader's kernel keeps the modules mapped when it is let go; a module
// it kept traces through the kernel that loads it next, not through the
// loader's, which is gone (probe1 traces its refused registration).
TEST(KernelLoading, AModuleKeptMappedByTheLoaderTracesThroughTheNextKernel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int flags = RTLD_NOW | RTLD_LOCAL;
#else
  // With RTLD_DEEPBIND the library finds its own symbols before those of the test program, which
  // contains a kernel too. The sanitizers do not work with this flag, so their builds go without
  // it.
  const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
  const std::string path = module("probe1.vxm");
  // The module must not be mapped yet, or finding it mapped after the unload would not show that
  // the loader kept it.
  ASSERT_FALSE(mapped(path));
  ASSERT_EQ(setenv("QX_PLUGINS_PATH", KERNEL_TEST_MODULES, 1), 0);
  void* lib = dlopen(VX_PLUGIN_DIR "/loader.so", flags);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto load = reinterpret_cast<int32_t (*)(hOBJ*, uint32_t, uint32_t, uint32_t, uint32_t)>(dlsym(lib, "TesselLoad"));
  auto unload = reinterpret_cast<int32_t (*)(hOBJ)>(dlsym(lib, "TesselUnload"));
  ASSERT_TRUE(load && unload);
  hOBJ root = nullptr;
  ASSERT_EQ(load(&root, 1, 0, 0, 0), RC_OK);
  EXPECT_EQ(unload(root), RC_OK);
  unsetenv("QX_PLUGINS_PATH");
  EXPECT_TRUE(mapped(path));

  vxk::Kernel k;
  std::vector<std::string> texts;
  k.set_trace_sink([&](uint32_t, const std::string& t) { texts.push_back(t); });
  // Loading fails again for the same reason as under the loader's kernel. What counts is that both
  // messages of this second attempt arrive at this kernel's sink.
  EXPECT_FALSE(k.load_module(path).ok());
  EXPECT_EQ(texts, std::vector<std::string>(
                       {"Probe registered [0x80000046 (RC_BAD_ARGUMENT)]", "cannot register \"Probe\" interface"}));
  k.shutdown();
  dlclose(lib);
}

TEST(KernelLoading, ClassBasedObjectReachesTheServicesThroughItsBase) {
  vxk::Kernel k;
  hOBJ o = make_probe3_object(k);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(SetDwordProperty(o, 0x30400001, 41), RC_OK);
  uint32_t v = 0;
  // The value was set through the kernel's property service and is read back by a method of the
  // module's class, so both must work on the same data.
  ASSERT_EQ(detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, 0)(o, &v), RC_OK);
  EXPECT_EQ(v, 41u);
  // The live object may own blocks itself, so the number before the call is the baseline, not 0.
  size_t blocks = k.live_blocks();
  EXPECT_EQ(detail::method<rc_t (*)(hOBJ, uint32_t)>(o, 1)(o, 100), RC_OK);
  EXPECT_EQ(k.live_blocks(), blocks);  // operator new/delete and cBuff went through the kernel and back
  EXPECT_EQ(CloseObject(o), RC_OK);
  k.shutdown();
  EXPECT_EQ(k.live_blocks(), 0u);
}

TEST(KernelLoading, ClassBasedObjectKeepsTheKernelsHandleWords) {
  vxk::Kernel k;
  hOBJ o = make_probe3_object(k);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->svc, k.root()->svc);
  // The object's data begins directly behind its handle words, in the same piece of memory.
  EXPECT_EQ(o->data, static_cast<void*>(o + 1));
  // The method table is the kernel's copy of the registered one: entries
  // beyond the three methods answer that there is no method.
  for (unsigned slot : {3u, 4u, 63u}) {
    EXPECT_EQ(detail::method<rc_t (*)(hOBJ)>(o, slot)(o), RC_NO_METHOD) << slot;
  }
  k.close(o);
  EXPECT_EQ(k.live_blocks(), 0u);
}

TEST(KernelLoading, ClassBindingMemoryChunks) {
  vxk::Kernel k;
  hOBJ o = make_probe3_object(k);
  ASSERT_NE(o, nullptr);
  // The position in this list is the number passed to the module's method in slot 2, which runs
  // the check of that number. The names serve only the failure messages and must stay in the
  // module's order.
  const char* names[] = {"cBuff keeps content", "cBuff inline up to 2048", "cBuff without keep", "cMemChunk exact_size",
                         "failed allocation",   "cSerializable defaults",  "block routines",     "unbound iObj"};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(detail::method<rc_t (*)(hOBJ, uint32_t)>(o, 2)(o, i), RC_OK) << names[i];
  }
  // A number without a check must be refused; otherwise the RC_OK answers above would prove
  // nothing.
  EXPECT_EQ(detail::method<rc_t (*)(hOBJ, uint32_t)>(o, 2)(o, 99), RC_NO_MATCH);
  k.close(o);
  EXPECT_EQ(k.live_blocks(), 0u);
}

TEST(KernelLoading, TraceOfAModuleReachesTheSink) {
  vxk::Kernel k;
  std::vector<std::string> texts;
  k.set_trace_sink([&](uint32_t level, const std::string& t) { texts.push_back(t); });
  k.load_module(module("probe1.vxm"));
  // Has to stop the test on failure, because the next two lines index into the list.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Probe registered [0x80000046 (RC_BAD_ARGUMENT)]");
  EXPECT_EQ(texts[1], "cannot register \"Probe\" interface");
}

}  // namespace
