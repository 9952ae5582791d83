/*
 * Loads plug-in modules, keeps what they register, and runs the tree of objects made from those
 * registrations. A module's entry function gets the root handle and calls back through the root's
 * method table; `loading` ties each registration and export made meanwhile to that module.
 * create_child turns a registration into an object with a parent, complete finishes it, and
 * close_object takes a whole subtree down. Messages climb the same parent links until a
 * subscription answers. Objects hold raw pointers into registrations and module code, so shutdown
 * closes them before it unloads the modules.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernel_impl.h"

namespace vxk {

namespace {

// Upper bounds on what one registration may ask for: 64 MiB of data per object, and so many
// methods and properties. kMaxMethods also ends the walk through export and import tables, which
// carry no length.
constexpr uint32_t kMaxDataSize = 64u << 20;
constexpr uint32_t kMaxMethods = 1024;
constexpr uint32_t kMaxProps = 4096;
// Each registration gets at least this many slots, so that a call to a method the plug-in did not
// supply still lands on vxk_no_method.
constexpr size_t kMinMethodTable = 64;
constexpr int kMaxSendDepth = 32;

// Stands in for methods of any signature. It reads no argument, which works where the caller
// itself removes the arguments it passed.
extern "C" rc_t vxk_no_method() { return vx::RC_NO_METHOD; }

vx::AnyFn no_method_fn() { return reinterpret_cast<vx::AnyFn>(&vxk_no_method); }

// One directory for all the kernels of the process, which is why callers also compare an object's
// `kernel` with their own. Nothing locks it, so objects must not be created, closed and looked up
// on several threads at once.
std::unordered_map<const void*, KObject*>& handle_directory() {
  static std::unordered_map<const void*, KObject*> dir;
  return dir;
}

// An interface not listed here gives 0, and register_interface then falls back on the other two
// sizes it compares.
uint32_t iface_method_count(uint32_t iid) {
  switch (iid) {
    case vx::IID_IO:
      return vx::io::METHOD_COUNT;
    case vx::IID_SEQIO:
      return vx::seqio::METHOD_COUNT;
    case vx::IID_TRANSFORMER:
      return vx::transformer::METHOD_COUNT;
    case vx::IID_MINIARCHIVER:
      return vx::archiver::METHOD_COUNT;
    case vx::IID_BUFFER:
      return vx::buffer::METHOD_COUNT;
    case vx::IID_OBJPTR:
      return vx::objptr::METHOD_COUNT;
    case vx::IID_HASH:
      return vx::hash::METHOD_COUNT;
    default:
      return 0;
  }
}

}  // namespace

// The root has no registration, hence the test: its interface is 0 and its plug-in id that of the
// kernel.
uint32_t KObject::iid() const { return reg ? reg->info.iid : 0; }
uint32_t KObject::pid() const { return reg ? reg->info.pid : vx::PID_KERNEL; }

// Looks the address up without reading from it, so an unknown or already closed handle gives null.
// A second try one pointer lower also finds an object by the address of its handle's second word:
// with 8-byte pointers, 0x1008 finds the handle at 0x1000.
KObject* resolve(const void* self) {
  if (!self) return nullptr;
  auto& dir = handle_directory();
  auto it = dir.find(self);
  if (it != dir.end()) return it->second;
  it = dir.find(static_cast<const char*>(self) - sizeof(void*));
  if (it != dir.end()) return it->second;
  return nullptr;
}

void register_handle(KObject* o) { handle_directory()[o->handle] = o; }
void unregister_handle(KObject* o) { handle_directory().erase(o->handle); }

// The answer send_message gives when no subscription took the message.
rc_t default_message_answer(uint32_t msg_class, uint32_t msg_id) {
  switch (msg_class) {
    case vx::MSG_CLASS_PROGRESS:
    case vx::MSG_CLASS_ARCHIVE_SETUP:
      return vx::RC_OK;
    case vx::MSG_CLASS_RANGE_REQUEST:
      // A mode change needs nobody's consent; a resize nobody served is refused.
      return msg_id == vx::MSG_RANGE_RESIZE ? vx::RC_REFUSED : vx::RC_OK;
    case vx::MSG_CLASS_PASSWORD:
      return vx::RC_NO_PASSWORD;
    default:
      return vx::RC_NO_METHOD;
  }
}

// ======================================================== root methods
namespace {

// Null for any handle but a root's, so the root methods refuse to work on an ordinary object.
Kernel::Impl* root_kernel(hOBJ root) {
  KObject* o = resolve(root);
  if (!o || !o->is_root) return nullptr;
  return o->kernel;
}

rc_t root_register_interface(hOBJ root, uint32_t iid, uint32_t pid, uint32_t subtype, uint32_t version, uint32_t vid,
                             const vx::HookTable* hooks, uint32_t hook_words, const void* methods,
                             uint32_t method_count, const vx::PropEntry* props, uint32_t prop_count, uint32_t data_size,
                             uint32_t flags) {
  Kernel::Impl* k = root_kernel(root);
  if (!k) return vx::RC_BAD_ARGUMENT;
  return k->register_interface(iid, pid, subtype, version, vid, hooks, hook_words, methods, method_count, props,
                               prop_count, data_size, flags, false);
}

rc_t root_register_export_table(hOBJ root, uint32_t* count, const vx::ExportRow* table, uint32_t own_pid) {
  Kernel::Impl* k = root_kernel(root);
  if (count) *count = 0;
  if (!k || !table) return vx::RC_BAD_ARGUMENT;
  // A row without a function ends the table. If none is found within kMaxMethods rows, the table
  // is refused before any row has been entered.
  uint32_t n = 0;
  for (; n < kMaxMethods && table[n].function; ++n) {
  }
  if (n == kMaxMethods) return vx::RC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < n; ++i) {
    // A row with pid 0 is exported under the id of the plug-in that registers it.
    uint32_t pid = table[i].pid ? table[i].pid : own_pid;
    k->exports[{pid, table[i].function_id}] = table[i].function;
    // Noted so that drop_module_registrations can take the export back; an export made while no
    // module is loading belongs to none and stays.
    if (k->loading) k->loading->exports.emplace_back(pid, table[i].function_id);
  }
  if (k->loading) k->loading->report.exports.push_back(ExportInfo{own_pid, n});
  if (count) *count = n;
  return vx::RC_OK;
}

// Goes on after a miss, so each row's slot is written, with null where the function is unknown.
// With three rows and one unknown, `*count` is 2 and the result RC_NO_MATCH.
rc_t root_resolve_import_table(hOBJ root, uint32_t* count, const vx::ImportRow* table, uint32_t importer) {
  Kernel::Impl* k = root_kernel(root);
  if (count) *count = 0;
  if (!k || !table) return vx::RC_BAD_ARGUMENT;
  rc_t result = vx::RC_OK;
  uint32_t resolved = 0;
  for (uint32_t i = 0; i < kMaxMethods && table[i].slot; ++i) {
    auto it = k->exports.find({table[i].exporter, table[i].function_id});
    vx::AnyFn fn = it == k->exports.end() ? nullptr : it->second;
    std::memcpy(table[i].slot, &fn, sizeof fn);
    if (fn) {
      ++resolved;
    } else {
      result = vx::RC_NO_MATCH;
    }
  }
  if (count) *count = resolved;
  return result;
}

// Unlike the table form, this leaves `*function` as it was when there is no such export.
rc_t root_resolve_import(hOBJ root, void** function, uint32_t exporter, uint32_t function_id, uint32_t importer) {
  Kernel::Impl* k = root_kernel(root);
  if (!k || !function) return vx::RC_BAD_ARGUMENT;
  auto it = k->exports.find({exporter, function_id});
  if (it == k->exports.end()) return vx::RC_NO_MATCH;
  std::memcpy(function, &it->second, sizeof(void*));
  return vx::RC_OK;
}

struct RootTable {
  vx::AnyFn entry[vx::ROOT_METHOD_COUNT];
  RootTable() {
    // Every slot is filled first, so a root method without an entry below answers RC_NO_METHOD
    // instead of being a null call.
    for (auto& e : entry) e = no_method_fn();
    entry[vx::ROOT_REGISTER_INTERFACE] = reinterpret_cast<vx::AnyFn>(&root_register_interface);
    entry[vx::ROOT_REGISTER_EXPORT_TABLE] = reinterpret_cast<vx::AnyFn>(&root_register_export_table);
    entry[vx::ROOT_RESOLVE_IMPORT_TABLE] = reinterpret_cast<vx::AnyFn>(&root_resolve_import_table);
    entry[vx::ROOT_RESOLVE_IMPORT] = reinterpret_cast<vx::AnyFn>(&root_resolve_import);
    entry[vx::ROOT_REGISTER_SERIALIZABLE_DESCRIPTOR] =
        reinterpret_cast<vx::AnyFn>(&root_register_serializable_descriptor);
    entry[vx::ROOT_FIND_SERIALIZABLE_DESCRIPTOR] = reinterpret_cast<vx::AnyFn>(&root_find_serializable_descriptor);
    entry[vx::ROOT_CREATE_SERIALIZABLE] = reinterpret_cast<vx::AnyFn>(&root_create_serializable);
    entry[vx::ROOT_DESTROY_SERIALIZABLE] = reinterpret_cast<vx::AnyFn>(&root_destroy_serializable);
    entry[vx::ROOT_COPY_SERIALIZABLE] = reinterpret_cast<vx::AnyFn>(&root_copy_serializable);
  }
};
const RootTable g_root_table;

}  // namespace

// ========================================================== Impl basics
Kernel::Impl::Impl(Kernel* k) : owner(k) {
  // The root is made by hand: it has no Registration and no parent, so code that reads `reg` has
  // to test `is_root` first. It counts as completed, and its handle is entered before the built-in
  // functions and interfaces are registered.
  root_words.methods = g_root_table.entry;
  root_words.svc = &g_services;
  root_words.data = this;
  root.handle = &root_words;
  root.kernel = this;
  root.is_root = true;
  root.completed = true;
  register_handle(&root);
  register_kernel_functions(*this);
  register_builtins();
}

Kernel::Impl::~Impl() { unregister_handle(&root); }

// Checks everything, then builds the registration on the side; it joins the lists only at the end.
// A refusal in the middle of the properties thus leaves the kernel unchanged.
rc_t Kernel::Impl::register_interface(uint32_t iid, uint32_t pid, uint32_t subtype, uint32_t version, uint32_t vid,
                                      const vx::HookTable* hooks, uint32_t hook_words, const void* methods,
                                      uint32_t method_count, const vx::PropEntry* props, uint32_t prop_count,
                                      uint32_t data_size, uint32_t flags, bool builtin) {
  // The whole table is copied below, so its size has to agree with the one this kernel was built
  // with.
  if (hooks && hook_words != vx::HOOK_TABLE_WORDS) return vx::RC_BAD_ARGUMENT;
  if (method_count > kMaxMethods || prop_count > kMaxProps || data_size > kMaxDataSize) return vx::RC_BAD_ARGUMENT;
  if (method_count && !methods) return vx::RC_BAD_ARGUMENT;
  if (prop_count && !props) return vx::RC_BAD_ARGUMENT;
  bool class_based = hooks && hooks->construct;
  if (class_based && data_size + sizeof(vx::Object) < sizeof(vx::Object)) return vx::RC_BAD_ARGUMENT;
  // Interface, plug-in and subtype together name one registration; a second one is refused and the
  // first stays.
  for (auto& r : registrations) {
    if (r->info.iid == iid && r->info.pid == pid && r->info.subtype == subtype) return vx::RC_REFUSED;
  }
  auto reg = std::make_unique<Registration>();
  reg->info =
      RegistrationInfo{iid, pid, subtype, version, vid, method_count, prop_count, data_size, flags, class_based, {}};
  if (hooks) reg->hooks = *hooks;
  reg->builtin = builtin;
  // The largest of the three sizes wins: 5 methods for an interface that iface_method_count does
  // not list still give a table of 64 slots. Null entries in the plug-in's table keep the filler
  // as well.
  size_t n = std::max<size_t>({method_count, iface_method_count(iid), kMinMethodTable});
  reg->methods.assign(n, no_method_fn());
  const vx::AnyFn* src = static_cast<const vx::AnyFn*>(methods);
  for (uint32_t i = 0; i < method_count; ++i) {
    if (src[i]) reg->methods[i] = src[i];
  }
  if (hooks) reg->info.hooks = *hooks;
  if (method_count) reg->info.methods.assign(src, src + method_count);
  for (uint32_t i = 0; i < prop_count; ++i) {
    const vx::PropEntry& e = props[i];
    // Without a getter or setter the entry itself says where the value is: by an offset into the
    // object's data or, for a constant, in `value`.
    bool direct = !e.getter && !e.setter;
    // The test below compares the offset first so that the subtraction cannot wrap. With data_size
    // 16, an offset of 12 and a size of 8, only 4 bytes are left and the entry is refused.
    if (direct && !(e.mode & vx::PM_CONST) && (e.mode & vx::PM_RW)) {
      // A field must lie inside the per-object data.
      if (e.value > data_size || e.size > data_size - e.value) return vx::RC_BAD_ARGUMENT;
    }
    // Such a constant is held in `value` itself, so it cannot be larger than a pointer. The mode
    // bits in 0x48 mark the entries whose `value` is an address instead.
    if (direct && (e.mode & vx::PM_CONST) && !(e.mode & 0x48) && e.size > sizeof(uintptr_t)) {
      return vx::RC_BAD_ARGUMENT;
    }
    reg->props.push_back(e);
    reg->info.props.push_back(e);
    if (e.id == vx::PROP_COMPATIBLE_IID && (e.mode & vx::PM_CONST) && !(e.mode & 0x48)) {
      reg->compat_iid = static_cast<uint32_t>(e.value);
    }
    if (e.id == vx::PROP_DESCRIPTION && !e.getter) {
      // With 0x40 `value` is the address of a char pointer; with 0x08 it is the address of the
      // characters, which may fill `size` without a closing zero. Either way the text is copied,
      // so it no longer depends on the module's memory.
      if ((e.mode & 0x40) && e.value) {
        const char* const* var = reinterpret_cast<const char* const*>(e.value);
        if (*var) reg->info.description = *var;
      } else if ((e.mode & 0x08) && e.value && e.size) {
        const char* s = reinterpret_cast<const char*>(e.value);
        reg->info.description.assign(s, strnlen(s, e.size));
      }
    }
  }
  // Null outside load_module, as for the built-in interfaces; such registrations are not taken by
  // drop_module_registrations.
  reg->module = loading;
  if (loading) {
    loading->registrations.push_back(reg.get());
    loading->report.registrations.push_back(reg->info);
  }
  registrations.push_back(std::move(reg));
  // A running detection holds Registration pointers and looks them up again when this count has
  // moved, so each change to the list has to raise it.
  ++registrations_changed;
  return vx::RC_OK;
}

// A pid or subtype of 0 matches any. With a pid given the first match is returned; without one, a
// registration with flag 0x100 goes before those registered earlier, and failing that the earliest
// is taken.
Registration* Kernel::Impl::pick(uint32_t iid, uint32_t pid, uint32_t subtype) {
  Registration* first = nullptr;
  for (auto& r : registrations) {
    if (r->info.iid != iid) continue;
    if (pid && r->info.pid != pid) continue;
    if (subtype && r->info.subtype != subtype) continue;
    if (pid) return r.get();
    if (r->info.flags & 0x100) return r.get();
    if (!first) first = r.get();
  }
  return first;
}

// Objects keep a raw pointer to their Registration, so those made from this module's have to be
// closed before this call. shutdown closes all objects first for that reason.
void Kernel::Impl::drop_module_registrations(Module* m) {
  for (auto it = exports.begin(); it != exports.end();) {
    bool mine = std::find(m->exports.begin(), m->exports.end(), it->first) != m->exports.end();
    it = mine ? exports.erase(it) : std::next(it);
  }
  registrations.erase(std::remove_if(registrations.begin(), registrations.end(),
                                     [m](const std::unique_ptr<Registration>& r) { return r->module == m; }),
                      registrations.end());
  ++registrations_changed;
  drop_module_descriptors(*this, m);
  m->registrations.clear();
  m->exports.clear();
}

// ============================================================== objects
rc_t Kernel::Impl::create_child(KObject* parent, hOBJ* out, uint32_t iid, uint32_t pid, uint32_t subtype) {
  if (out) *out = nullptr;
  if (!out) return vx::RC_BAD_ARGUMENT;
  // A closing parent takes no new children; otherwise a hook could keep adding some and the walk
  // in close_object would not end.
  if (parent->closing) return vx::RC_NOT_READY;
  Registration* reg = pick(iid, pid, subtype);
  if (!reg) return vx::RC_HELPER_FAILED;
  // Handle and per-object data share one zeroed block, the data right behind the handle, so a
  // plug-in's fields start as zero and one free releases both.
  size_t total = sizeof(vx::Object) + reg->info.data_size;
  char* block = static_cast<char*>(std::calloc(1, total));
  if (!block) return vx::RC_NO_MEMORY;
  auto* o = new KObject;
  o->handle = reinterpret_cast<vx::Object*>(block);
  o->reg = reg;
  o->parent = parent;
  o->kernel = this;
  vx::Object* h = o->handle;
  h->methods = reg->methods.data();
  h->svc = &g_services;
  h->data = block + sizeof(vx::Object);
  // A class-based plug-in builds its object in the per-object data; the
  // handle words stay as set here.
  if (reg->hooks.construct) reg->hooks.construct(block, 1);
  // Entered before the init hook runs, so that the hook can already use its handle for kernel
  // calls such as allocating memory or creating children.
  register_handle(o);
  parent->children.push_back(o);
  ++object_count;
  if (reg->hooks.init) {
    rc_t r = reg->hooks.init(h);
    if (vx::failed(r)) {
      o->close_hook_done = true;  // a failed InitHook gets no CloseHook; FreeHook still releases
      close_object(o);
      return r;
    }
  }
  *out = h;
  return vx::RC_OK;
}

// May be called again: once completed, the finish hook is not run a second time. After a failure
// the object stays open and uncompleted, and closing it is left to the caller, as in
// Kernel::create.
rc_t Kernel::Impl::complete(KObject* o) {
  if (o->is_root) return vx::RC_OK;
  if (o->completed) return vx::RC_OK;
  if (o->closing) return vx::RC_NOT_READY;
  rc_t r = vx::RC_OK;
  if (o->reg->hooks.finish_init) r = o->reg->hooks.finish_init(o->handle);
  if (vx::succeeded(r)) o->completed = true;
  return r;
}

// Each CloseHook runs before those of the object's children, and each object is freed after its
// children. For A with children B and then C the order is: close A, close C, free C, close B, free
// B, free A.
rc_t Kernel::Impl::close_object(KObject* o) {
  if (o->is_root || o->closing) return vx::RC_OK;
  ++close_depth;
  // Walk without recursion: an object is finished once its CloseHook ran and
  // it has no child left.
  std::vector<KObject*> stack{o};
  // Set before any hook runs, so a hook that closes the same object again gets RC_OK and nothing
  // happens twice.
  o->closing = true;
  while (!stack.empty()) {
    KObject* top = stack.back();
    if (!top->close_hook_done) {
      top->close_hook_done = true;
      if (top->reg->hooks.close) top->reg->hooks.close(top->handle);
    }
    KObject* next = nullptr;
    // Searched afresh on each pass, newest child first, because the hooks run in between may have
    // closed or added children.
    for (auto it = top->children.rbegin(); it != top->children.rend(); ++it) {
      if (!(*it)->closing) {
        next = *it;
        break;
      }
    }
    if (next) {
      next->closing = true;
      stack.push_back(next);
      continue;
    }
    // Children still being closed by an outer frame lose their parent link.
    for (KObject* c : top->children) c->parent = nullptr;
    top->children.clear();
    // Taken off the stack first, since finalize deletes the object.
    stack.pop_back();
    finalize(top);
  }
  // Hooks may call close_object themselves; only the outermost call gives the memory back.
  if (--close_depth == 0) drain_quarantine();
  return vx::RC_OK;
}

// The hooks come first because they may still use the object's blocks, which are freed after them.
// Calling `construct` with 0 undoes the call with 1 in create_child.
void Kernel::Impl::finalize(KObject* o) {
  if (o->reg->hooks.free) o->reg->hooks.free(o->handle);
  if (o->reg->hooks.construct) o->reg->hooks.construct(o->handle, 0);
  drop_subscriptions_of(o);
  for (void* b : o->blocks) {
    block_owner.erase(b);
    std::free(b);
  }
  o->blocks.clear();
  // Null when an outer close has already cut the link; that parent may be gone by now.
  if (o->parent) {
    auto& sib = o->parent->children;
    sib.erase(std::remove(sib.begin(), sib.end(), o), sib.end());
  }
  unregister_handle(o);
  --object_count;
  // The memory stays reserved until the outermost close returns, so a handle
  // closed during a cascade cannot be taken by a new object meanwhile.
  quarantine.push_back(reinterpret_cast<char*>(o->handle));
  delete o;
}

void Kernel::Impl::drain_quarantine() {
  for (char* p : quarantine) std::free(p);
  quarantine.clear();
}

// ================================================================ memory
rc_t Kernel::Impl::alloc(KObject* o, void** out, uint32_t size) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  *out = nullptr;
  // A request for 0 bytes still gets a block of its own, so null stays reserved for failure.
  void* p = std::malloc(size ? size : 1);
  if (!p) return vx::RC_NO_MEMORY;
  // Recorded twice: by object, so finalize can free what the plug-in left, and by address, so
  // free_block finds the owner from the pointer alone. The two must change together.
  o->blocks.insert(p);
  block_owner[p] = o;
  *out = p;
  return vx::RC_OK;
}

// A block stays with the object that first allocated it, whichever object asks here; `o` becomes
// the owner only when `old` is null and a new block is made.
rc_t Kernel::Impl::realloc_block(KObject* o, void** out, void* old, uint32_t size) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  if (!old) return alloc(o, out, size);
  auto it = block_owner.find(old);
  if (it == block_owner.end()) return vx::RC_BAD_ARGUMENT;
  KObject* owner = it->second;
  void* p = std::realloc(old, size ? size : 1);
  if (!p) return vx::RC_NO_MEMORY;  // the old block stays valid
  if (p != old) {
    owner->blocks.erase(old);
    block_owner.erase(it);
    owner->blocks.insert(p);
    block_owner[p] = owner;
  }
  *out = p;
  return vx::RC_OK;
}

// An address not in the index, such as a block already freed, is refused and does not reach
// std::free.
rc_t Kernel::Impl::free_block(void* p) {
  if (!p) return vx::RC_OK;
  auto it = block_owner.find(p);
  if (it == block_owner.end()) return vx::RC_BAD_ARGUMENT;
  it->second->blocks.erase(p);
  block_owner.erase(it);
  std::free(p);
  return vx::RC_OK;
}

// ============================================================== messages
rc_t Kernel::Impl::send_message(KObject* o, uint32_t cls, uint32_t id, hOBJ ctx, void* data, uint32_t* size) {
  // A handler may send messages of its own; the limit stops two handlers that keep sending to each
  // other before the stack runs out.
  if (send_depth >= kMaxSendDepth) return vx::RC_FAILURE;
  // Starts at the sender and climbs to the root. At each level the subscriptions are tried in the
  // order they were added, and the first that fits gives the final answer, even if it is a
  // failure.
  for (KObject* x = o; x; x = x->parent) {
    for (size_t i = 0; i < subscriptions.size(); ++i) {
      // This reference points into the vector, which the handler may change, so `s` must not be
      // read once the handler has been called.
      const Subscription& s = subscriptions[i];
      if (s.watched != x) continue;
      if (s.msg_class && s.msg_class != cls) continue;
      if (s.subscriber && (s.subscriber->closing || !s.subscriber->reg->hooks.message)) continue;
      ++send_depth;
      rc_t r;
      if (s.subscriber) {
        r = s.subscriber->reg->hooks.message(s.subscriber->handle, cls, id, ctx, o->handle, x->handle, data, size);
      } else {
        Kernel::MessageFn fn = s.host_fn;  // the subscription may go away meanwhile
        r = fn(o->handle, cls, id, ctx, data, size);
      }
      --send_depth;
      return r;
    }
  }
  return default_message_answer(cls, id);
}

int Kernel::Impl::add_subscription(Subscription s) {
  s.id = next_subscription++;
  subscriptions.push_back(std::move(s));
  return subscriptions.back().id;
}

// Both ends are raw pointers, so a subscription has to go when either the subscriber or the
// watched object does.
void Kernel::Impl::drop_subscriptions_of(KObject* o) {
  subscriptions.erase(std::remove_if(subscriptions.begin(), subscriptions.end(),
                                     [o](const Subscription& s) { return s.subscriber == o || s.watched == o; }),
                      subscriptions.end());
}

void Kernel::Impl::emit_trace(uint32_t level, const std::string& text) {
  if (trace_sink) trace_sink(level, text);
  if (trace_proc) trace_proc(text.c_str());
}

// ================================================================ Kernel
Kernel::Kernel() : impl_(std::make_unique<Impl>(this)) {
  // VX_TRACE is the highest level printed to stderr, in decimal; a text that is no number counts
  // as 0.
  if (const char* lvl = std::getenv("VX_TRACE")) {
    uint32_t max_level = static_cast<uint32_t>(std::strtoul(lvl, nullptr, 10));
    impl_->trace_sink = [max_level](uint32_t level, const std::string& text) {
      if (level <= max_level) std::fprintf(stderr, "[%u] %s\n", level, text.c_str());
    };
  }
}

// Runs while `impl_` still exists, because hooks and module entry functions call back into it.
Kernel::~Kernel() { shutdown(); }

hOBJ Kernel::root() { return impl_->root.handle; }

// Read when a module is opened, so it has no effect on modules loaded before.
void Kernel::keep_modules_mapped(bool keep) { impl_->keep_modules_mapped = keep; }

namespace {
// Why `path` is no plug-in to open: "" for a regular file (followed through
// links), else the cause.  dlopen reads what it is given: a FIFO would wait
// for a writer for ever, a device could be anything.
std::string not_a_module(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return std::string();
}
}  // namespace

ModuleReport Kernel::load_module(const std::string& path) {
  auto m = std::make_unique<Module>();
  m->path = path;
  m->report.file = path;
  // Tells a caller that the entry function was not reached or did not write a result.
  m->report.result = RESULT_UNTOUCHED;
  if (std::string why = not_a_module(path); !why.empty()) {
    m->report.error = std::move(why);
    return m->report;
  }
  // RTLD_NOW makes a missing symbol fail here instead of at some later call, and RTLD_LOCAL keeps
  // one module's symbols from serving another. With RTLD_NODELETE the code stays mapped after
  // dlclose.
  m->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (impl_->keep_modules_mapped ? RTLD_NODELETE : 0));
  if (!m->dl) {
    const char* e = dlerror();
    m->report.error = e ? e : "dlopen failed";
    return m->report;
  }
  void* sym = dlsym(m->dl, "DllMain");
  if (!sym) {
    m->report.error = "no DllMain";
    dlclose(m->dl);
    return m->report;
  }
  m->entry = reinterpret_cast<int32_t (*)(hOBJ, uint32_t, int32_t*)>(sym);
  m->report.loaded = true;
  // Set just for the entry call: what is registered during it is noted as this module's, which is
  // what allows it to be withdrawn again.
  impl_->loading = m.get();
  int32_t result = RESULT_UNTOUCHED;
  m->report.entry_return = m->entry(root(), 100, &result);
  impl_->loading = nullptr;
  m->report.result = result;
  // The report goes to the caller: the module keeps no use for it.
  ModuleReport report = std::move(m->report);
  // A return of 0 means the module declined. Its registrations go before dlclose, as they point at
  // functions inside it, and it is called once more with 101, as on shutdown.
  if (report.entry_return == 0) {
    impl_->drop_module_registrations(m.get());
    int32_t r2 = 0;
    m->entry(root(), 101, &r2);
    dlclose(m->dl);
    return report;
  }
  impl_->modules.push_back(std::move(m));
  return report;
}

// A directory that cannot be opened gives an empty list.
std::vector<ModuleReport> Kernel::load_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".vxm") == 0) names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no fixed order. Sorting makes the load order repeatable, and with it the choice
  // in `pick`, which can depend on who registered first.
  std::sort(names.begin(), names.end());
  std::vector<ModuleReport> out;
  for (auto& n : names) {
    const std::string path = dir + "/" + n;
    // What is no regular file (a FIFO, a directory, a link to nothing) is
    // no plug-in: it is left out as though it were not there, with a
    // warning.
    if (std::string why = not_a_module(path); !why.empty()) {
      impl_->emit_trace(vx::TRACE_WARNING, "kernel: " + path + " is not loaded: " + why);
      continue;
    }
    // A file that is no plug-in (no shared object, no DllMain) or whose
    // DllMain fails is left out too: its report says why, and so does the
    // same warning for the tools that do not print the reports.
    out.push_back(load_module(path));
    const ModuleReport& r = out.back();
    if (!r.ok())
      impl_->emit_trace(vx::TRACE_WARNING,
                        "kernel: " + path + " is not loaded: " + (r.loaded ? "its DllMain failed" : r.error));
  }
  return out;
}

// The order is the point here: objects go first, newest child of the root first, while their hooks
// are still mapped; then the modules, in the reverse of their load order.
void Kernel::shutdown() {
  if (!impl_) return;
  Impl& k = *impl_;
  release_records(k);  // their fields still have the heap they came from
  while (!k.root.children.empty()) k.close_object(k.root.children.back());
  // The root does not pass through finalize, so the blocks allocated on it are released here.
  for (void* b : k.root.blocks) {
    k.block_owner.erase(b);
    std::free(b);
  }
  k.root.blocks.clear();
  k.subscriptions.clear();
  for (auto it = k.modules.rbegin(); it != k.modules.rend(); ++it) {
    Module& m = **it;
    int32_t r = 0;
    // Called while the module's registrations and the root handle are still there, so it can clean
    // up through them.
    m.entry(root(), 101, &r);
    k.drop_module_registrations(&m);
    dlclose(m.dl);
  }
  k.modules.clear();
  k.drain_quarantine();
}

// A null parent means the root. With `ready` false the object is left uncompleted, so that the
// caller can set properties first, as open_file does; with `ready` true a failed completion closes
// it again.
rc_t Kernel::create(hOBJ parent, hOBJ* out, uint32_t iid, uint32_t pid, bool ready) {
  KObject* p = parent ? resolve(parent) : &impl_->root;
  if (!p || p->kernel != impl_.get()) return vx::RC_BAD_ARGUMENT;
  rc_t r = impl_->create_child(p, out, iid, pid, 0);
  if (vx::failed(r) || !ready) return r;
  KObject* o = resolve(*out);
  rc_t c = impl_->complete(o);
  if (vx::failed(c)) {
    impl_->close_object(o);
    *out = nullptr;
    return c;
  }
  return r;
}

rc_t Kernel::close(hOBJ obj) {
  KObject* o = resolve(obj);
  if (!o || o->kernel != impl_.get() || o->is_root) return vx::RC_BAD_ARGUMENT;
  return impl_->close_object(o);
}

// The name and the modes are set before completion, so that the finish hook finds them. The first
// step that fails ends the chain, and its result is returned after the object is closed. The size
// passed for the name includes the closing zero.
rc_t Kernel::open_file(hOBJ parent, const std::string& path, uint32_t access, uint32_t open_mode, hOBJ* out) {
  rc_t r = create(parent, out, vx::IID_IO, vx::PID_NATIVE_FILES, false);
  if (vx::failed(r)) return r;
  r = vx::SetStringProperty(*out, nullptr, vx::PROP_FULL_NAME, path.c_str(), static_cast<uint32_t>(path.size() + 1),
                            vx::CP_SYSTEM);
  if (vx::succeeded(r)) r = vx::SetDwordProperty(*out, vx::PROP_ACCESS_MODE, access);
  if (vx::succeeded(r)) r = vx::SetDwordProperty(*out, vx::PROP_OPEN_MODE, open_mode);
  if (vx::succeeded(r)) r = vx::CompleteChild(*out);
  if (vx::failed(r)) {
    close(*out);
    *out = nullptr;
  }
  return r;
}

// Without a watched object the root is taken, which gets the messages from below that no nearer
// subscription answered. A msg_class of 0 takes every class. Returns 0 when the handle is unknown
// or `fn` is empty.
int Kernel::subscribe(hOBJ watched, uint32_t msg_class, MessageFn fn) {
  KObject* w = watched ? resolve(watched) : &impl_->root;
  if (!w || !fn) return 0;
  Subscription s;
  s.watched = w;
  s.msg_class = msg_class;
  s.host_fn = std::move(fn);
  return impl_->add_subscription(std::move(s));
}

void Kernel::unsubscribe(int id) {
  auto& subs = impl_->subscriptions;
  subs.erase(std::remove_if(subs.begin(), subs.end(), [id](const Subscription& s) { return s.id == id; }), subs.end());
}

// Also replaces the sink set up from VX_TRACE; an empty one turns the output off.
void Kernel::set_trace_sink(TraceSink sink) { impl_->trace_sink = std::move(sink); }

// The root is not counted, so the number is 0 once every created object is closed.
size_t Kernel::live_objects() const { return impl_->object_count; }
size_t Kernel::live_blocks() const { return impl_->block_owner.size(); }
// A handle still resolves while its object is being closed, hence the extra test.
bool Kernel::is_live(hOBJ obj) const {
  KObject* o = resolve(obj);
  return o && o->kernel == impl_.get() && !o->closing;
}
uint32_t Kernel::object_pid(hOBJ obj) const {
  KObject* o = resolve(obj);
  return o ? o->pid() : 0;
}
uint32_t Kernel::object_iid(hOBJ obj) const {
  KObject* o = resolve(obj);
  return o ? o->iid() : 0;
}
// Null for the root as well as for an unknown handle.
hOBJ Kernel::parent_of(hOBJ obj) const {
  KObject* o = resolve(obj);
  return o && o->parent ? o->parent->handle : nullptr;
}
// A copy of the list at this moment. The hook and method pointers in it lead into the modules and
// are of use only while those stay loaded.
std::vector<RegistrationInfo> Kernel::registrations() const {
  std::vector<RegistrationInfo> out;
  for (auto& r : impl_->registrations) out.push_back(r->info);
  return out;
}

}  // namespace vxk
