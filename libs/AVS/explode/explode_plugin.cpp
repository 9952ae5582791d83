// explode: the Transformer plug-in for ZIP method 6 (imploding).
#include <cstddef>
#include <cstring>

#include "vx/explode_core.h"
#include "vx/seqio_codec.h"
#include "vxm/transformer.h"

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

using Plugin = vxm::codec_plugin<Data>;
using enum vxm::Row;

rc_t decode(hOBJ h, uint64_t* produced) {
  Data* d = Plugin::data(h);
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

// The registration row: version 1, vid 65, the data size fixed at 44 bytes.
constexpr vxm::Codec kCodec{
    .description = "Explode mini extractor",
    .reg = {.pid = PID_EXPLODE, .version = 1, .vid = 65, .data_size = vxm::fixed_data_size<Data, 44>()},
    .hooks = {.init = &Plugin::cleared_with_self, .finish_init = &Plugin::needs_both_ends},
    .rows = {Version, Description, Destination, Source, Amount, Param},
    .param_at = offsetof(Data, flags)};

rc_t register_explode(hOBJ root) { return Plugin::register_runs<&decode>(root, kCodec); }

}  // namespace

VXM_COMMON_ENTRY(register_explode, "Transformer")
