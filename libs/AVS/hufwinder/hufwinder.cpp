// hufwinder: the Transformer plug-in that decodes ARJ entries of methods 1
// to 4 from a sequential reader into a sequential writer.
#include <cstddef>
#include <cstring>

#include "vx/arj_decode.h"
#include "vx/seqio_codec.h"
#include "vxm/glue.h"

namespace {

using namespace vx;

struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;           // PROP_AMOUNT: the part's uncompressed size (low 32 bits used)
  uint32_t method;           // PROP_CODEC_PARAM: the ARJ method
  uint32_t chunk_amount;     // amount and compressed length taken at completion,
  uint64_t chunk_packed;     // used by Transformer::ProcessChunk
  hOBJ self;
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// Runs the method's decoder.  Nothing produced answers RC_UNSUPPORTED; an
// error after some output is passed up, with the produced count telling how
// much was written.
rc_t run(hOBJ h, uint32_t amount, uint64_t packed, uint64_t* produced, rc_t ok) {
  Data* d = data_of(h);
  *produced = 0;
  if (!d->source || !d->destination) return RC_NOT_READY;
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  hOBJ dest = d->destination;
  arj::Progress tick = [dest, h]() -> int32_t {
    rc_t r = SendMessage(dest, MSG_CLASS_PROGRESS, MSG_PROGRESS_TICK, h, nullptr, nullptr);
    return r == RC_STOP ? RC_STOP : RC_OK;
  };
  uint32_t packed32 = packed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(packed);
  arj::Result r = arj::decode(static_cast<int>(d->method), src, packed32, amount, dst, tick);
  *produced = r.produced;
  if (r.produced == 0) return r.rc == codec::kNoMemory ? RC_NO_MEMORY : RC_UNSUPPORTED;
  if (r.rc < 0) return r.rc == codec::kNoMemory ? RC_NO_MEMORY : r.rc;
  return ok;
}

rc_t m_process_chunk(hOBJ h, uint32_t* produced, uint32_t) {
  Data* d = data_of(h);
  uint64_t p = 0;
  rc_t r = run(h, d->chunk_amount, d->chunk_packed, &p, RC_END_OF_DATA);
  if (produced) *produced = static_cast<uint32_t>(p);
  return r;
}

rc_t m_process(hOBJ h, uint64_t* produced) {
  Data* d = data_of(h);
  uint64_t packed = 0;
  uint64_t p = 0;
  rc_t r;
  if (!d->source || !d->destination) {
    r = RC_NOT_READY;
  } else if (failed(seqio::GetSize(d->source, &packed, 0))) {
    r = RC_UNSUPPORTED;
  } else {
    r = run(h, static_cast<uint32_t>(d->amount), packed, &p, RC_OK);
  }
  if (produced) *produced = p;
  return r;
}

rc_t init_hook(hOBJ h) {
  std::memset(data_of(h), 0, sizeof(Data));
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = data_of(h);
  if (!d->source || !d->destination) return RC_NOT_READY;
  d->self = h;
  d->chunk_amount = static_cast<uint32_t>(d->amount);
  uint64_t packed = 0;
  if (failed(seqio::GetSize(d->source, &packed, 0))) packed = 0;
  d->chunk_packed = packed;
  return RC_OK;
}

const char kDescription[] = "Hufwinder Decompressor";

rc_t register_hufwinder(hOBJ root) {
  static const HookTable hooks = [] {
    HookTable t{};
    t.init = &init_hook;
    t.finish_init = &finish_init_hook;
    return t;
  }();
  static const AnyFn methods[] = {reinterpret_cast<AnyFn>(&m_process_chunk), reinterpret_cast<AnyFn>(&m_process)};
  constexpr uint32_t P = sizeof(void*);
  static const PropEntry props[] = {
      prop_field(PROP_AMOUNT, offsetof(Data, amount), 8),
      prop_field(PROP_SOURCE, offsetof(Data, source), P),
      prop_field(PROP_DESTINATION, offsetof(Data, destination), P),
      prop_field(PROP_CODEC_PARAM, offsetof(Data, method), 4, PM_WRITE),
      prop_const(PROP_IFACE_VERSION, 1),
      prop_const_ptr(PROP_DESCRIPTION, kDescription, sizeof kDescription),
  };
  rc_t r = RegisterInterface(root, IID_TRANSFORMER, PID_HUFWINDER, 0, 1, 65, &hooks, methods, 2, props, 6, 44112, 0);
  if (failed(r)) vxm::PluginTrace(root, TRACE_REGISTRATION, "Transformer(IID_TRANSFORMER) registered [error=0x%08x]", r);
  return r;
}

static_assert(sizeof(Data) <= 44112, "per-object data fits the registered size");

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_hufwinder, vxm::EntryForm{"Transformer", false});
}
