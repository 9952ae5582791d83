// ranker: the standard comparer of two unsigned 64-bit values.
#include "framework/ids.h"
#include "framework/interfaces.h"
#include "vx/compare_core.h"
#include "vxm/describe.h"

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

const char kRefused[] = "Compare(IID_COMPARE) registered [error=0x%08x]";
constexpr vxm::Registration kRegistration{
    .iid = vx::IID_COMPARE, .pid = vx::PID_RANKER, .subtype = 1, .version = 1, .vid = 70, .refused = kRefused};

rc_t Register(hOBJ root) {
  using Methods = vxm::methods_for<vxm::compare_slots, &Compare>;
  static const vx::PropEntry props[] = {
      vxm::description_row(kDescription),
      vxm::version_row(1),
      vx::prop_fn(vx::PROP_HASH_1000, &UnknownGet, &Unknown),
  };
  // ranker is the one registration with subtype 1; no hooks, no data.
  return vxm::register_interface(root, kRegistration, nullptr, Methods::table(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(Register, "Compare")
