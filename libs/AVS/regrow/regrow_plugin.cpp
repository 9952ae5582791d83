// regrow: the Transformer plug-in for ZIP method 1 (shrinking).
#include <cstddef>
#include <cstring>

#include "vx/regrow_core.h"
#include "vx/seqio_codec.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;

struct Data {
  uint32_t corrupt;  // set by a run that found corrupt data, for the life of the object
  hOBJ source;
  hOBJ destination;
  uint64_t amount;  // PROP_AMOUNT: the entry's uncompressed size
  hOBJ self;
};

using Plugin = vxm::codec_plugin<Data>;
using enum vxm::Row;

// Decodes the entry; the bytes written, and the run's outcome in *rc.
uint64_t decode(hOBJ h, rc_t* rc) {
  Data* d = Plugin::data(h);
  *rc = RC_UNSUPPORTED;
  if (d->corrupt || !d->source || !d->destination) return 0;
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  hOBJ dest = d->destination;
  auto r = regrow::decode(src, dst, d->amount, [&]() -> int32_t { return vxm::progress_tick(dest, h); });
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

// ProcessChunk reports a decoded entry as the end of the data.
rc_t run(hOBJ h, uint64_t* produced, vxm::Call call) {
  rc_t rc;
  *produced = decode(h, &rc);
  return finish(rc, *produced, call == vxm::Call::Chunk ? RC_END_OF_DATA : RC_OK);
}

// The registration row: version 1, vid 65, the data size fixed at 68 bytes.
// As followset's, it lists the version twice and a readable amount for the
// codec-backed stream's size query.
constexpr vxm::Codec kCodec{
    .description = "Regrow extractor",
    .reg = {.pid = PID_REGROW, .version = 1, .vid = 65, .data_size = vxm::fixed_data_size<Data, 68>()},
    .hooks = {.init = &Plugin::cleared_with_self, .finish_init = &Plugin::needs_both_ends},
    .rows = {Version, Version, Description, Amount, Source, Destination}};

rc_t register_regrow(hOBJ root) { return Plugin::register_runs<&run>(root, kCodec); }

}  // namespace

VXM_COMMON_ENTRY(register_regrow, "Transformer")
