// deflate: the Transformer plug-in that packs a source into a destination
// with zlib's deflate engine, keeping the CRC-32 of the input.
#include <cstddef>
#include <cstring>

#include "vx/deflate_core.h"
#include "vx/seqio_codec.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;

constexpr uint32_t PROP_DEFLATE_BUFFER_SIZE = 0x30E02000;
constexpr uint32_t PROP_DEFLATE_BUFFER = 0x30C02001;
constexpr uint32_t PROP_DEFLATE_WINDOW_BITS = 0x30D02002;
constexpr uint32_t PROP_DEFLATE_CRC = 0x30402005;
constexpr uint32_t kBuffer = 32768;

struct Data {
  hOBJ source;
  void* buffer;  // PROP_DEFLATE_BUFFER
  hOBJ destination;
  uint32_t buffer_size;  // PROP_DEFLATE_BUFFER_SIZE
  int32_t window_bits;   // PROP_DEFLATE_WINDOW_BITS
  uint64_t amount;       // PROP_AMOUNT: input to consume, 0 = the source's size
  hOBJ self;
  uint32_t crc;  // PROP_DEFLATE_CRC of the last successful run
};

using Plugin = vxm::codec_plugin<Data>;
using enum vxm::Row;

rc_t pack(hOBJ h, uint64_t* produced) {
  Data* d = Plugin::data(h);
  *produced = 0;
  if (!d->source || !d->destination) return RC_NOT_READY;
  uint64_t n = d->amount;
  if (n == 0) {
    rc_t r = seqio::GetSize(d->source, &n, 0);
    if (failed(r)) return r;
  }
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  deflate::PackOptions opt;
  opt.window_bits = d->window_bits;
  hOBJ dest = d->destination;
  opt.progress = [&]() -> int32_t {
    return vxm::progress_tick(dest, h);
  };
  auto r = deflate::pack(src, n, dst, opt);
  if (r.rc < 0) return r.rc == codec::kNoMemory ? RC_NO_MEMORY : r.rc;
  d->crc = r.crc;
  *produced = r.produced;
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = Plugin::data(h);
  if (!d->destination || !d->source || !d->buffer_size) return RC_NOT_READY;
  d->buffer_size = kBuffer;
  if (!d->buffer) {
    rc_t r = AllocMemory(h, &d->buffer, kBuffer);
    if (failed(r)) {
      d->buffer = nullptr;
      return RC_NO_MEMORY;
    }
  }
  d->self = h;
  return RC_OK;
}

// The registration row: version 2, vid 65, the data size fixed at 100
// bytes.
constexpr vxm::Codec kCodec{
    .description = "Deflate packer",
    .reg = {.pid = PID_DEFLATE, .version = 2, .vid = 65, .data_size = vxm::fixed_data_size<Data, 100>()},
    .hooks = {.init = &Plugin::cleared, .finish_init = &finish_init_hook},
    .rows = {Version, Description, Amount, Source, Destination}};

rc_t register_deflate(hOBJ root) {
  constexpr uint32_t P = sizeof(void*);
  // The codec's own rows follow the usual ones.
  static const std::array deflate_rows{
      prop_field(PROP_DEFLATE_BUFFER_SIZE, offsetof(Data, buffer_size), 4),
      prop_field(PROP_DEFLATE_BUFFER, offsetof(Data, buffer), P),
      prop_field(PROP_DEFLATE_WINDOW_BITS, offsetof(Data, window_bits), 4),
      prop_field(PROP_DEFLATE_CRC, offsetof(Data, crc), 4, PM_READ),
  };
  return Plugin::register_runs<&pack>(root, kCodec, deflate_rows);
}

}  // namespace

VXM_COMMON_ENTRY(register_deflate, "Transformer")
