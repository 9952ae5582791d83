// The kernel's registry of serializable record descriptors and the records it
// makes from them (root slots 28 to 32).
//
// The kernel knows no record type of its own: whoever defines record types
// registers a descriptor for each (id, in-memory size, construct, destroy,
// assign).  CreateSerializable allocates `size` bytes and constructs a default
// record in place; DestroySerializable destroys and frees a record that the
// kernel made, and refuses any other pointer; CopySerializable makes the
// target a copy of the source, creating the target first from the source's
// descriptor when it is null, which needs a source that the kernel made.
// Records still alive when the kernel shuts down are destroyed first, while
// the heap their fields use is still there.
#include <cstdlib>
#include <new>

#include "kernel_impl.h"

namespace vxk {

namespace {

// Largest record the kernel makes: far above every record type, and small
// enough that a hostile descriptor cannot ask for an absurd block.
constexpr uint32_t kMaxRecordSize = 1u << 20;

RecordRegistry& registry_of(Kernel::Impl& k) {
  if (!k.record_registry) k.record_registry = std::make_shared<RecordRegistry>();
  return *k.record_registry;
}

Kernel::Impl* root_impl(hOBJ root) {
  KObject* o = resolve(root);
  return o && o->is_root ? o->kernel : nullptr;
}

const vx::SerDescriptor* find(RecordRegistry& reg, uint32_t id) {
  auto it = reg.descriptors.find(id);
  return it == reg.descriptors.end() ? nullptr : it->second.descriptor;
}

rc_t make(RecordRegistry& reg, const vx::SerDescriptor* d, void** out) {
  void* p = std::calloc(1, d->size);
  if (!p) return vx::RC_NO_MEMORY;
  rc_t r = d->construct(p, 0);
  if (vx::failed(r)) {
    std::free(p);
    return r;
  }
  reg.records[p] = d;
  *out = p;
  return vx::RC_OK;
}

void unmake(RecordRegistry& reg, void* record) {
  auto it = reg.records.find(record);
  if (it == reg.records.end()) return;
  const vx::SerDescriptor* d = it->second;
  // Out of the table first: a destroy function that releases owned records
  // finds a consistent table.
  reg.records.erase(it);
  d->destroy(record);
  std::free(record);
}

}  // namespace

rc_t root_register_serializable_descriptor(hOBJ root, const vx::SerDescriptor* d) {
  Kernel::Impl* k = root_impl(root);
  if (!k || !d || !d->construct || !d->destroy || !d->assign) return vx::RC_BAD_ARGUMENT;
  if (d->size < sizeof(void*) || d->size > kMaxRecordSize) return vx::RC_BAD_ARGUMENT;
  RecordRegistry& reg = registry_of(*k);
  auto it = reg.descriptors.find(d->id);
  if (it != reg.descriptors.end()) return it->second.descriptor == d ? vx::RC_OK : vx::RC_REFUSED;
  reg.descriptors[d->id] = RecordRegistry::Entry{d, k->loading};
  return vx::RC_OK;
}

rc_t root_find_serializable_descriptor(hOBJ root, const vx::SerDescriptor** out, uint32_t id) {
  if (out) *out = nullptr;
  Kernel::Impl* k = root_impl(root);
  if (!k || !out) return vx::RC_BAD_ARGUMENT;
  const vx::SerDescriptor* d = find(registry_of(*k), id);
  if (!d) return vx::RC_NO_MATCH;
  *out = d;
  return vx::RC_OK;
}

rc_t root_create_serializable(hOBJ root, uint32_t id, void** out) {
  if (out) *out = nullptr;
  Kernel::Impl* k = root_impl(root);
  if (!k || !out) return vx::RC_BAD_ARGUMENT;
  RecordRegistry& reg = registry_of(*k);
  const vx::SerDescriptor* d = find(reg, id);
  if (!d) return vx::RC_NO_MATCH;
  return make(reg, d, out);
}

rc_t root_destroy_serializable(hOBJ root, void* record) {
  Kernel::Impl* k = root_impl(root);
  if (!k) return vx::RC_BAD_ARGUMENT;
  RecordRegistry& reg = registry_of(*k);
  if (!record || !reg.records.count(record)) return vx::RC_BAD_ARGUMENT;
  unmake(reg, record);
  return vx::RC_OK;
}

rc_t root_copy_serializable(hOBJ root, void** dst, const void* src) {
  Kernel::Impl* k = root_impl(root);
  if (!k || !dst || !src) return vx::RC_BAD_ARGUMENT;
  RecordRegistry& reg = registry_of(*k);
  if (!*dst) {
    auto it = reg.records.find(const_cast<void*>(src));
    if (it == reg.records.end()) return vx::RC_BAD_ARGUMENT;  // of unknown kind
    void* made = nullptr;
    rc_t r = make(reg, it->second, &made);
    if (vx::failed(r)) return r;
    r = it->second->assign(made, src);
    if (vx::failed(r)) {
      unmake(reg, made);
      return r;
    }
    *dst = made;
    return r;
  }
  auto it = reg.records.find(*dst);
  if (it == reg.records.end()) return vx::RC_BAD_ARGUMENT;
  return it->second->assign(*dst, src);
}

void release_records(Kernel::Impl& k) {
  if (!k.record_registry) return;
  RecordRegistry& reg = *k.record_registry;
  // A destroy function may release further records: take one at a time.
  while (!reg.records.empty()) unmake(reg, reg.records.begin()->first);
}

void drop_module_descriptors(Kernel::Impl& k, Module* m) {
  if (!k.record_registry) return;
  RecordRegistry& reg = *k.record_registry;
  for (auto it = reg.records.begin(); it != reg.records.end();) {
    auto d = reg.descriptors.find(it->second->id);
    if (d != reg.descriptors.end() && d->second.module == m) {
      void* record = it->first;
      unmake(reg, record);
      it = reg.records.begin();  // the table may have changed under the destroy function
    } else {
      ++it;
    }
  }
  for (auto it = reg.descriptors.begin(); it != reg.descriptors.end();)
    it = it->second.module == m ? reg.descriptors.erase(it) : std::next(it);
}

size_t Kernel::live_records() const { return impl_->record_registry ? impl_->record_registry->records.size() : 0; }

}  // namespace vxk
