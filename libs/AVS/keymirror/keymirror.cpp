// keymirror: one key of a parent registry presented as a registry of its
// own.  Every call that names the root key (0) reaches the parent with the
// mapped key instead; write calls can be refused as a whole.
#include <cstring>

#include "framework/ids.h"
#include "framework/interfaces.h"
#include "registry.h"
#include "vxm/classbind.h"
#include "vxm/glue.h"

namespace {

using vx::hOBJ;
using vx::rc_t;
using vxreg::hKEY;

// The property ids below pair up in places: the mapped key and the key name each answer to two
// ids, and both ids of a pair share one case in PropGet and PropSet. The parent value and parent
// flag are not stored here at all; they are passed on to the parent object under the same id.
constexpr uint32_t kVid = 100;
constexpr uint32_t kPropParentValue = 0x20401002;
constexpr uint32_t kPropEmptyOnOpen = 0x20401003;
constexpr uint32_t kPropParentFlag = 0x20601004;
constexpr uint32_t kPropKeyName = 0x20901005;
constexpr uint32_t kPropKeyNameOwn = 0x30902002;
constexpr uint32_t kPropMappedKey = 0x20C01006;
constexpr uint32_t kPropMappedKeyOwn = 0x30402001;
constexpr uint32_t kPropParent = 0x33202000;
// Counts the terminator, so a name of up to 255 characters stays inside the object and one of 256
// characters already goes to the heap.
constexpr uint32_t kInlineName = 256;

// The declaration order matches the slot numbers in registry.h, from OpenKey at 0 to
// RegistryMethod22 at 22. Keep the two in step when a method is added or moved, because callers
// pick a method by slot number and cast it to the signature they expect.
class iRegistry {
 public:
  virtual rc_t OpenKey(hKEY* out, hKEY key, const char* name, uint32_t create) = 0;
  virtual rc_t OpenKeyByIndex(hKEY* out, hKEY key, uint32_t index, uint32_t create) = 0;
  virtual rc_t OpenNextKey(hKEY* out, hKEY key, uint32_t create) = 0;
  virtual rc_t CloseKey(hKEY key) = 0;
  virtual rc_t GetKeyName(uint32_t* out_size, hKEY key, char* buf, uint32_t size, uint32_t full) = 0;
  virtual rc_t GetValue(uint32_t* out_size, hKEY key, const char* name, uint32_t* type, void* buf, uint32_t size) = 0;
  virtual rc_t GetValueByIndex(uint32_t* out_size, hKEY key, uint32_t index, uint32_t* type, void* buf,
                               uint32_t size) = 0;
  virtual rc_t GetValueNameByIndex(uint32_t* out_size, hKEY key, uint32_t index, char* buf, uint32_t size) = 0;
  virtual rc_t GetKeyNameByIndex(uint32_t* out_size, hKEY key, uint32_t index, char* buf, uint32_t size,
                                 uint32_t full) = 0;
  virtual rc_t SetValue(hKEY key, const char* name, uint32_t type, const void* buf, uint32_t size, uint32_t create) = 0;
  virtual rc_t SetValueByIndex(hKEY key, uint32_t index, uint32_t type, const void* buf, uint32_t size,
                               uint32_t create) = 0;
  virtual rc_t GetKeyCount(uint32_t* count, hKEY key) = 0;
  virtual rc_t GetValueCount(uint32_t* count, hKEY key) = 0;
  virtual rc_t DeleteKey(hKEY key, const char* name) = 0;
  virtual rc_t DeleteKeyByIndex(hKEY key, uint32_t index) = 0;
  virtual rc_t DeleteValue(hKEY key, const char* name) = 0;
  virtual rc_t DeleteValueByIndex(hKEY key, uint32_t index) = 0;
  virtual rc_t Clean(hKEY key) = 0;
  virtual rc_t RegistryMethod18(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) = 0;
  virtual rc_t RegistryMethod19() = 0;
  virtual rc_t RegistryMethod20() = 0;
  virtual rc_t RegistryMethod21() = 0;
  virtual rc_t RegistryMethod22() = 0;
};

// Joins the registry methods with the object base, which is where cKeymirror gets FindAncestor,
// CheckObject and AnnouncePropertyChange.
class cRegistry : public iRegistry, public vxm::iObj {};

// A view goes through three stages. Init looks for a parent registry, the creator then sets
// properties, and FinishInit turns either a key or a name into a complete pair of mapped_ and
// name_. After that the methods work on parent_ and mapped_ alone; the name is kept only to answer
// property reads.
class cKeymirror : public cRegistry {
 public:
  // ------------------------------------------------------ forwarding
  // Every method goes to the parent registry, with the view's own key in
  // place of key 0.  A view without a parent is not ready; a read-only view
  // refuses what writes (and an open that would create a key).
  rc_t OpenKey(hKEY* out, hKEY key, const char* name, uint32_t create) override {
    // Opening counts as a write only when create is nonzero, so a read-only view can still open
    // existing keys.
    return forward<vxreg::OpenKeyFn>(vxreg::OPEN_KEY, create != 0, out, map(key), name, create);
  }
  rc_t OpenKeyByIndex(hKEY* out, hKEY key, uint32_t index, uint32_t create) override {
    return forward<vxreg::OpenKeyByIndexFn>(vxreg::OPEN_KEY_BY_INDEX, false, out, map(key), index, create);
  }
  rc_t OpenNextKey(hKEY* out, hKEY key, uint32_t create) override {
    return forward<vxreg::OpenNextKeyFn>(vxreg::OPEN_NEXT_KEY, false, out, map(key), create);
  }
  rc_t CloseKey(hKEY key) override {
    // Key 0 is the view's own root, which the caller never opened, so closing it succeeds without
    // touching the parent and mapped_ stays usable for later calls. Other handles came from the
    // parent and are passed on unmapped.
    if (key == 0) return 0;
    return forward<vxreg::CloseKeyFn>(vxreg::CLOSE_KEY, false, key);
  }
  rc_t GetKeyName(uint32_t* out_size, hKEY key, char* buf, uint32_t size, uint32_t full) override {
    // The parent's answer comes back unchanged. For key 0 it describes the mapped key as the
    // parent sees it, also when the full path is asked for.
    return forward<vxreg::GetKeyNameFn>(vxreg::GET_KEY_NAME, false, out_size, map(key), buf, size, full);
  }
  rc_t GetValue(uint32_t* out_size, hKEY key, const char* name, uint32_t* type, void* buf, uint32_t size) override {
    return forward<vxreg::GetValueFn>(vxreg::GET_VALUE, false, out_size, map(key), name, type, buf, size);
  }
  rc_t GetValueByIndex(uint32_t* out_size, hKEY key, uint32_t index, uint32_t* type, void* buf,
                       uint32_t size) override {
    return forward<vxreg::GetValueByIndexFn>(vxreg::GET_VALUE_BY_INDEX, false, out_size, map(key), index, type, buf,
                                             size);
  }
  rc_t GetValueNameByIndex(uint32_t* out_size, hKEY key, uint32_t index, char* buf, uint32_t size) override {
    return forward<vxreg::GetValueNameByIndexFn>(vxreg::GET_VALUE_NAME_BY_INDEX, false, out_size, map(key), index, buf,
                                                 size);
  }
  rc_t GetKeyNameByIndex(uint32_t* out_size, hKEY key, uint32_t index, char* buf, uint32_t size,
                         uint32_t full) override {
    return forward<vxreg::GetKeyNameByIndexFn>(vxreg::GET_KEY_NAME_BY_INDEX, false, out_size, map(key), index, buf,
                                               size, full);
  }
  rc_t SetValue(hKEY key, const char* name, uint32_t type, const void* buf, uint32_t size, uint32_t create) override {
    return forward<vxreg::SetValueFn>(vxreg::SET_VALUE, true, map(key), name, type, buf, size, create);
  }
  rc_t SetValueByIndex(hKEY key, uint32_t index, uint32_t type, const void* buf, uint32_t size,
                       uint32_t create) override {
    return forward<vxreg::SetValueByIndexFn>(vxreg::SET_VALUE_BY_INDEX, true, map(key), index, type, buf, size,
                                             create);
  }
  rc_t GetKeyCount(uint32_t* count, hKEY key) override {
    return forward<vxreg::CountFn>(vxreg::GET_KEY_COUNT, false, count, map(key));
  }
  rc_t GetValueCount(uint32_t* count, hKEY key) override {
    return forward<vxreg::CountFn>(vxreg::GET_VALUE_COUNT, false, count, map(key));
  }
  rc_t DeleteKey(hKEY key, const char* name) override {
    return forward<vxreg::DeleteByNameFn>(vxreg::DELETE_KEY, true, map(key), name);
  }
  rc_t DeleteKeyByIndex(hKEY key, uint32_t index) override {
    return forward<vxreg::DeleteByIndexFn>(vxreg::DELETE_KEY_BY_INDEX, true, map(key), index);
  }
  rc_t DeleteValue(hKEY key, const char* name) override {
    return forward<vxreg::DeleteByNameFn>(vxreg::DELETE_VALUE, true, map(key), name);
  }
  rc_t DeleteValueByIndex(hKEY key, uint32_t index) override {
    return forward<vxreg::DeleteByIndexFn>(vxreg::DELETE_VALUE_BY_INDEX, true, map(key), index);
  }
  // Deletes every subkey, then every value.  The indexes go from the last
  // down to 0, so a parent that renumbers after each deletion loses no entry
  // to the walk; a read-only view refuses.
  rc_t Clean(hKEY key) override {
    // These two checks repeat those of forward(), because clean() calls the parent directly and
    // makes neither of them.
    if (read_only_) return vx::RC_WRITE_REFUSED;
    if (!parent_) return vx::RC_NOT_READY;
    return clean(map(key));
  }
  rc_t RegistryMethod18(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) override {
    // The four arguments have no known meaning as keys here, so none goes through map(): a 0
    // reaches the parent as 0, not as the mapped key.
    return forward<vxreg::Method18Fn>(vxreg::METHOD18, false, a, b, c, d);
  }
  // The last four slots are answered on the spot with fixed codes, whether or not there is a
  // parent.
  rc_t RegistryMethod19() override { return vx::RC_NO_METHOD; }
  rc_t RegistryMethod20() override { return vx::RC_REFUSED; }
  rc_t RegistryMethod21() override { return vx::RC_REFUSED; }
  rc_t RegistryMethod22() override { return 0; }

