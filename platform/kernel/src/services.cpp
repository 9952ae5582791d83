// The common object services (handle word 1) and the property rules.
#include <algorithm>
#include <cstring>

#include "kernel_impl.h"

namespace vxk {

namespace {

// Serves requests made on an object handle by turning the handle into its KObject and working on
// that object's kernel, property table, data block or subscriptions. A request enters through a
// slot of g_services, lands in an s_ function, and for properties goes on to get_property or
// set_property, which pick the answer from the object's PropEntry rows. String requests are built
// on those two: text is decoded to code points and encoded again, so caller and object may use
// different codepages. The table is filled by a static constructor, which must have run before a
// slot is called.
constexpr uint32_t kMaxStringProperty = 1u << 20;

bool prop_is_string(uint32_t id) { return vx::prop_type(id) == vx::PT_STRING; }

}  // namespace

// Has external linkage, unlike the answer_value helper below that forwards to it, so that other
// sources of the kernel can answer a value by the same size and buffer rules.
rc_t vxk_answer_value(uint32_t* out_size, void* buffer, uint32_t size, const void* value, uint32_t value_size) {
  return vx::answer_prop_value(out_size, buffer, size, value, value_size);
}

namespace {
rc_t answer_value(uint32_t* out_size, void* buffer, uint32_t size, const void* value, uint32_t value_size) {
  return vxk_answer_value(out_size, buffer, size, value, value_size);
}
}  // namespace

// ============================================================= properties
const vx::PropEntry* Kernel::Impl::find_prop(KObject* o, uint32_t id) {
  // An object without a registration has no property table; get_property then still answers the
  // built-in ids.
  if (!o->reg) return nullptr;
  for (const auto& e : o->reg->props) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Looks in a fixed order: the detection round, the object's own table, then the built-in PID and
// IID. A table row for PROP_OBJECT_PID or PROP_OBJECT_IID therefore wins over the built-in answer.
// Within a row the getter comes first and the mode bits decide the rest, each giving e->value
// another meaning: an address, the value itself or an offset.
rc_t Kernel::Impl::get_property(KObject* o, uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
  // Asked of every stream a detection offers, by each hook that tells its
  // rounds apart: answered before the object's own properties are looked
  // through, which never hold it.
  if (id == vx::PROP_DETECT_ROUND && o->offered) {
    // Counted before the buffer is looked at, so a mere size query counts as well.
    ++o->rounds_told;
    uint32_t v = o->detect_round;
    return answer_value(out_size, buf, size, &v, 4);
  }
  const vx::PropEntry* e = find_prop(o, id);
  if (!e) {
    if (id == vx::PROP_OBJECT_PID) {
      uint32_t v = o->pid();
      return answer_value(out_size, buf, size, &v, 4);
    }
    if (id == vx::PROP_OBJECT_IID) {
      uint32_t v = o->iid();
      return answer_value(out_size, buf, size, &v, 4);
    }
    vx::put_size(out_size, 0);
    return vx::RC_PROP_UNKNOWN;
  }
  // A getter takes over the whole request, size queries included; the mode bits of its row are not
  // consulted.
  if (e->getter) return e->getter(o->handle, out_size, id, buf, size);
  const uint32_t mode = e->mode;
  // Here e->value is the address of a char pointer variable, not of the text. The variable is read
  // at each call, so the answer follows its current content, and while it is null the property is
  // unavailable.
  if (mode & 0x40) {
    const char* const* var = reinterpret_cast<const char* const*>(e->value);
    const char* s = var ? *var : nullptr;
    if (!s) {
      vx::put_size(out_size, 0);
      return vx::RC_PROP_UNAVAILABLE;
    }
    // The size includes the terminating zero: "abc" answers 4 bytes.
    return answer_value(out_size, buf, size, s, static_cast<uint32_t>(std::strlen(s) + 1));
  }
  // Both bits must be set: a mode with just 0x04 or just 0x08 gives a nonzero mask but goes on to
  // the tests below. With both, e->value is the address of constant bytes and e->size their count.
  if ((mode & 0x0C) == 0x0C) return answer_value(out_size, buf, size, reinterpret_cast<const void*>(e->value), e->size);
  if (mode & vx::PM_CONST) {
    // The constant is held in e->value itself, so it is answered from a local copy. The row's size
    // must not exceed that of a uintptr_t, and a shorter one takes the first bytes in memory, the
    // low ones on a little-endian machine.
    uintptr_t v = e->value;
    return answer_value(out_size, buf, size, &v, e->size);
  }
  if (mode & vx::PM_READ) {
    // For a plain field e->value is its offset in the object's data block, as offsetof gives it.
    const char* data = static_cast<const char*>(o->handle->data);
    return answer_value(out_size, buf, size, data + e->value, e->size);
  }
  vx::put_size(out_size, 0);
  return vx::RC_PROP_UNAVAILABLE;
}

// Checks run from the object to the request: root, known id, setter, writable mode, shape of the
// request, and last whether the object is already completed. Because the lock is tested last, a
// size query on an init-only property still succeeds after completion, and a malformed request
// reports RC_BAD_ARGUMENT rather than RC_PROP_LOCKED.
rc_t Kernel::Impl::set_property(KObject* o, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size) {
  if (o->is_root) {
    // The root accepts this one property and keeps it in the kernel, not in a data block. The
    // pointer is copied bytewise because buf need not be aligned for it.
    if (id == vx::PROP_TRACE_PROC && buf && size >= sizeof(void*)) {
      std::memcpy(&trace_proc, buf, sizeof(void*));
      vx::put_size(out_size, sizeof(void*));
      return vx::RC_OK;
    }
    vx::put_size(out_size, 0);
    return vx::RC_PROP_UNKNOWN;
  }
  const vx::PropEntry* e = find_prop(o, id);
  if (!e) {
    vx::put_size(out_size, 0);
    // Ids that get_property answers without a table row exist but cannot be written, hence
    // read-only instead of unknown. The detection round counts as existing just while the object
    // is offered.
    return (id == vx::PROP_OBJECT_PID || id == vx::PROP_OBJECT_IID || (id == vx::PROP_DETECT_ROUND && o->offered))
               ? vx::RC_PROP_READ_ONLY
               : vx::RC_PROP_UNKNOWN;
  }
  // Called before the mode, size and completion tests, so a setter has to enforce such rules
  // itself, including any lock after completion.
  if (e->setter) return e->setter(o->handle, out_size, id, buf, size);
  const uint32_t mode = e->mode;
  // A row with a getter but no setter is read-only whatever its mode says: its value comes from
  // the getter, so e->value need not be a field offset that could be written to.
  if ((mode & vx::PM_CONST) || !(mode & vx::PM_WRITE) || e->getter) {
    vx::put_size(out_size, 0);
    return vx::RC_PROP_READ_ONLY;
  }
  switch (vx::classify_prop_request(buf, size)) {
    case vx::PropRequest::SizeQuery:
      vx::put_size(out_size, e->size);
      return vx::RC_OK;
    case vx::PropRequest::Bad:
      vx::put_size(out_size, 0);
      return vx::RC_BAD_ARGUMENT;
    case vx::PropRequest::Transfer:
      break;
  }
  if ((mode & vx::PM_INIT_ONLY) && o->completed) {
    vx::put_size(out_size, 0);
    return vx::RC_PROP_LOCKED;
  }
  char* field = static_cast<char*>(o->handle->data) + e->value;
  // The field is always written in full. One byte set into a 4-byte field copies that byte and
  // clears the other three; 8 bytes into the same field copy the first four and drop the rest.
  // Without the clearing, bytes of the former value would survive. The size reported is that of
  // the field, not of the input.
  uint32_t n = size < e->size ? size : e->size;
  std::memcpy(field, buf, n);
  if (n < e->size) std::memset(field + n, 0, e->size - n);
  vx::put_size(out_size, e->size);
  return vx::RC_OK;
}

int32_t Kernel::Impl::string_codepage(KObject* o, uint32_t id) {
  // The codepage of a string property is itself a property, whose id differs just in the type
  // field, bits 20 to 27. The mask clears that field and keeps the rest: 0x01512345 becomes
  // 0x00012345 before the codepage type is put in.
  uint32_t cp_id = (id & 0xF00FFFFFu) | (vx::PT_CODEPAGE << 20);
  int32_t cp = 0;
  uint64_t raw = 0;
  uint32_t got = 0;
  // Asks get_property and not get_string, which calls this function and would recurse. A missing
  // property, an answer under 4 bytes or an unknown codepage falls back to CP_SYSTEM.
  if (vx::succeeded(get_property(o, &got, cp_id, &raw, sizeof raw)) && got >= 4) {
    std::memcpy(&cp, &raw, 4);
    if (codepage_known(cp)) return cp;
  }
  return vx::CP_SYSTEM;
}

// Reads the property raw in two steps, size then bytes, and converts from the object's codepage to
// the caller's. The conversion runs for a size query too, since the size to report is that of the
// converted text: a 4-byte "abc" asked for as CP_WIDE reports 16.
rc_t Kernel::Impl::get_string(KObject* o, uint32_t* out_size, uint32_t id, void* buf, uint32_t size, int32_t cp) {
  if (!codepage_known(cp)) {
    vx::put_size(out_size, 0);
    return vx::RC_BAD_CODEPAGE;
  }
  if (vx::classify_prop_request(buf, size) == vx::PropRequest::Bad) {
    vx::put_size(out_size, 0);
    return vx::RC_BAD_ARGUMENT;
  }
  uint32_t raw_size = 0;
  rc_t r = get_property(o, &raw_size, id, nullptr, 0);
  if (vx::failed(r)) {
    vx::put_size(out_size, 0);
    return r;
  }
  // Bounds the temporary buffer to 1 MiB, as the size comes from the property, possibly from a
  // getter.
  if (raw_size > kMaxStringProperty) raw_size = kMaxStringProperty;
  // At least one byte, so that the second call passes a real buffer; an empty vector may give a
  // null pointer, which with size 0 is how the size query above is written.
  std::vector<uint8_t> raw(raw_size ? raw_size : 1);
  uint32_t got = 0;
  r = get_property(o, &got, id, raw.data(), static_cast<uint32_t>(raw.size()));
  if (vx::failed(r)) {
    vx::put_size(out_size, 0);
    return r;
  }
  // A getter may report more than it was given room for; decoding must stay inside the buffer.
  if (got > raw.size()) got = static_cast<uint32_t>(raw.size());
  int32_t own_cp = string_codepage(o, id);
  std::u32string text = decode_text(raw.data(), got, own_cp);
  std::vector<uint8_t> enc = encode_text(text, cp);
  return answer_value(out_size, buf, size, enc.data(), static_cast<uint32_t>(enc.size()));
}

rc_t Kernel::Impl::set_string(KObject* o, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size, int32_t cp) {
  if (!codepage_known(cp)) {
    vx::put_size(out_size, 0);
    return vx::RC_BAD_CODEPAGE;
  }
  switch (vx::classify_prop_request(buf, size)) {
    case vx::PropRequest::SizeQuery:
      // Handed on unconverted, so the size answered is in the object's own terms, and a read-only
      // or unknown property is refused here as it would be for a write.
      return set_property(o, out_size, id, nullptr, 0);
    case vx::PropRequest::Bad:
      vx::put_size(out_size, 0);
      return vx::RC_BAD_ARGUMENT;
    case vx::PropRequest::Transfer:
      break;
  }
  // The text is cut at its first zero and gets a new terminator, so the input need not be
  // terminated. The size reported afterwards comes from set_property and refers to the stored
  // form, not to the caller's bytes.
  std::u32string text = decode_text(buf, size, cp);
  std::vector<uint8_t> enc = encode_text(text, string_codepage(o, id));
  return set_property(o, out_size, id, enc.data(), static_cast<uint32_t>(enc.size()));
}

// =============================================================== services
namespace {

// Declares o and k in the calling function and returns `value` from it when the handle does not
// resolve. It needs a parameter named self and can stand just once in a scope.
#define OBJ_OR(value)         \
  KObject* o = resolve(self); \
  if (!o) return value;       \
  Kernel::Impl& k = *o->kernel;

// Zero stands for failure as well as for a stored zero; a caller that must tell them apart has to
// use s_get_property. v starts at zero so that a property shorter than 8 bytes leaves the rest
// clear. The typed getters then narrow the result: 0x1234 read as a byte gives 0x34, while as a
// bool it gives 1.
uint64_t read_scalar(hOBJ self, uint32_t id) {
  OBJ_OR(0)
  uint64_t v = 0;
  uint32_t got = 0;
  if (vx::failed(k.get_property(o, &got, id, &v, sizeof v))) return 0;
  return v;
}

rc_t s_get_property(hOBJ self, uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  if (prop_is_string(id) && o->reg) {
    // A string of another codepage is answered in the object's own one.
    return k.get_property(o, out_size, id, buf, size);
  }
  return k.get_property(o, out_size, id, buf, size);
}
uint32_t s_get_bool(hOBJ self, uint32_t id) { return read_scalar(self, id) ? 1 : 0; }
uint8_t s_get_byte(hOBJ self, uint32_t id) { return static_cast<uint8_t>(read_scalar(self, id)); }
uint16_t s_get_word(hOBJ self, uint32_t id) { return static_cast<uint16_t>(read_scalar(self, id)); }
uint32_t s_get_dword(hOBJ self, uint32_t id) { return static_cast<uint32_t>(read_scalar(self, id)); }
uint64_t s_get_qword(hOBJ self, uint32_t id) { return read_scalar(self, id); }
rc_t s_set_property(hOBJ self, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.set_property(o, out_size, id, buf, size);
}
template <class T>
rc_t set_scalar(hOBJ self, uint32_t id, T v) {
  // The value goes in with its own width, and set_property fits it to the field: a byte set on a
  // 4-byte field clears the other three bytes.
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.set_property(o, nullptr, id, &v, sizeof v);
}
rc_t s_set_bool(hOBJ self, uint32_t id, uint32_t v) { return set_scalar<uint32_t>(self, id, v ? 1 : 0); }
rc_t s_set_byte(hOBJ self, uint32_t id, uint8_t v) { return set_scalar<uint8_t>(self, id, v); }
rc_t s_set_word(hOBJ self, uint32_t id, uint16_t v) { return set_scalar<uint16_t>(self, id, v); }
rc_t s_set_dword(hOBJ self, uint32_t id, uint32_t v) { return set_scalar<uint32_t>(self, id, v); }
rc_t s_set_qword(hOBJ self, uint32_t id, uint64_t v) { return set_scalar<uint64_t>(self, id, v); }
uint32_t s_object_iid(hOBJ self) {
  OBJ_OR(0)
  (void)k;
  return o->iid();
}
uint32_t s_object_pid(hOBJ self) {
  OBJ_OR(0)
  (void)k;
  return o->pid();
}

// An object answers to its own interface and to one compatible interface. A compat_iid of 0 means
// there is none and must not match a request for 0.
bool serves(KObject* o, uint32_t iid) {
  if (!o->reg) return false;
  return o->reg->info.iid == iid || (o->reg->compat_iid && o->reg->compat_iid == iid);
}

hOBJ s_find_ancestor(hOBJ self, uint32_t iid) {
  OBJ_OR(nullptr)
  (void)k;
  // The root is nobody's ancestor: a top-level object has no parent.
  if (iid == 0) return o->parent && !o->parent->is_root ? o->parent->handle : nullptr;
  // Starts at the parent, so an object never finds itself, and the nearest match wins.
  for (KObject* p = o->parent; p && !p->is_root; p = p->parent) {
    if (serves(p, iid)) return p->handle;
  }
  return nullptr;
}
rc_t s_create_child(hOBJ self, hOBJ* out, uint32_t iid, uint32_t pid, uint32_t subtype) {
  // Cleared before the handle is resolved, so a bad handle too leaves the caller with null.
  if (out) *out = nullptr;
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.create_child(o, out, iid, pid, subtype);
}
rc_t s_complete_child(hOBJ self) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.complete(o);
}
// Creates and completes in one step. The caller gets either a completed child or null: one that
// fails to complete is closed here, since its handle would otherwise be lost.
rc_t s_create_ready_child(hOBJ self, hOBJ* out, uint32_t iid, uint32_t pid, uint32_t subtype) {
  if (out) *out = nullptr;
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  rc_t r = k.create_child(o, out, iid, pid, subtype);
  if (vx::failed(r)) return r;
  KObject* c = resolve(*out);
  rc_t f = k.complete(c);
  if (vx::failed(f)) {
    k.close_object(c);
    *out = nullptr;
    return f;
  }
  // The code of the creation, not of the completion, so a success code other than RC_OK from
  // create_child reaches the caller.
  return r;
}
rc_t s_check_object(hOBJ self, hOBJ other, uint32_t iid, uint32_t pid, uint32_t subtype, uint32_t flag) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  KObject* x = resolve(other);
  // Tested before any identity is compared: the object has to live in the same kernel, must not be
  // closing and must not be the root. In the tests that follow, an iid, pid or subtype of 0
  // matches anything.
  if (!x || x->kernel != &k || x->closing || x->is_root) return vx::RC_BAD_ARGUMENT;
  if (iid && !serves(x, iid)) return vx::RC_NO_MATCH;
  if (pid && x->pid() != pid) return vx::RC_NO_MATCH;
  if (subtype && x->reg->info.subtype != subtype) return vx::RC_NO_MATCH;
  return vx::RC_OK;
}
rc_t s_close_object(hOBJ self) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  if (o->is_root) return vx::RC_BAD_ARGUMENT;
  return k.close_object(o);
}
// Walks the table by id: 0 asks for the first, any other id for the one after it. With rows A and
// B the calls give A, B, then RC_END_OF_LIST. An id that is not in the table answers RC_NO_MATCH,
// and *id changes only on success.
rc_t s_next_property_id(hOBJ self, uint32_t* id) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  (void)k;
  if (!id) return vx::RC_BAD_ARGUMENT;
  if (!o->reg) return vx::RC_END_OF_LIST;
  const auto& props = o->reg->props;
  size_t i = 0;
  if (*id != 0) {
    while (i < props.size() && props[i].id != *id) ++i;
    if (i == props.size()) return vx::RC_NO_MATCH;
    ++i;
  }
  if (i >= props.size()) return vx::RC_END_OF_LIST;
  *id = props[i].id;
  return vx::RC_OK;
}
// The same walk over the ids that get_property answers without a table row. They are the same for
// each object, so the handle is merely checked.
rc_t s_next_extra_property_id(hOBJ self, uint32_t* id) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  (void)k;
  (void)o;
  if (!id) return vx::RC_BAD_ARGUMENT;
  static const uint32_t extra[] = {vx::PROP_OBJECT_IID, vx::PROP_OBJECT_PID};
  size_t i = 0;
  if (*id != 0) {
    while (i < 2 && extra[i] != *id) ++i;
    if (i == 2) return vx::RC_NO_MATCH;
    ++i;
  }
  if (i >= 2) return vx::RC_END_OF_LIST;
  *id = extra[i];
  return vx::RC_OK;
}
rc_t s_send_message(hOBJ self, uint32_t cls, uint32_t id, hOBJ ctx, void* buf, uint32_t* size) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.send_message(o, cls, id, ctx, buf, size);
}
rc_t s_register_msg_handler(hOBJ self, uint32_t cls, uint32_t flags, hOBJ watched, uint32_t, uint32_t, uint32_t,
                            uint32_t) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  if (!o->reg || !o->reg->hooks.message) return vx::RC_NO_METHOD;
  // Without a watched object the subscriber listens to itself.
  KObject* w = watched ? resolve(watched) : o;
  if (!w || w->kernel != &k) return vx::RC_BAD_ARGUMENT;
  // Registering the same triple again succeeds without adding a row, so one call of
  // s_unregister_msg_handler undoes any number of registrations.
  for (const auto& s : k.subscriptions) {
    if (s.subscriber == o && s.watched == w && s.msg_class == cls) return vx::RC_OK;
  }
  Subscription s;
  s.subscriber = o;
  s.watched = w;
  s.msg_class = cls;
  k.add_subscription(std::move(s));
  return vx::RC_OK;
}
rc_t s_unregister_msg_handler(hOBJ self, uint32_t cls, hOBJ watched) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  KObject* w = watched ? resolve(watched) : o;
  auto& subs = k.subscriptions;
  size_t before = subs.size();
  subs.erase(
      std::remove_if(subs.begin(), subs.end(),
                     [&](const Subscription& s) { return s.subscriber == o && s.watched == w && s.msg_class == cls; }),
      subs.end());
  // An unchanged count means that no row matched.
  return subs.size() == before ? vx::RC_NO_MATCH : vx::RC_OK;
}
rc_t s_subscribe_list(hOBJ self, const vx::MsgSubscription* rows, uint32_t count) {
  if (!rows && count) return vx::RC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < count && i < 1024; ++i) {
    // Stops at the first row that fails; the rows before it stay subscribed. Repeating the list
    // afterwards does no harm, because known rows are answered with RC_OK.
    rc_t r =
        s_register_msg_handler(self, rows[i].msg_class, rows[i].flags, rows[i].watched, rows[i].iid, rows[i].pid, 0, 0);
    if (vx::failed(r)) return r;
  }
  return vx::RC_OK;
}
rc_t s_set_trace_levels(hOBJ self, uint32_t, uint32_t, uint32_t) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  (void)k;
  (void)o;
  return vx::RC_OK;
}
rc_t s_alloc(hOBJ self, void** out, uint32_t size) {
  if (out) *out = nullptr;
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.alloc(o, out, size);
}
rc_t s_realloc(hOBJ self, void** out, void* old, uint32_t size) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.realloc_block(o, out, old, size);
}
rc_t s_free(hOBJ self, void* p) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  (void)o;
  // No owner is passed on: self serves just to reach the kernel.
  return k.free_block(p);
}
rc_t s_get_string(hOBJ self, uint32_t* out_size, uint32_t id, void* buf, uint32_t size, int32_t cp) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.get_string(o, out_size, id, buf, size, cp);
}
rc_t s_set_string(hOBJ self, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size, int32_t cp) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.set_string(o, out_size, id, buf, size, cp);
}
int32_t s_string_codepage(hOBJ self, uint32_t id) {
  OBJ_OR(0)
  return k.string_codepage(o, id);
}
// Null means a failed read as well as a stored null.
void* s_get_pointer(hOBJ self, uint32_t id) {
  OBJ_OR(nullptr)
  void* v = nullptr;
  if (vx::failed(k.get_property(o, nullptr, id, &v, sizeof v))) return nullptr;
  return v;
}
hOBJ s_get_object(hOBJ self, uint32_t id) { return static_cast<hOBJ>(s_get_pointer(self, id)); }
rc_t s_set_pointer(hOBJ self, uint32_t id, void* p) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  return k.set_property(o, nullptr, id, &p, sizeof p);
}
rc_t s_set_object(hOBJ self, uint32_t id, hOBJ v) { return s_set_pointer(self, id, v); }
rc_t s_announce(hOBJ self, uint32_t id) {
  OBJ_OR(vx::RC_BAD_ARGUMENT)
  (void)k;
  (void)o;
  return vx::RC_OK;
}

