// regrow: the Transformer plug-in for ZIP method 1 (shrinking).
#include <cstddef>
#include <cstring>

#include "vx/regrow_core.h"
#include "vx/seqio_codec.h"
#include "vxm/glue.h"

namespace {

using namespace vx;

struct Data {
  uint32_t corrupt;  // set by a run that found corrupt data, for the life of the object
  hOBJ source;
  hOBJ destination;
  uint64_t amount;   // PROP_AMOUNT: the entry's uncompressed size
  hOBJ self;
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// Decodes the entry; the bytes written, and the run's outcome in *rc.
uint64_t decode(hOBJ h, rc_t* rc) {
  Data* d = data_of(h);
  *rc = RC_UNSUPPORTED;
  if (d->corrupt || !d->source || !d->destination) return 0;
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  hOBJ dest = d->destination;
  auto r = regrow::decode(src, dst, d->amount, [&]() -> int32_t {
    return SendMessage(dest, MSG_CLASS_PROGRESS, MSG_PROGRESS_TICK, h, nullptr, nullptr);
  });
  if (r.corrupt) d->corrupt = 1;
  *rc = r.rc;
  // A failed run reports no bytes, whatever it wrote before it gave up.
  return r.rc < 0 ? 0 : r.produced;
}

rc_t finish(rc_t rc, uint64_t p, rc_t success) {
  if (rc == codec::kStop) return RC_STOP;
  if (p && rc >= 0) return success;
  if (rc == codec::kUnsupported) return RC_UNSUPPORTED;
  return rc < 0 || rc == RC_END_OF_DATA ? rc : RC_UNSUPPORTED;
}

rc_t m_process_chunk(hOBJ h, uint32_t* produced, uint32_t) {
  rc_t rc;
  uint64_t p = decode(h, &rc);
  if (produced) *produced = static_cast<uint32_t>(p);
  return finish(rc, p, RC_END_OF_DATA);
}
rc_t m_process(hOBJ h, uint64_t* produced) {
  rc_t rc;
  uint64_t p = decode(h, &rc);
  if (produced) *produced = p;
  return finish(rc, p, RC_OK);
}

rc_t init_hook(hOBJ h) {
  std::memset(data_of(h), 0, sizeof(Data));
  data_of(h)->self = h;
  return RC_OK;
}
rc_t finish_init_hook(hOBJ h) {
  Data* d = data_of(h);
  return d->source && d->destination ? RC_OK : RC_NOT_READY;
}

const char kDescription[] = "Regrow extractor";

rc_t register_regrow(hOBJ root) {
  static const HookTable hooks = [] {
    HookTable t{};
    t.init = &init_hook;
    t.finish_init = &finish_init_hook;
    return t;
  }();
  static const AnyFn methods[] = {reinterpret_cast<AnyFn>(&m_process_chunk), reinterpret_cast<AnyFn>(&m_process)};
  constexpr uint32_t P = sizeof(void*);
  static const PropEntry props[] = {
      prop_const(PROP_IFACE_VERSION, 1),
      prop_const(PROP_IFACE_VERSION, 1),
      prop_const_ptr(PROP_DESCRIPTION, kDescription, sizeof kDescription),
      // Readable too: the codec-backed stream answers a size query with it.
      prop_field(PROP_AMOUNT, offsetof(Data, amount), 8, PM_RW),
      prop_field(PROP_SOURCE, offsetof(Data, source), P),
      prop_field(PROP_DESTINATION, offsetof(Data, destination), P),
  };
  rc_t r = RegisterInterface(root, IID_TRANSFORMER, PID_REGROW, 0, 1, 65, &hooks, methods, 2, props, 6, 68, 0);
  if (failed(r)) vxm::PluginTrace(root, TRACE_REGISTRATION, "Transformer(IID_TRANSFORMER) registered [error=0x%08x]", r);
  return r;
}

static_assert(sizeof(Data) <= 68, "per-object data fits the registered size");

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_regrow, vxm::EntryForm{"Transformer", false});
}
