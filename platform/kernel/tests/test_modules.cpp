// Small plug-ins for the kernel's loading tests, one per DllMain variant;
// the variant is chosen by the VXM_VARIANT definition.
#include <cstddef>
#include <cstdlib>
#include <cstring>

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
// A class-based object: method 0 reads its own property through its iObj
// base (the kernel's services in handle word 1), method 1 allocates with
// operator new and frees again, method 2 runs the checks below.
class iProbe {
 public:
  virtual rc_t Get(uint32_t* out) = 0;
  virtual rc_t Churn(uint32_t size) = 0;
  virtual rc_t Check(uint32_t which) = 0;
};

// Checks of the binding's memory chunks, run inside the module where they
// allocate through the kernel; each answers 0 or the number of the failed
// step.
rc_t check_chunks(uint32_t which) {
  switch (which) {
    case 0: {  // cBuff keeps its inline content when growing with keep
      vxm::cBuff b;
      char* p = static_cast<char*>(b.reserve(100, false));
      if (!p || !b.is_inline()) return 1;
      for (int i = 0; i < 100; ++i) p[i] = static_cast<char>(i);
      char* q = static_cast<char*>(b.reserve(3000, true));
      if (!q || b.is_inline() || b.allocated != 3000 || b.used != 3000) return 2;
      for (int i = 0; i < 100; ++i)
        if (q[i] != static_cast<char>(i)) return 3;
      b.clean();
      if (!b.is_inline() || b.allocated != 2048 || b.used != 0) return 4;
      return 0;
    }
    case 1: {  // up to 2048 bytes never allocate
      vxm::cBuff b;
      return b.reserve(2048, true) && b.is_inline() ? 0 : 1;
    }
    case 2: {  // without keep the inline storage is left for a heap block of the new size
      vxm::cBuff b;
      char* p = static_cast<char*>(b.reserve(10, false));
      std::memset(p, 'x', 10);
      char* q = static_cast<char*>(b.reserve(5000, false));
      if (!q || b.is_inline() || b.allocated != 5000) return 1;
      return b.reserve(0xFFFFFFFFu, false) == q ? 0 : 2;
    }
    case 3: {  // exact_size(0) empties; the allocated size keeps the used length
      vxm::cMemChunk c;
      if (!c.reserve(64, false) || c.allocated != 64) return 1;
      c.reserve(10, false);
      if (c.used != 10 || c.allocated != 64) return 2;
      if (c.exact_size(64, true) == nullptr || c.used != 10) return 3;
      if (c.exact_size(0, false) != nullptr || c.data || c.used || c.allocated) return 4;
      return 0;
    }
    case 4: {  // a failed allocation leaves an empty chunk
      vxm::cMemChunk c;
      c.heap = nullptr;
      return c.reserve(100, false) == nullptr && c.used == 0 && c.allocated == 0 ? 0 : 1;
    }
    case 5: {  // serializable defaults
      vxm::cSerializable s;
      if (s.getIID() != 0xFFFFFFFFu || !s.isBasedOn(0xFFFFFFFFu) || s.isBasedOn(5)) return 1;
      if (s.assign(s, false, false) != RC_RECORD_MISMATCH || s.sizeOfStr() != 8) return 2;
      s.m_headerWord = 7;
      s.clearEx();  // no descriptor: nothing changes
      return s.m_headerWord == 7 ? 0 : 3;
    }
    case 6: {  // block routines
      void* raw = std::malloc(32);
      void* b = vxm::block_init(raw);
      if (b != static_cast<char*>(raw) + 8 || vxm::block_init(nullptr) != nullptr) return 1;
      vxm::block_free(b);  // freed through free(): ASan reports a leak otherwise
      char not_a_block[16] = {};
      vxm::block_free(not_a_block + 8);  // no tag: left alone
      vxm::block_free(nullptr);
      return 0;
    }
    case 7: {  // an iObj not bound to a handle reaches no kernel
      vxm::iObj unbound;
      void* p = &unbound;
      if (unbound.handle() != nullptr) return 1;
      if (unbound.AllocMemory(&p, 16) != RC_NOT_READY || unbound.GetDwordProperty(PROP_PROBE) != 0) return 2;
      if (unbound.FindAncestor(0) != nullptr || unbound.GetStringCodepage(PROP_PROBE) != RC_NOT_READY) return 3;
      return 0;
    }
    default:
      return RC_NO_MATCH;
  }
}
class cProbe : public iProbe, public vxm::iObj {
 public:
  rc_t Get(uint32_t* out) override {
    if (!out) return RC_BAD_ARGUMENT;
    // The object lives in its handle's per-object data and knows its handle.
    const bool bound = handle() && vxm::object_of<cProbe>(handle()) == this;
    *out = GetDwordProperty(PROP_PROBE) + (bound ? 0 : 0x10000);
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
  rc_t Check(uint32_t which) override { return check_chunks(which); }
  uint32_t value = 0;
};
rc_t register_probe(hOBJ root) {
  static const HookTable hooks = [] {
    HookTable t{};
    t.construct = &vxm::construct_hook<cProbe>;
    return t;
  }();
  static const PropEntry props[] = {prop_const_ptr(PROP_DESCRIPTION, kDesc, sizeof kDesc),
                                    prop_field(PROP_PROBE, VXM_DATA_OFFSET(cProbe, value), 4)};
  using Methods = vxm::class_methods<cProbe, &iProbe::Get, &iProbe::Churn, &iProbe::Check>;
  return RegisterInterface(root, IID_PROBE + 9, 0x7E57, 0, 1, 1, &hooks, Methods::table(), Methods::count, props, 2,
                           vxm::class_data_size<cProbe>(), 0);
}
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_probe, vxm::EntryForm{"Probe", false});
}
