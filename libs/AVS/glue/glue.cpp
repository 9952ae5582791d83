/*
 * Gives a plug-in module its link to the kernel: the load entry keeps the root handle, then runs
 * the module's registration, which can trace through that root. The root and the cached trace
 * function are state shared by the whole module. The remaining helpers build on the kernel's calls
 * to answer property requests, tag and free memory blocks, and open temporary streams.
 */
#include "vxm/glue.h"
#include "vxm/describe.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace vxm {

namespace {
hOBJ g_module_root = nullptr;
vx::KernelTraceFn g_trace = nullptr;
}  // namespace

hOBJ module_root() { return g_module_root; }
void set_module_root(hOBJ root) { g_module_root = root; }

// Resolves the trace function on first use. If that fails, g_trace stays null and the next call
// tries again; RC_FAILURE is the answer without a root or function.
rc_t PluginTrace(const void* object, uint32_t level, const char* format, ...) {
  rc_t result = vx::RC_FAILURE;
  hOBJ root = g_module_root;
  if (!root) return result;
  if (!g_trace) {
    void* fn = nullptr;
    vx::ResolveImport(root, &fn, vx::PID_KERNEL, vx::FID_KERNEL_TRACE, vx::PID_GENERIC);
    g_trace = reinterpret_cast<vx::KernelTraceFn>(fn);
  }
  if (g_trace) {
    va_list ap;
    va_start(ap, format);
    result = g_trace(const_cast<void*>(object), level, format, ap);
    va_end(ap);
  }
  return result;
}

int32_t entry_common(hOBJ root, uint32_t reason, int32_t* result, rc_t (*register_fn)(hOBJ root),
                     const EntryForm& form) {
  if (reason == REASON_LOAD) {
    // A module that stayed mapped after an earlier kernel let it go resolves
    // the trace function of the kernel that loads it now.
    g_trace = nullptr;
    // Must precede register_fn, because a refused registration is traced through this root.
    g_module_root = root;
    if (result) *result = 0;
    rc_t r = register_fn(root);
    if (result) *result = r;
    if (vx::failed(r)) {
      if (form.iface_name) PluginTrace(root, vx::TRACE_ERROR, "cannot register \"%s\" interface", form.iface_name);
      return 0;
    }
  } else if (reason == REASON_UNLOAD) {
    if (!form.keep_root_on_unload) g_module_root = nullptr;
  }
  return 1;
}

void* block_init(void* raw) {
  if (!raw) return nullptr;
  uint32_t tag = BLOCK_TAG;
  std::memcpy(raw, &tag, sizeof tag);
  // The tag takes the first 4 of 8 reserved bytes, so raw needs 8 bytes more than the caller uses.
  // block_free steps back by the same 8.
  return static_cast<char*>(raw) + 8;
}

void block_free(void* block) {
  if (!block) return;
  char* raw = static_cast<char*>(block) - 8;
  uint32_t tag = 0;
  std::memcpy(&tag, raw, sizeof tag);
  if (tag == BLOCK_TAG) std::free(raw);
}

rc_t prop_get_value(uint32_t* out_size, void* buffer, uint32_t size, const void* value, uint32_t value_size) {
  return vx::answer_prop_value(out_size, buffer, size, value, value_size);
}

// An empty optional means that the request carries data and the caller must still do the transfer;
// otherwise the size word and the answer are settled.
std::optional<rc_t> answer_without_value(uint32_t* out_size, const void* buffer, uint32_t size, uint32_t query_size) {
  switch (vx::classify_prop_request(buffer, size)) {
    case vx::PropRequest::SizeQuery:
      vx::put_size(out_size, query_size);
      return vx::RC_OK;
    case vx::PropRequest::Bad:
      vx::put_size(out_size, 0);
      return vx::RC_BAD_ARGUMENT;
    case vx::PropRequest::Transfer:
      break;
  }
  return std::nullopt;
}

rc_t prop_set_value(uint32_t* out_size, const void* buffer, uint32_t size, void* value, uint32_t value_size) {
  if (auto r = answer_without_value(out_size, buffer, size, value_size)) return *r;
  // For a 4-byte value, a 2-byte buffer leaves the value untouched and reports 4; an 8-byte buffer
  // has its first 4 bytes copied.
  if (size < value_size) {
    vx::put_size(out_size, value_size);
    return vx::RC_SMALL_BUFFER;
  }
  std::memcpy(value, buffer, value_size);
  vx::put_size(out_size, value_size);
  return vx::RC_OK;
}

rc_t open_temp_io(hOBJ parent, hOBJ* out) {
  *out = nullptr;
  rc_t r = vx::CreateChild(parent, out, vx::IID_IO, vx::PID_TEMPFILE);
  if (vx::failed(r)) return r;
  vx::SetDwordProperty(*out, vx::PROP_ACCESS_MODE, 3);
  vx::SetDwordProperty(*out, vx::PROP_OPEN_MODE, vx::io::OPEN_TEMP);
  r = vx::CompleteChild(*out);
  if (vx::failed(r)) {
    vx::CloseObject(*out);
    *out = nullptr;
  }
  return r;
}

rc_t register_interface(hOBJ root, const Description& d) {
  rc_t r = vx::RegisterInterface(root, d.iid, d.pid, d.subtype, d.version, d.vid, d.hooks, d.methods.entries,
                                 d.methods.count, d.props.entries, d.props.count, d.data_size, d.flags);
  // The refused text serves as the format string, with r as its one argument.
  if (vx::failed(r) && d.refused) PluginTrace(root, vx::TRACE_REGISTRATION, d.refused, r);
  return r;
}

}  // namespace vxm
