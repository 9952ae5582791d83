// Small plug-ins for the kernel's loading tests, one per DllMain variant;
// the variant is chosen by the VXM_VARIANT definition.
#include <cstddef>

#include "vxm/glue.h"
#ifdef VXM_CLASS
#include "vxm/classbind.h"
#endif

namespace {
using namespace vx;

constexpr uint32_t IID_PROBE = 0x7E57;
constexpr uint32_t PROP_PROBE = 0x30400001;

rc_t probe_get(hOBJ h, uint32_t* out) {
  if (!out) return RC_BAD_ARGUMENT;
  *out = GetDwordProperty(h, PROP_PROBE);
  return RC_OK;
}

struct Data {
  uint32_t value;
};

const char kDesc[] = "probe";

#ifndef VXM_CLASS
rc_t register_probe(hOBJ root) {
  static const AnyFn methods[] = {reinterpret_cast<AnyFn>(&probe_get)};
  // Variant 1 names a field beyond its data: the kernel refuses the registration.
  static const PropEntry props[] = {prop_const_ptr(PROP_DESCRIPTION, kDesc, sizeof kDesc),
                                    prop_field(PROP_PROBE, VXM_VARIANT == 1 ? 64 : offsetof(Data, value), 4)};
  uint32_t iid = IID_PROBE + VXM_VARIANT;
  // Variant 2 registers twice: the second registration is refused.
  rc_t r = RegisterInterface(root, iid, 0x7E57, 0, 1, 1, nullptr, methods, 1, props, 2, sizeof(Data), 0);
  if (VXM_VARIANT == 2 && succeeded(r)) {
    r = RegisterInterface(root, iid, 0x7E57, 0, 1, 1, nullptr, methods, 1, props, 2, sizeof(Data), 0);
  }
  if (failed(r)) vxm::PluginTrace(root, TRACE_REGISTRATION, "Probe registered [%terr]", r);
  return r;
}
#else
// A class-based object: method 0 reads its own property through the iObj
// view (the kernel's services reached one word into the handle), method 1
// allocates with operator new and frees again.
class iProbe {
 public:
  virtual rc_t Get(uint32_t* out) = 0;
  virtual rc_t Churn(uint32_t size) = 0;
};
class cProbe : public iProbe, public vxm::iObj {
 public:
  rc_t Get(uint32_t* out) override {
    if (!out) return RC_BAD_ARGUMENT;
    *out = GetDwordProperty(PROP_PROBE) + (vxm::layout_ok(this) ? 0 : 0x10000);
    return RC_OK;
  }
  rc_t Churn(uint32_t size) override {
    char* p = new char[size];
    if (!p) return RC_NO_MEMORY;
    p[0] = 1;
    delete[] p;
    vxm::cBuff b;
    return b.reserve(3000, true) ? RC_OK : RC_NO_MEMORY;
  }
  uint32_t value = 0;
};
rc_t register_probe(hOBJ root) {
  static const HookTable hooks = [] {
    HookTable t{};
    t.construct = &vxm::construct_hook<cProbe>;
    return t;
  }();
  static const PropEntry props[] = {
      prop_const_ptr(PROP_DESCRIPTION, kDesc, sizeof kDesc),
      prop_field(PROP_PROBE, VXM_DATA_OFFSET(cProbe, value), 4)};
  return RegisterInterface(root, IID_PROBE + 9, 0x7E57, 0, 1, 1, &hooks, vxm::class_method_table<2>(), 2, props, 2,
                           vxm::class_data_size<cProbe>(), 0);
}
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_probe, vxm::EntryForm{"Probe", false});
}
