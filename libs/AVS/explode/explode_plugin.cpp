// explode: the Transformer plug-in for ZIP method 6 (imploding).
#include <cstddef>
#include <cstring>

#include "vx/explode_core.h"
#include "vx/seqio_codec.h"
#include "vxm/glue.h"

namespace {

using namespace vx;

struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;  // PROP_AMOUNT: the entry's uncompressed size
  uint32_t flags;   // PROP_CODEC_PARAM: the entry's general-purpose flags
  uint32_t done;    // the entry was decoded: later runs produce nothing more
  hOBJ self;
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

rc_t decode(hOBJ h, uint64_t* produced) {
  Data* d = data_of(h);
  *produced = 0;
  if (!d->source || !d->destination) return RC_NOT_READY;
  // A caller that asks again after the whole entry came (the codec-backed
  // stream does when a read reaches the end) gets no bytes, not a second
  // decoding of whatever follows in the source.
  if (d->done) return RC_OK;
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  auto r = explode::decode(src, dst, d->amount, d->flags);
  uint64_t size = 0;
  if (r.rc < 0 || failed(seqio::GetSize(d->destination, &size, 0)) || size == 0) return RC_UNSUPPORTED;
  *produced = d->amount;
  d->done = 1;
  return RC_OK;
}

rc_t m_process_chunk(hOBJ h, uint32_t* produced, uint32_t) {
  uint64_t p = 0;
  rc_t r = decode(h, &p);
  if (produced) *produced = static_cast<uint32_t>(p);
  return r;
}
rc_t m_process(hOBJ h, uint64_t* produced) {
  uint64_t p = 0;
  rc_t r = decode(h, &p);
  if (produced) *produced = p;
  return r;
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

const char kDescription[] = "Explode mini extractor";

rc_t register_explode(hOBJ root) {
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
      prop_const_ptr(PROP_DESCRIPTION, kDescription, sizeof kDescription),
      prop_field(PROP_DESTINATION, offsetof(Data, destination), P),
      prop_field(PROP_SOURCE, offsetof(Data, source), P),
      prop_field(PROP_AMOUNT, offsetof(Data, amount), 8),
      prop_field(PROP_CODEC_PARAM, offsetof(Data, flags), 4, PM_WRITE),
  };
  rc_t r = RegisterInterface(root, IID_TRANSFORMER, PID_EXPLODE, 0, 1, 65, &hooks, methods, 2, props, 6, 44, 0);
  if (failed(r)) vxm::PluginTrace(root, TRACE_REGISTRATION, "Transformer(IID_TRANSFORMER) registered [error=0x%08x]", r);
  return r;
}

static_assert(sizeof(Data) <= 44, "per-object data fits the registered size");

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_explode, vxm::EntryForm{"Transformer", false});
}
