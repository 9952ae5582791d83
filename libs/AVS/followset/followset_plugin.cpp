// followset: the Transformer plug-in for ZIP methods 2 to 5 (reducing).
#include <cstddef>
#include <cstring>

#include "vx/followset_core.h"
#include "vx/seqio_codec.h"
#include "vxm/glue.h"

namespace {

using namespace vx;

struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;   // PROP_AMOUNT: the entry's uncompressed size
  uint32_t method;   // PROP_CODEC_PARAM: the ZIP method, 2 to 5
  hOBJ self;
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// Decodes the entry; the bytes written, 0 on failure.
uint64_t decode(hOBJ h, rc_t* stop) {
  Data* d = data_of(h);
  *stop = RC_OK;
  if (!d->source || !d->destination) return 0;
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  hOBJ dest = d->destination;
  auto r = followset::decode(src, dst, d->amount, d->method, [&]() -> int32_t {
    return SendMessage(dest, MSG_CLASS_PROGRESS, MSG_PROGRESS_TICK, h, nullptr, nullptr);
  });
  if (r.rc == codec::kStop) *stop = RC_STOP;
  return r.rc < 0 ? 0 : r.produced;
}

rc_t m_process_chunk(hOBJ h, uint32_t* produced, uint32_t) {
  rc_t stop;
  uint64_t p = decode(h, &stop);
  if (produced) *produced = static_cast<uint32_t>(p);
  if (failed(stop)) return stop;
  return p ? RC_END_OF_DATA : RC_UNSUPPORTED;
}
rc_t m_process(hOBJ h, uint64_t* produced) {
  rc_t stop;
  uint64_t p = decode(h, &stop);
  if (produced) *produced = p;
  if (failed(stop)) return stop;
  return p ? RC_OK : RC_UNSUPPORTED;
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

const char kDescription[] = "Followset mini extractor";

rc_t register_followset(hOBJ root) {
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
      prop_field(PROP_CODEC_PARAM, offsetof(Data, method), 4, PM_WRITE),
  };
  rc_t r = RegisterInterface(root, IID_TRANSFORMER, PID_FOLLOWSET, 0, 1, 65, &hooks, methods, 2, props, 7, 44, 0);
  if (failed(r)) vxm::PluginTrace(root, TRACE_REGISTRATION, "Transformer(IID_TRANSFORMER) registered [error=0x%08x]", r);
  return r;
}

static_assert(sizeof(Data) <= 44, "per-object data fits the registered size");

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_followset, vxm::EntryForm{"Transformer", false});
}
