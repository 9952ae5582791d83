// Inner structures of the kernel, shared by its source files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vxkernel/kernel.h"

namespace vxk {

struct Module;
struct KObject;

struct Registration {
  RegistrationInfo info;
  vx::HookTable hooks{};
  std::vector<vx::AnyFn> methods;  // padded with the no-method answer
  std::vector<vx::PropEntry> props;
  uint32_t compat_iid = 0;
  Module* module = nullptr;
  bool builtin = false;
};

struct Module {
  std::string path;
  void* dl = nullptr;
  int32_t (*entry)(hOBJ, uint32_t, int32_t*) = nullptr;
  std::vector<Registration*> registrations;
  std::vector<std::pair<uint32_t, uint32_t>> exports;  // (pid, function id)
  ModuleReport report;
};

struct Subscription {
  int id = 0;
  KObject* subscriber = nullptr;  // plug-in object with a MessageHook, or null for a host function
  KObject* watched = nullptr;
  uint32_t msg_class = 0;  // 0 = every class
  Kernel::MessageFn host_fn;
};

struct KObject {
  vx::Object* handle = nullptr;  // start of the object memory: handle words, then the data
  Registration* reg = nullptr;   // null for the root
  KObject* parent = nullptr;
  std::vector<KObject*> children;
  std::unordered_set<void*> blocks;  // AllocMemory blocks tied to this object
  Kernel::Impl* kernel = nullptr;
  bool is_root = false;
  bool completed = false;
  bool closing = false;
  bool close_hook_done = false;
  // While the kernel's detection offers this stream to the DetectHooks (and
  // creates the reader that took it): the round, answered as
  // PROP_DETECT_ROUND.
  bool offered = false;
  vx::DetectRound detect_round = vx::DETECT_AT_START;
  // How often PROP_DETECT_ROUND was answered: a hook that did not ask
  // answers every round as it answered the first.
  uint64_t rounds_told = 0;
  // A reader that the kernel's detection made in its first round: another
  // archive may lie behind the one it reads (detect_behind).
  bool detected_at_start = false;
  uint32_t iid() const;
  uint32_t pid() const;
};

// Process-wide handle directory: both handle forms resolve to their object.
KObject* resolve(const void* self);
void register_handle(KObject* o);
void unregister_handle(KObject* o);

extern vx::ServiceTable g_services;

// Serializable record descriptors and the records made from them
// (records.cpp).
struct RecordRegistry {
  struct Entry {
    const vx::SerDescriptor* descriptor = nullptr;
    Module* module = nullptr;  // registered while this module was loading, else null
  };
  std::unordered_map<uint32_t, Entry> descriptors;
  std::unordered_map<void*, const vx::SerDescriptor*> records;  // made by the kernel, alive
};

struct Kernel::Impl {
  Kernel* owner = nullptr;
  vx::Object root_words{};
  KObject root;
  std::vector<std::unique_ptr<Registration>> registrations;
  uint64_t registrations_changed = 0;  // counts every registration made or dropped
  std::vector<std::unique_ptr<Module>> modules;
  Module* loading = nullptr;
  bool keep_modules_mapped = false;  // see Kernel::keep_modules_mapped
  std::map<std::pair<uint32_t, uint32_t>, vx::AnyFn> exports;  // (exporter, function id)
  std::vector<Subscription> subscriptions;
  int next_subscription = 1;
  std::unordered_map<void*, KObject*> block_owner;
  size_t object_count = 0;
  int send_depth = 0;
  int close_depth = 0;
  std::vector<char*> quarantine;  // object memory freed once the outermost close returns
  TraceSink trace_sink;
  void (*trace_proc)(const char*) = nullptr;
  std::shared_ptr<RecordRegistry> record_registry;  // made on first use

  explicit Impl(Kernel* k);
  ~Impl();

  // Registrations.
  rc_t register_interface(uint32_t iid, uint32_t pid, uint32_t subtype, uint32_t version, uint32_t vid,
                          const vx::HookTable* hooks, uint32_t hook_words, const void* methods, uint32_t method_count,
                          const vx::PropEntry* props, uint32_t prop_count, uint32_t data_size, uint32_t flags,
                          bool builtin);
  Registration* pick(uint32_t iid, uint32_t pid, uint32_t subtype);
  void drop_module_registrations(Module* m);
  void register_builtins();

