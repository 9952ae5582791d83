// hufwinder: the Transformer plug-in that decodes ARJ entries of methods 1
// to 4 from a sequential reader into a sequential writer.
#include <cstddef>
#include <cstring>

#include "vx/arj_decode.h"
#include "vx/seqio_codec.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;

struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;        // PROP_AMOUNT: the part's uncompressed size (low 32 bits used)
  uint32_t method;        // PROP_CODEC_PARAM: the ARJ method
  uint32_t chunk_amount;  // amount and compressed length taken at completion,
  uint64_t chunk_packed;  // used by Transformer::ProcessChunk
  hOBJ self;
};

using Plugin = vxm::codec_plugin<Data>;
using enum vxm::Row;

// Runs the method's decoder.  Nothing produced answers RC_UNSUPPORTED; an
// error after some output is passed up, with the produced count telling how
// much was written.
rc_t run(hOBJ h, uint32_t amount, uint64_t packed, uint64_t* produced, rc_t ok) {
  Data* d = Plugin::data(h);
  *produced = 0;
  if (!d->source || !d->destination) return RC_NOT_READY;
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  hOBJ dest = d->destination;
  arj::Progress tick = [dest, h]() -> int32_t {
    rc_t r = vxm::progress_tick(dest, h);
    return r == RC_STOP ? RC_STOP : RC_OK;
  };
  uint32_t packed32 = packed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(packed);
  arj::Result r = arj::decode(static_cast<int>(d->method), src, packed32, amount, dst, tick);
  *produced = r.produced;
  if (r.produced == 0) return r.rc == codec::kNoMemory ? RC_NO_MEMORY : RC_UNSUPPORTED;
  if (r.rc < 0) return r.rc == codec::kNoMemory ? RC_NO_MEMORY : r.rc;
  return ok;
}

// ProcessChunk decodes with the amount and compressed length taken at
// completion and reports a decoded part as the end of the data; Process
// takes them now.
rc_t run_call(hOBJ h, uint64_t* produced, vxm::Call call) {
  Data* d = Plugin::data(h);
  *produced = 0;
  if (call == vxm::Call::Chunk) return run(h, d->chunk_amount, d->chunk_packed, produced, RC_END_OF_DATA);
  if (!d->source || !d->destination) return RC_NOT_READY;
  uint64_t packed = 0;
  if (failed(seqio::GetSize(d->source, &packed, 0))) return RC_UNSUPPORTED;
  return run(h, static_cast<uint32_t>(d->amount), packed, produced, RC_OK);
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = Plugin::data(h);
  if (!d->source || !d->destination) return RC_NOT_READY;
  d->self = h;
  d->chunk_amount = static_cast<uint32_t>(d->amount);
  uint64_t packed = 0;
  if (failed(seqio::GetSize(d->source, &packed, 0))) packed = 0;
  d->chunk_packed = packed;
  return RC_OK;
}

// The registration row: version 1, vid 65, the data size fixed at 44112
// bytes.
constexpr vxm::Codec kCodec{
    .description = "Hufwinder Decompressor",
    .reg = {.pid = PID_HUFWINDER, .version = 1, .vid = 65, .data_size = vxm::fixed_data_size<Data, 44112>()},
    .hooks = {.init = &Plugin::cleared, .finish_init = &finish_init_hook},
    .rows = {Amount, Source, Destination, Param, Version, Description},
    .param_at = offsetof(Data, method)};

rc_t register_hufwinder(hOBJ root) { return Plugin::register_runs<&run_call>(root, kCodec); }

}  // namespace

VXM_COMMON_ENTRY(register_hufwinder, "Transformer")
