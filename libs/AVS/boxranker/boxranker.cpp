// boxranker: the comparer that the hash container hands to its tree: the
// first 8 bytes of each record as an unsigned 64-bit key.
#include "framework/ids.h"
#include "framework/interfaces.h"
#include "vx/compare_core.h"
#include "vxm/glue.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

rc_t Compare(hOBJ, int32_t* result, const void* a, uint32_t size_a, const void* b, uint32_t size_b) {
  return vx::compare::CompareQwords(result, a, size_a, b, size_b, true);
}

const char kDescription[] = "Hash Container Compare Plugin";

rc_t Register(hOBJ root) {
  static const vx::AnyFn methods[vx::compare::METHOD_COUNT] = {reinterpret_cast<vx::AnyFn>(&Compare)};
  static const vx::PropEntry props[] = {
      vx::prop_const(vx::PROP_IFACE_VERSION, 1),
      vx::prop_const_ptr(vx::PROP_DESCRIPTION, kDescription, sizeof kDescription),
      vx::prop_const(vx::PROP_HASH_1000, 0, 1),
  };
  const rc_t rc = vx::RegisterInterface(root, vx::IID_COMPARE, vx::PID_BOXRANKER, 0, 1, 65, nullptr, methods,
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