  // Objects.
  rc_t create_child(KObject* parent, hOBJ* out, uint32_t iid, uint32_t pid, uint32_t subtype);
  rc_t complete(KObject* o);
  rc_t close_object(KObject* o);
  // The first registration of iid whose DetectHook accepts the stream,
  // created as a ready child of it: every hook in registration order at the
  // stream's start, then, when none took it, every hook again with the
  // round DETECT_ELSEWHERE.
  // Where every reader that took the start failed on damaged bytes, the
  // second round runs too, and what it makes is answered
  // RC_ARCHIVE_DAMAGED.
  rc_t detect(KObject* stream, uint32_t iid, std::span<const vx::DetectPreset> presets, hOBJ* out);
  // Of a reader made in the first round: the reader of another archive of
  // its stream, offered to the other registrations in the second round,
  // whose entries' packed bytes lie apart from the reader's.
  rc_t detect_behind(KObject* reader, std::span<const vx::DetectPreset> presets, hOBJ* out);
  void finalize(KObject* o);
  void drain_quarantine();

  // Properties.
  rc_t get_property(KObject* o, uint32_t* out_size, uint32_t id, void* buf, uint32_t size);
  rc_t set_property(KObject* o, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size);
  const vx::PropEntry* find_prop(KObject* o, uint32_t id);
  rc_t get_string(KObject* o, uint32_t* out_size, uint32_t id, void* buf, uint32_t size, int32_t cp);
  rc_t set_string(KObject* o, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size, int32_t cp);
  int32_t string_codepage(KObject* o, uint32_t id);

  // Messages.
  rc_t send_message(KObject* o, uint32_t cls, uint32_t id, hOBJ ctx, void* data, uint32_t* size);
  int add_subscription(Subscription s);
  void drop_subscriptions_of(KObject* o);

  // Memory.
  rc_t alloc(KObject* o, void** out, uint32_t size);
  rc_t realloc_block(KObject* o, void** out, void* old, uint32_t size);
  rc_t free_block(void* p);

  // Trace.
  void emit_trace(uint32_t level, const std::string& text);
};

// Kernel functions exported to plug-ins by (exporter, function id).
void register_kernel_functions(Kernel::Impl& k);

// Root slots 28 to 32 (records.cpp).
rc_t root_register_serializable_descriptor(hOBJ root, const vx::SerDescriptor* descriptor);
rc_t root_find_serializable_descriptor(hOBJ root, const vx::SerDescriptor** out, uint32_t id);
rc_t root_create_serializable(hOBJ root, uint32_t id, void** out);
rc_t root_destroy_serializable(hOBJ root, void* record);
rc_t root_copy_serializable(hOBJ root, void** dst, const void* src);
// The named-stream enumerator and its streams (streams.cpp).
void register_stream_objects(Kernel::Impl& k);
// The produced stream and the consumed writer (produced.cpp).
void register_produced_streams(Kernel::Impl& k);
// Destroys every record the kernel made and still holds.
void release_records(Kernel::Impl& k);
// Forgets the descriptors a module registered, after destroying the records
// made from them.
void drop_module_descriptors(Kernel::Impl& k, Module* m);

// Text helpers shared by the kernel objects.
std::u32string decode_text(const void* buf, uint32_t size, int32_t cp);
// Encodes with a terminator; returns the byte size.
std::vector<uint8_t> encode_text(const std::u32string& s, int32_t cp);
bool codepage_known(int32_t cp);

// The shared getter rules over a plain value.
rc_t vxk_answer_value(uint32_t* out_size, void* buffer, uint32_t size, const void* value, uint32_t value_size);

// The string object's text, for %tstr (null when obj is no string object).
const std::u32string* string_object_text(hOBJ obj);

// A function of any type as an entry of a method, service or export table.
template <class F>
vx::AnyFn fn(F f) {
  return reinterpret_cast<vx::AnyFn>(f);
}

// An object of the kernel's own classes keeps a pointer to its C++
// implementation in the first word of its data: init_impl<T>, its init
// hook, makes it (an implementation with a `handle` member learns
// its object's handle), free_impl<T>, its free hook, destroys it.
template <class T>
T* impl_of(hOBJ h) {
  return *static_cast<T**>(h->data);
}
template <class T>
rc_t init_impl(hOBJ h) {
  T* p = new (std::nothrow) T();
  if (!p) return vx::RC_NO_MEMORY;
  if constexpr (requires { p->handle; }) p->handle = h;
  *static_cast<T**>(h->data) = p;
  return vx::RC_OK;
}
template <class T>
rc_t free_impl(hOBJ h) {
  delete impl_of<T>(h);
  *static_cast<T**>(h->data) = nullptr;
  return vx::RC_OK;
}

}  // namespace vxk
