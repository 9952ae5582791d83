// followset: the Transformer plug-in for ZIP methods 2 to 5 (reducing).
#include <cstddef>
#include <cstring>

#include "vx/followset_core.h"
#include "vx/seqio_codec.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;

struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;  // PROP_AMOUNT: the entry's uncompressed size
  uint32_t method;  // PROP_CODEC_PARAM: the ZIP method, 2 to 5
  hOBJ self;
};

using Plugin = vxm::codec_plugin<Data>;
using enum vxm::Row;

// Decodes the entry; the bytes written, 0 on failure.
uint64_t decode(hOBJ h, rc_t* stop) {
  Data* d = Plugin::data(h);
  *stop = RC_OK;
  if (!d->source || !d->destination) return 0;
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  hOBJ dest = d->destination;
  auto r = followset::decode(src, dst, d->amount, d->method, [&]() -> int32_t { return vxm::progress_tick(dest, h); });
  if (r.rc == codec::kStop) *stop = RC_STOP;
  return r.rc < 0 ? 0 : r.produced;
}

// ProcessChunk reports a decoded entry as the end of the data.
rc_t run(hOBJ h, uint64_t* produced, vxm::Call call) {
  rc_t stop;
  *produced = decode(h, &stop);
  if (failed(stop)) return stop;
  if (!*produced) return RC_UNSUPPORTED;
  return call == vxm::Call::Chunk ? RC_END_OF_DATA : RC_OK;
}

// The registration row: version 1, vid 65, the data size fixed at 44 bytes.
// It lists the interface version twice.  The amount is readable too: the
// codec-backed stream answers a size query with it.
constexpr vxm::Codec kCodec{
    .description = "Followset mini extractor",
    .reg = {.pid = PID_FOLLOWSET, .version = 1, .vid = 65, .data_size = vxm::fixed_data_size<Data, 44>()},
    .hooks = {.init = &Plugin::cleared_with_self, .finish_init = &Plugin::needs_both_ends},
    .rows = {Version, Version, Description, Amount, Source, Destination, Param},
    .param_at = offsetof(Data, method)};

rc_t register_followset(hOBJ root) { return Plugin::register_runs<&run>(root, kCodec); }

}  // namespace

VXM_COMMON_ENTRY(register_followset, "Transformer")