  // Does the work for Clean and for the empty-on-open step of FinishInit. It expects a parent and
  // a key that is already mapped, and it does not look at read_only_. The first negative code ends
  // the walk, so entries deleted up to then stay deleted.
  rc_t clean(hKEY key) {
    rc_t rc = 0;
    uint32_t count = 0;
    rc = vxreg::method<vxreg::CountFn>(parent_, vxreg::GET_KEY_COUNT)(parent_, &count, key);
    if (rc < 0) return rc;
    // Running i from count down to 1 and using i - 1 keeps the unsigned counter from wrapping
    // below 0. With three subkeys the parent is asked to delete 2, 1 and 0; going upwards,
    // deleting 0 would move the old 1 into its place and the walk would step over it. A count of 0
    // skips the loop.
    for (uint32_t i = count; i > 0; --i) {
      rc = vxreg::method<vxreg::DeleteByIndexFn>(parent_, vxreg::DELETE_KEY_BY_INDEX)(parent_, key, i - 1);
      if (rc < 0) return rc;
    }
    // The count variable is reused, so the values must be counted after the subkey loop has
    // finished with it.
    rc = vxreg::method<vxreg::CountFn>(parent_, vxreg::GET_VALUE_COUNT)(parent_, &count, key);
    if (rc < 0) return rc;
    for (uint32_t i = count; i > 0; --i) {
      rc = vxreg::method<vxreg::DeleteByIndexFn>(parent_, vxreg::DELETE_VALUE_BY_INDEX)(parent_, key, i - 1);
      if (rc < 0) return rc;
    }
    return rc;
  }

