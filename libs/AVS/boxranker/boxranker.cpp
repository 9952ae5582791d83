// boxranker: the comparer that the hash container hands to its tree: the
// first 8 bytes of each record as an unsigned 64-bit key.
#include "framework/ids.h"
#include "framework/interfaces.h"
#include "vx/compare_core.h"
#include "vxm/describe.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

rc_t Compare(hOBJ, int32_t* result, const void* a, uint32_t size_a, const void* b, uint32_t size_b) {
  return vx::compare::CompareQwords(result, a, size_a, b, size_b, true);
}

const char kDescription[] = "Hash Container Compare Plugin";

const char kRefused[] = "Compare(IID_COMPARE) registered [error=0x%08x]";
constexpr vxm::Registration kRegistration{
    .iid = vx::IID_COMPARE, .pid = vx::PID_BOXRANKER, .version = 1, .vid = 65, .refused = kRefused};

rc_t Register(hOBJ root) {
  using Methods = vxm::methods_for<vxm::compare_slots, &Compare>;
  static const vx::PropEntry props[] = {
      vxm::version_row(1),
      vxm::description_row(kDescription),
      vx::prop_const(vx::PROP_HASH_1000, 0, 1),
  };
  // No hooks, no data.
  return vxm::register_interface(root, kRegistration, nullptr, Methods::table(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(Register, "Compare")
