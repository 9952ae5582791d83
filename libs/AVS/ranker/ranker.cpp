// ranker: the standard comparer of two unsigned 64-bit values.
#include "framework/ids.h"
#include "framework/interfaces.h"
#include "vx/compare_core.h"
#include "vxm/glue.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

rc_t Compare(hOBJ, int32_t* result, const void* a, uint32_t size_a, const void* b, uint32_t size_b) {
  return vx::compare::CompareQwords(result, a, size_a, b, size_b, false);
}

// Property 0x23001000 has no value in this comparer.
rc_t Unknown(hOBJ, uint32_t* out_size, uint32_t, const void*, uint32_t) {
  vx::put_size(out_size, 0);
  return vx::RC_PROP_UNKNOWN;
}
rc_t UnknownGet(hOBJ self, uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
  return Unknown(self, out_size, id, buf, size);
}

const char kDescription[] = "Standard Compare tQWORD";

rc_t Register(hOBJ root) {
  static const vx::AnyFn methods[vx::compare::METHOD_COUNT] = {reinterpret_cast<vx::AnyFn>(&Compare)};
  static const vx::PropEntry props[] = {
      vx::prop_const_ptr(vx::PROP_DESCRIPTION, kDescription, sizeof kDescription),
      vx::prop_const(vx::PROP_IFACE_VERSION, 1),
      vx::prop_fn(vx::PROP_HASH_1000, &UnknownGet, &Unknown),
  };
  const rc_t rc = vx::RegisterInterface(root, vx::IID_COMPARE, vx::PID_RANKER, 1, 1, 70, nullptr, methods,
                                        vx::compare::METHOD_COUNT, props, 3, 0, 0);
  if (rc < 0) vxm::PluginTrace(root, vx::TRACE_REGISTRATION, "Compare(IID_COMPARE) registered [error=0x%08x]", rc);
  return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(vx::hOBJ root, uint32_t reason, int32_t* result) {
  vxm::EntryForm form;
  form.iface_name = "Compare";
  return vxm::entry_common(root, reason, result, &Register, form);
}