extern "C" rc_t vxk_service_missing() { return vx::RC_NOT_READY; }

struct ServiceInit {
  explicit ServiceInit(vx::ServiceTable& t) {
    // Every slot gets a function first, so a service not assigned below answers RC_NOT_READY
    // instead of being called through null.
    for (auto& e : t.entry) e = fn(&vxk_service_missing);
    t.entry[vx::SVC_GET_PROPERTY] = fn(&s_get_property);
    t.entry[vx::SVC_GET_BOOL_PROPERTY] = fn(&s_get_bool);
    t.entry[vx::SVC_GET_BYTE_PROPERTY] = fn(&s_get_byte);
    t.entry[vx::SVC_GET_WORD_PROPERTY] = fn(&s_get_word);
    t.entry[vx::SVC_GET_DWORD_PROPERTY] = fn(&s_get_dword);
    t.entry[vx::SVC_GET_QWORD_PROPERTY] = fn(&s_get_qword);
    t.entry[vx::SVC_SET_PROPERTY] = fn(&s_set_property);
    t.entry[vx::SVC_SET_BOOL_PROPERTY] = fn(&s_set_bool);
    t.entry[vx::SVC_SET_BYTE_PROPERTY] = fn(&s_set_byte);
    t.entry[vx::SVC_SET_WORD_PROPERTY] = fn(&s_set_word);
    t.entry[vx::SVC_SET_DWORD_PROPERTY] = fn(&s_set_dword);
    t.entry[vx::SVC_SET_QWORD_PROPERTY] = fn(&s_set_qword);
    t.entry[vx::SVC_GET_OBJECT_IID] = fn(&s_object_iid);
    t.entry[vx::SVC_GET_OBJECT_PID] = fn(&s_object_pid);
    t.entry[vx::SVC_FIND_ANCESTOR] = fn(&s_find_ancestor);
    t.entry[vx::SVC_CREATE_CHILD] = fn(&s_create_child);
    t.entry[vx::SVC_COMPLETE_CHILD] = fn(&s_complete_child);
    t.entry[vx::SVC_CHECK_OBJECT] = fn(&s_check_object);
    t.entry[vx::SVC_CLOSE_OBJECT] = fn(&s_close_object);
    t.entry[vx::SVC_NEXT_PROPERTY_ID] = fn(&s_next_property_id);
    t.entry[vx::SVC_NEXT_EXTRA_PROPERTY_ID] = fn(&s_next_extra_property_id);
    t.entry[vx::SVC_SEND_MESSAGE] = fn(&s_send_message);
    t.entry[vx::SVC_REGISTER_MSG_HANDLER] = fn(&s_register_msg_handler);
    t.entry[vx::SVC_UNREGISTER_MSG_HANDLER] = fn(&s_unregister_msg_handler);
    t.entry[vx::SVC_SET_TRACE_LEVELS] = fn(&s_set_trace_levels);
    t.entry[vx::SVC_CREATE_READY_CHILD] = fn(&s_create_ready_child);
    t.entry[vx::SVC_ALLOC_MEMORY] = fn(&s_alloc);
    t.entry[vx::SVC_REALLOC_MEMORY] = fn(&s_realloc);
    t.entry[vx::SVC_FREE_MEMORY] = fn(&s_free);
    t.entry[vx::SVC_GET_STRING_PROPERTY] = fn(&s_get_string);
    t.entry[vx::SVC_SET_STRING_PROPERTY] = fn(&s_set_string);
    t.entry[vx::SVC_GET_STRING_CODEPAGE] = fn(&s_string_codepage);
    t.entry[vx::SVC_GET_POINTER_PROPERTY] = fn(&s_get_pointer);
    t.entry[vx::SVC_GET_OBJECT_PROPERTY] = fn(&s_get_object);
    t.entry[vx::SVC_SET_POINTER_PROPERTY] = fn(&s_set_pointer);
    t.entry[vx::SVC_SET_OBJECT_PROPERTY] = fn(&s_set_object);
    t.entry[vx::SVC_SUBSCRIBE_MESSAGE_LIST] = fn(&s_subscribe_list);
    t.entry[vx::SVC_ANNOUNCE_PROPERTY_CHANGE] = fn(&s_announce);
  }
};

}  // namespace

