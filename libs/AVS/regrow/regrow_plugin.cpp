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

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// Decodes the entry; the bytes written, and the run's outcome in *rc.
uint64_t decode(hOBJ h, rc_t* rc) {
  Data* d = data_of(h);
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

using Plugin = vxm::codec_plugin<Data>;
using Runs = vxm::run_methods<&run>;

const char kDescription[] = "Regrow extractor";
// The registration row fixes the data size at 68 bytes.
constexpr uint32_t kDataSize = vxm::fixed_data_size<Data, 68>();

rc_t register_regrow(hOBJ root) {
  static const HookTable hooks{.init = &Plugin::cleared_with_self, .finish_init = &Plugin::needs_both_ends};
  static const PropEntry props[] = {
      // The registration row lists the interface version twice.
      vxm::version_row(1),
      vxm::version_row(1),
      vxm::description_row(kDescription),
      // Readable too: the codec-backed stream answers a size query with it.
      Plugin::amount_row(PM_RW),
      Plugin::source_row(),
      Plugin::destination_row(),
  };
  return vxm::register_interface(root, {.iid = IID_TRANSFORMER,
                                        .pid = PID_REGROW,
                                        .version = 1,
                                        .vid = 65,
                                        .hooks = &hooks,
                                        .methods = Runs::Methods::table(),
                                        .props = vxm::rows(props),
                                        .data_size = kDataSize,
                                        .refused = vxm::kTransformerRefusedHex});
}

}  // namespace

VXM_COMMON_ENTRY(register_regrow, "Transformer")