  // Only the value 0 is replaced. Handles of subkeys are the parent's own and are valid there as
  // they stand, so no table of open keys is needed.
  hKEY map(hKEY key) const { return key == 0 ? mapped_ : key; }

  // Calls the parent's method in `slot` with `args`; see the forwarding above.
  template <class Fn, class... Args>
  rc_t forward(unsigned slot, bool writes, Args... args) {
    // The read-only test comes first, so a refused write reports RC_WRITE_REFUSED even on a view
    // that has no parent. Fn must be the signature that belongs to the slot, since the method is
    // called through that type without a further check.
    if (writes && read_only_) return vx::RC_WRITE_REFUSED;
    if (!parent_) return vx::RC_NOT_READY;
    return vxreg::method<Fn>(parent_, slot)(parent_, args...);
  }

  // Name storage: up to kInlineName bytes inline, longer names on the heap.
  char* name_buffer(uint32_t size) {
    // Drops the old name before the new one is stored, which also resets name_len_ to 0. The
    // caller must therefore set name_len_ after filling the buffer, and when the allocation fails
    // the view is left with no name.
    free_name();
    // The size includes the terminator: "Software" needs 9 bytes and stays inline, while a name of
    // 300 characters needs 301 and takes the heap path.
    if (size <= kInlineName) {
      name_ = inline_name_;
      name_alloc_ = kInlineName;
      return name_;
    }
    void* p = nullptr;
    vxm::iObj* heap = vxm::root_iobj();
    if (!heap || heap->AllocMemory(&p, size) < 0 || !p) return nullptr;
    name_ = static_cast<char*>(p);
    name_alloc_ = size;
    return name_;
  }
  void free_name() {
    // The inline array is part of the object and must not be handed to FreeMemory; only a pointer
    // to somewhere else came from AllocMemory. Clearing the fields afterwards makes a second call
    // harmless.
    if (name_ && name_ != inline_name_) {
      if (vxm::iObj* heap = vxm::root_iobj()) heap->FreeMemory(name_);
    }
    name_ = nullptr;
    name_alloc_ = 0;
    name_len_ = 0;
  }

