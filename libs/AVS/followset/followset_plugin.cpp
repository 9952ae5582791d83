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

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// Decodes the entry; the bytes written, 0 on failure.
uint64_t decode(hOBJ h, rc_t* stop) {
  Data* d = data_of(h);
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

using Plugin = vxm::codec_plugin<Data>;
using Runs = vxm::run_methods<&run>;

const char kDescription[] = "Followset mini extractor";
// The registration row fixes the data size at 44 bytes.
constexpr uint32_t kDataSize = vxm::fixed_data_size<Data, 44>();

rc_t register_followset(hOBJ root) {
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
      prop_field(PROP_CODEC_PARAM, offsetof(Data, method), 4, PM_WRITE),
  };
  return vxm::register_interface(root, {.iid = IID_TRANSFORMER,
                                        .pid = PID_FOLLOWSET,
                                        .version = 1,
                                        .vid = 65,
                                        .hooks = &hooks,
                                        .methods = Runs::Methods::table(),
                                        .props = vxm::rows(props),
                                        .data_size = kDataSize,
                                        .refused = vxm::kTransformerRefusedHex});
}

}  // namespace

VXM_COMMON_ENTRY(register_followset, "Transformer")