vx::ServiceTable g_services;
// Must stay below g_services: objects of one source file are initialised in the order of their
// definition. Across source files no order is guaranteed, so static constructors elsewhere must
// not rely on the table.
static ServiceInit g_service_init(g_services);

// ================================================================== text
bool codepage_known(int32_t cp) { return cp == vx::CP_ANSI || cp == vx::CP_SYSTEM || cp == vx::CP_WIDE; }

// Stops at the first zero or at the end of the buffer, whichever comes first, so unterminated
// input is accepted. In the wide form a character takes 4 bytes and an incomplete one at the end
// is dropped: 10 bytes give at most 2 characters. In the other codepages each byte becomes the
// code point of the same number.
std::u32string decode_text(const void* buf, uint32_t size, int32_t cp) {
  std::u32string out;
  if (!buf) return out;
  if (cp == vx::CP_WIDE) {
    uint32_t n = size / 4;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t c;
      // Copied instead of read through a cast, as the buffer need not be aligned to 4 bytes.
      std::memcpy(&c, p + 4 * i, 4);
      if (c == 0) break;
      out.push_back(static_cast<char32_t>(c));
    }
  } else {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (uint32_t i = 0; i < size && p[i]; ++i) out.push_back(static_cast<char32_t>(p[i]));
  }
  return out;
}

// The result always ends in a zero character, so it is never empty: an empty text gives 4 bytes in
// the wide form and 1 otherwise.
std::vector<uint8_t> encode_text(const std::u32string& s, int32_t cp) {
  std::vector<uint8_t> out;
  if (cp == vx::CP_WIDE) {
    // The extra character is the terminator, already zero from the resize; "abc" takes (3 + 1) * 4
    // = 16 bytes.
    out.resize((s.size() + 1) * 4, 0);
    for (size_t i = 0; i < s.size(); ++i) {
      uint32_t c = static_cast<uint32_t>(s[i]);
      std::memcpy(out.data() + 4 * i, &c, 4);
    }
  } else {
    out.reserve(s.size() + 1);
    // Code points from 256 up have no single-byte form here and become '?', so text stored this
    // way cannot be turned back into the original.
    for (char32_t c : s) out.push_back(c < 256 ? static_cast<uint8_t>(c) : static_cast<uint8_t>('?'));
    out.push_back(0);
  }
  return out;
}

}  // namespace vxk