  // The flags are 32-bit because the property setter writes four bytes straight into them.
  uint32_t read_only_ = 0;
  hOBJ parent_ = nullptr;
  // The parent's handle that stands in for key 0. Until FinishInit has run, 0 means that no key
  // was given.
  hKEY mapped_ = 0;
  char inline_name_[kInlineName] = {};
  char* name_ = nullptr;
  uint32_t name_alloc_ = 0;
  uint32_t name_len_ = 0;  // bytes with the terminator, 0 without a name
  uint32_t empty_on_open_ = 0;
  // Set once FinishInit has resolved the key; from then on PropSet refuses to change
  // empty_on_open_.
  uint32_t finished_ = 0;
};

cKeymirror* self_of(hOBJ h) { return vxm::object_of<cKeymirror>(h); }

rc_t Init(hOBJ h) {
  cKeymirror* self = self_of(h);
  hOBJ parent = self->FindAncestor(0);
  // A suitable ancestor is only the default. If none passes the check, parent_ stays null and can
  // still be supplied through kPropParent before completion.
  if (parent && self->CheckObject(parent, vx::IID_REGISTRY, 0, 0, 1) >= 0) self->parent_ = parent;
  self->AnnouncePropertyChange(kPropParent);
  return 0;
}

// Completes the view from exactly one of the two ways to choose a key. Given a key, it fetches the
// name from the parent; given a name, it opens the key. Either way mapped_ and name_ are both
// filled in on success.
rc_t FinishInit(hOBJ h) {
  cKeymirror* self = self_of(h);
  hOBJ parent = self->parent_;
  // Checked again here because kPropParent may have replaced the handle since Init, and PropSet
  // stores it without a check.
  if (!parent || self->CheckObject(parent, vx::IID_REGISTRY, 0, 0, 1) < 0) return vx::RC_NOT_READY;
  const bool have_key = self->mapped_ != 0;
  const bool have_name = self->name_len_ > 0;
  // Both together are refused even if they refer to the same key, so there is never a question of
  // which one wins.
  if (have_key && have_name) return vx::RC_BAD_ARGUMENT;
  if (!have_key && !have_name) return vx::RC_NOT_READY;
  // Emptying goes through clean(), which ignores read_only_, so the contradiction has to be caught
  // before anything is opened or deleted.
  if (self->read_only_ && self->empty_on_open_) return vx::RC_BAD_ARGUMENT;
  rc_t rc = 0;
  if (have_key) {
    uint32_t size = 0;
    auto get_name = vxreg::method<vxreg::GetKeyNameFn>(parent, vxreg::GET_KEY_NAME);
    // A null buffer asks for the size only, terminator included; the second call below fetches the
    // text.
    rc = get_name(parent, &size, self->mapped_, nullptr, 0, 0);
    if (rc < 0) return rc;
    // A reported size of 0 is raised to 1, so there is a byte to hold the terminator and the index
    // used below cannot fall below 0.
    char* buf = self->name_buffer(size ? size : 1);
    if (!buf) return vx::RC_NO_MEMORY;
    uint32_t got = 0;
    rc = get_name(parent, &got, self->mapped_, buf, size ? size : 1, 0);
    if (rc < 0) {
      self->free_name();
      return rc;
    }
    // Forces an end on the text whatever the parent wrote, then measures it again, since it may be
    // shorter than the size announced. For "Software" the size is 9, buf[8] becomes the terminator
    // and name_len_ ends up as 8 + 1 = 9.
    buf[(size ? size : 1) - 1] = '\0';
    self->name_len_ = static_cast<uint32_t>(strnlen(buf, size ? size : 1)) + 1;
  } else {
    hKEY key = 0;
    // The name is looked up from the parent's root key with create set to 0, so an unknown name
    // fails with the parent's code and no key is made.
    rc = vxreg::method<vxreg::OpenKeyFn>(parent, vxreg::OPEN_KEY)(parent, &key, 0, self->name_, 0);
    if (rc < 0) return rc;
    self->mapped_ = key;
  }
  // Set before the emptying, so the flag stays locked even if clean() fails part of the way
  // through.
  self->finished_ = 1;
  if (self->empty_on_open_) return self->clean(self->mapped_);
  // Negative codes have already returned, so this turns a positive code from the parent into a
  // plain 0.
  return rc < 0 ? rc : 0;
}

// Only the name can own heap memory; the inline case is sorted out by free_name().
rc_t Free(hOBJ h) {
  self_of(h)->free_name();
  return 0;
}
rc_t Zero(hOBJ) { return 0; }
rc_t Message(hOBJ, uint32_t, uint32_t, hOBJ, hOBJ, hOBJ, void*, uint32_t*) { return 0; }

// 4-byte values, with the shared rules for size queries and short buffers.
rc_t get_u32(uint32_t* out_size, void* buffer, uint32_t size, uint32_t value) {
  return vx::answer_prop_value(out_size, buffer, size, &value, 4);
}
rc_t set_u32(uint32_t* out_size, const void* buffer, uint32_t size, uint32_t* value) {
  return vxm::prop_set_value(out_size, buffer, size, value, 4);
}

// Reads a property through the usual pattern: a size query gets only the size, a real request gets
// size and data. Ids that this object does not know report size 0.
rc_t PropGet(hOBJ h, uint32_t* out_size, uint32_t id, void* buffer, uint32_t size) {
  cKeymirror* self = self_of(h);
  switch (id) {
    case vx::PROP_FLAG_1000:
      return get_u32(out_size, buffer, size, self->read_only_);
    case kPropEmptyOnOpen:
      return get_u32(out_size, buffer, size, self->empty_on_open_);
    case kPropMappedKey:
    case kPropMappedKeyOwn:
      return get_u32(out_size, buffer, size, self->mapped_);
    case kPropParent: {
      const vx::PropRequest req = vx::classify_prop_request(buffer, size);
      // Written before the checks, so a caller with a short buffer still learns how many bytes a
      // handle takes.
      vx::put_size(out_size, sizeof(hOBJ));
      if (req == vx::PropRequest::SizeQuery) return 0;
      if (req == vx::PropRequest::Bad) return vx::RC_BAD_ARGUMENT;
      if (size < sizeof(hOBJ)) return vx::RC_SMALL_BUFFER;
      std::memcpy(buffer, &self->parent_, sizeof(hOBJ));
      return 0;
    }
    case kPropParentValue:
    case kPropParentFlag:
      // These values live in the parent, so without one there is nothing to report.
      if (!self->parent_) {
        vx::put_size(out_size, 0);
        return vx::RC_PROP_UNAVAILABLE;
      }
      return vx::GetProperty(self->parent_, out_size, id, buffer, size);
    case kPropKeyName:
    case kPropKeyNameOwn: {
      const vx::PropRequest req = vx::classify_prop_request(buffer, size);
      if (req == vx::PropRequest::Bad) {
        vx::put_size(out_size, 0);
        return vx::RC_BAD_ARGUMENT;
      }
      vx::put_size(out_size, self->name_len_);
      // A view without a name answers with size 0 and success, and leaves the buffer alone.
      if (req == vx::PropRequest::SizeQuery || self->name_len_ == 0) return 0;
      // The name is never cut short. The size goes back to 0 here, so a caller that needs the
      // length has to ask with a size query first.
      if (size < self->name_len_) {
        vx::put_size(out_size, 0);
        return vx::RC_SMALL_BUFFER;
      }
      std::memcpy(buffer, self->name_, self->name_len_);
      return 0;
    }
    default:
      vx::put_size(out_size, 0);
      return vx::RC_PROP_UNKNOWN;
  }
}

// Stores settings that mostly take effect in FinishInit: neither a key nor a name is checked
// against the parent at this point.
rc_t PropSet(hOBJ h, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size) {
  cKeymirror* self = self_of(h);
  switch (id) {
    case vx::PROP_FLAG_1000:
      return set_u32(out_size, buffer, size, &self->read_only_);
    case kPropEmptyOnOpen:
      // The flag is read once, during completion, so a later change could have no effect and is
      // refused.
      if (self->finished_) {
        vx::put_size(out_size, 0);
        return vx::RC_PROP_LOCKED;
      }
      return set_u32(out_size, buffer, size, &self->empty_on_open_);
    case kPropMappedKey:
    case kPropMappedKeyOwn:
      return set_u32(out_size, buffer, size, &self->mapped_);
    case kPropParent: {
      vx::put_size(out_size, sizeof(hOBJ));
      const vx::PropRequest req = vx::classify_prop_request(buffer, size);
      if (req == vx::PropRequest::SizeQuery) return 0;
      if (req == vx::PropRequest::Bad) return vx::RC_BAD_ARGUMENT;
      if (size < sizeof(hOBJ)) return vx::RC_SMALL_BUFFER;
      // Replaces the parent found by Init; only the handle is copied.
      std::memcpy(&self->parent_, buffer, sizeof(hOBJ));
      return 0;
    }
    case kPropParentFlag:
      if (!self->parent_) {
        vx::put_size(out_size, 0);
        return vx::RC_PROP_UNAVAILABLE;
      }
      return vx::SetProperty(self->parent_, out_size, id, buffer, size);
    case kPropKeyName:
    case kPropKeyNameOwn: {
      vx::put_size(out_size, 0);
      const vx::PropRequest req = vx::classify_prop_request(buffer, size);
      if (req == vx::PropRequest::SizeQuery) return 0;
      if (req == vx::PropRequest::Bad) return vx::RC_BAD_ARGUMENT;
      // The search stops at size, so text without a terminator is accepted. "Software" passed with
      // 9 bytes, or with 8 and no terminator, gives len 8 both times, and name_len_ becomes 9.
      const uint32_t len = static_cast<uint32_t>(strnlen(static_cast<const char*>(buffer), size));
      char* dst = self->name_buffer(len + 1);
      if (!dst) return vx::RC_NO_MEMORY;
      std::memcpy(dst, buffer, len);
      dst[len] = '\0';
      self->name_len_ = len + 1;
      vx::put_size(out_size, len + 1);
      return 0;
    }
    default:
      vx::put_size(out_size, 0);
      return vx::RC_PROP_UNKNOWN;
  }
}

const char kDescription[] = "presents key of some registry as registry itself";

const char kRefused[] = "Registry(IID_REGISTRY) registered [%terr]";
constexpr vxm::Registration kRegistration{.iid = vx::IID_REGISTRY,
                                          .pid = vx::PID_KEYMIRROR,
                                          .version = 1,
                                          .vid = kVid,
                                          .data_size = vxm::class_data_size<cKeymirror>(),
                                          .refused = kRefused};

rc_t Register(hOBJ root) {
  // Hooks and property rows are static, so the addresses given to the registration stay valid
  // after this function returns.
  static const vx::HookTable hooks{.construct = &vxm::construct_hook<cKeymirror>,
                                   .init = &Init,
                                   .finish_init = &FinishInit,
                                   .close = &Zero,
                                   .free = &Free,
                                   .message = &Message};
  static const vx::PropEntry props[] = {
      vxm::version_row(1),
      vxm::description_row(kDescription),
      vx::prop_fn(vx::PROP_FLAG_1000, &PropGet, &PropSet),
      vx::prop_fn(kPropParentValue, &PropGet, nullptr),
      vx::prop_fn(kPropEmptyOnOpen, &PropGet, &PropSet),
      vx::prop_fn(kPropParentFlag, &PropGet, &PropSet),
      vx::prop_fn(kPropKeyName, &PropGet, &PropSet),
      vx::prop_fn(kPropKeyNameOwn, &PropGet, &PropSet),
      vx::prop_fn(kPropMappedKey, &PropGet, &PropSet),
      vx::prop_fn(kPropMappedKeyOwn, &PropGet, &PropSet),
      vx::prop_fn(kPropParent, &PropGet, &PropSet),
      vx::prop_const(vx::PROP_CODEPAGE_004C, static_cast<uint32_t>(vx::CP_SYSTEM)),
  };
  using Methods = vxm::class_methods<
      cKeymirror, &iRegistry::OpenKey, &iRegistry::OpenKeyByIndex, &iRegistry::OpenNextKey, &iRegistry::CloseKey,
      &iRegistry::GetKeyName, &iRegistry::GetValue, &iRegistry::GetValueByIndex, &iRegistry::GetValueNameByIndex,
      &iRegistry::GetKeyNameByIndex, &iRegistry::SetValue, &iRegistry::SetValueByIndex, &iRegistry::GetKeyCount,
      &iRegistry::GetValueCount, &iRegistry::DeleteKey, &iRegistry::DeleteKeyByIndex, &iRegistry::DeleteValue,
      &iRegistry::DeleteValueByIndex, &iRegistry::Clean, &iRegistry::RegistryMethod18, &iRegistry::RegistryMethod19,
      &iRegistry::RegistryMethod20, &iRegistry::RegistryMethod21, &iRegistry::RegistryMethod22>;
  // Catches a missing or extra method but not two that changed places, so the order of the list
  // above still has to be checked by eye against registry.h.
  static_assert(Methods::count == vxreg::METHOD_COUNT);
  return vxm::register_interface(root, kRegistration, &hooks, vxm::method_table<Methods>(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(Register, "Registry")
