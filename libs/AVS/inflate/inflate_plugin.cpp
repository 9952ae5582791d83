// inflate: the Transformer plug-in that decodes deflate and Deflate64, raw or
// inside the zlib wrapper, with the decoder of inflate_core.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "vx/inflate_core.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;
using enum vxm::Row;
namespace inf = vx::inflate;
using transformer::FilterFn;

constexpr uint32_t PROP_INFLATE_ALT_BLOCK_TYPES = 0x30602000;
constexpr uint32_t PROP_INFLATE_WINDOW_SIZE = 0x30402001;
constexpr uint32_t PROP_INFLATE_WINDOW = 0x30C02002;
constexpr uint32_t PROP_INFLATE_WINDOW_BITS = 0x30D02003;
constexpr uint32_t PROP_INFLATE_DEFLATE64 = 0x30602004;
constexpr uint32_t PROP_INFLATE_SHORT_STORED = 0x30602005;
constexpr uint32_t PROP_INFLATE_NO_CHECK = 0x30602006;
constexpr uint32_t kBlock = 16384;

struct State {
  inf::Decoder decoder;
  inf::Stream stream;  // totals since the last reset
  int last = inf::kProgress;
};

struct Data {
  hOBJ source;
  hOBJ destination;
  void* window;
  uint32_t window_size;
  uint64_t input_limit;  // PROP_INPUT_LIMIT
  uint64_t amount;       // PROP_AMOUNT: the output limit
  void* in_buf;
  uint32_t in_size;
  void* out_buf;
  uint32_t out_size;
  void* filter_ctx;
  FilterFn read_filter;
  FilterFn write_filter;
  int32_t window_bits;
  uint32_t alt_block_types;
  uint32_t deflate64;
  uint32_t short_stored;
  uint32_t no_check;
  hOBJ self;
  uint32_t keep_window;  // PROP_TRANSFORMER_FLAG
  void* block;           // internal 16 KiB buffer block
  State* st;             // the decoder, made at the first run
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

uint32_t decoder_flags(const Data* d) {
  uint32_t f = 0;
  if (d->window_bits <= 0) f |= inf::kFlagRaw;
  int mag = d->window_bits < 0 ? -d->window_bits : d->window_bits;
  if (d->deflate64 || mag > 15) f |= inf::kFlagDeflate64;
  if (d->short_stored) f |= inf::kFlagShortStored;
  if (d->alt_block_types) f |= inf::kFlagAltBlockTypes;
  if (d->no_check && d->window_bits >= 0) f |= inf::kFlagNoCheck;
  return f;
}

void free_all(hOBJ h) {
  Data* d = data_of(h);
  delete d->st;
  d->st = nullptr;
  if (d->block) FreeMemory(h, d->block);
  d->block = nullptr;
}

// A run stopped by its progress answer ends where the next run goes on
// exactly: the input read but not decoded goes back to the source (as at
// the end of every run: `at` is the position after the input used), the
// `fill` bytes of output not passed on yet go back to the decoder, which
// hands them out first at the next run.  When either cannot be (no source
// to give input back to, output the decoder cannot take back), the decoder
// refuses to go on until a Reset.
void put_back(Data* d, State& st, uint64_t at, size_t fill) {
  inf::Stream& s = st.stream;
  bool whole = st.decoder.take_back(s, fill);
  if (d->source) {
    uint64_t pos = 0;
    whole = succeeded(seqio::Seek(d->source, &pos, at, seqio::ORIGIN_START)) && whole;
  } else if (s.avail_in) {
    whole = false;
  }
  s.avail_in = 0;
  if (!whole) st.decoder.abandon("a stopped run left what it read or decoded behind");
}

// One run (limits of 0 mean none).
rc_t run(hOBJ h, uint64_t li, uint64_t lo, uint64_t* produced, uint64_t* consumed) {
  Data* d = data_of(h);
  if (li == 0) li = ~uint64_t{0};
  if (lo == 0) lo = ~uint64_t{0};
  if (!d->in_buf || !d->in_size || !d->out_buf || !d->out_size) {
    if (!d->block) {
      rc_t r = AllocMemory(h, &d->block, kBlock);
      if (failed(r)) {
        d->block = nullptr;
        return r;
      }
    }
    d->in_buf = d->block;
    d->out_buf = static_cast<uint8_t*>(d->block) + kBlock / 2;
    d->in_size = d->out_size = kBlock / 2;
  }
  if (!d->st) {
    d->st = new (std::nothrow) State;
    if (!d->st) return RC_NO_MEMORY;
    d->st->decoder.set_flags(decoder_flags(d));
  }
  State& st = *d->st;
  st.decoder.set_keep_window(d->keep_window != 0);
  // The window named now (or none): the decoder carries its history over
  // from the memory named before.
  st.decoder.set_window(static_cast<uint8_t*>(d->window), d->window ? d->window_size : 0);
  inf::Stream& s = st.stream;
  s.avail_in = 0;  // each run starts without input; read-ahead was given back
  uint8_t* in = static_cast<uint8_t*>(d->in_buf);
  uint8_t* out = static_cast<uint8_t*>(d->out_buf);
  uint64_t start_pos = 0;
  if (d->source) seqio::Seek(d->source, &start_pos, 0, seqio::ORIGIN_FORWARD);
  const uint64_t in0 = s.total_in;
  uint64_t written = 0;  // handed on in this call
  size_t fill = 0;       // bytes waiting in the output buffer
  rc_t result = RC_OK;
  int dr = inf::kProgress;
  hOBJ tick = d->source ? d->source : d->destination;
  for (;;) {
    // Output the decoder holds already (decoded from input it counted as
    // consumed) is handed out before more input is looked for.
    const bool pending = st.decoder.pending_output() != 0;
    if ((s.total_in >= li && !pending) || s.total_out >= lo) break;
    if (tick) {
      rc_t a = vxm::progress_tick(tick, h);
      if (failed(a)) {
        put_back(d, st, start_pos + (s.total_in - in0), fill);
        return a;  // at once: no counts, no flush
      }
    }
    if (s.avail_in == 0 && !pending) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(d->in_size, li - s.total_in));
      uint32_t got = n;
      if (d->source) {
        got = 0;
        rc_t r = seqio::Read(d->source, &got, in, n);
        if (failed(r)) {
          result = r;
          break;
        }
        if (got > n) got = n;
        if (got == 0) break;
      }
      if (d->read_filter) {
        got = std::min(d->read_filter(d->filter_ctx, in, got), n);
        if (got == 0) break;
      }
      s.next_in = in;
      s.avail_in = got;
    }
    s.next_out = out + fill;
    s.avail_out = static_cast<size_t>(std::min<uint64_t>(d->out_size - fill, lo - s.total_out));
    dr = st.decoder.run(s);
    fill = static_cast<size_t>(s.next_out - out);
    if (dr != inf::kProgress) break;
    if (fill == d->out_size) {
      uint32_t n = static_cast<uint32_t>(fill);
      if (d->write_filter) {
        n = std::min<uint32_t>(d->write_filter(d->filter_ctx, out, n), n);
        if (n == 0) {
          fill = 0;
          break;
        }
      }
      if (d->destination) {
        uint32_t done = 0;
        rc_t r = seqio::Write(d->destination, &done, out, n);
        if (failed(r)) {
          result = r;
          fill = 0;
          break;
        }
        written += done;
        fill = 0;
        if (done < n) break;
      } else {
        written += n;
        fill = 0;
      }
    }
    if (!d->destination && !d->write_filter) break;  // one round only
  }
  st.last = dr;
  const uint64_t used = s.total_in - in0;  // read-ahead left in the buffer is not counted
  if (d->source) {
    uint64_t pos = 0;
    seqio::Seek(d->source, &pos, start_pos + used, seqio::ORIGIN_START);
  }
  s.avail_in = 0;
  if (fill && (d->destination || d->write_filter) && succeeded(result)) {
    uint32_t n = static_cast<uint32_t>(fill);
    if (d->write_filter) n = std::min<uint32_t>(d->write_filter(d->filter_ctx, out, n), n);
    if (n && d->destination) {
      uint32_t done = 0;
      rc_t r = seqio::Write(d->destination, &done, out, n);
      if (failed(r)) result = r;
      written += done;
    } else {
      written += n;
    }
    fill = 0;
  }
  if (d->destination) seqio::Flush(d->destination);
  if (!d->destination && !d->write_filter) written += fill;  // left in the output buffer
  if (produced) *produced = written;
  if (consumed) *consumed = used;
  if (failed(result)) return result;
  if (dr != inf::kProgress && dr != inf::kStreamEnd) return RC_UNSUPPORTED;
  if (dr == inf::kStreamEnd && !d->destination && !d->write_filter) return RC_END_OF_DATA;
  return RC_OK;
}

rc_t m_process_chunk(hOBJ h, uint32_t* produced, uint32_t size) {
  uint64_t p = 0;
  rc_t r = run(h, data_of(h)->input_limit, size, &p, nullptr);
  if (produced) *produced = static_cast<uint32_t>(p);
  return r;
}
rc_t m_process(hOBJ h, uint64_t* produced) {
  return run(h, data_of(h)->input_limit, data_of(h)->amount, produced, nullptr);
}
rc_t m_process_chunk64(hOBJ h, uint64_t* produced, uint64_t size) {
  return run(h, data_of(h)->input_limit, size, produced, nullptr);
}
rc_t m_get_counters(hOBJ h, uint64_t* produced, uint64_t* consumed) {
  return run(h, data_of(h)->input_limit, data_of(h)->amount, produced, consumed);
}

rc_t m_reset(hOBJ h, uint32_t kind) {
  Data* d = data_of(h);
  switch (kind) {
    case 0:
    case 2:
      if (d->st) {
        d->st->decoder.reset(kind == 2);
        d->st->stream = inf::Stream{};
      }
      d->input_limit = d->amount = 0;
      return RC_OK;
    case 1: {
      free_all(h);
      hOBJ self = d->self;
      std::memset(d, 0, sizeof *d);
      d->self = self;
      return RC_OK;
    }
    default:
      return RC_NO_METHOD;
  }
}

rc_t finish_init_hook(hOBJ) { return RC_OK; }
rc_t close_hook(hOBJ h) {
  free_all(h);
  return RC_OK;
}

using Plugin = vxm::codec_plugin<Data>;
// Process stands in the slot of ProcessLimit too.
using Methods = vxm::methods_for<vxm::transformer_slots, &m_process_chunk, &m_process, &m_process_chunk64, &m_process,
                                 &m_reset, &m_get_counters>;

// The registration row: version 1, vid 65, the data size fixed at 9656
// bytes.
constexpr vxm::Codec kCodec{
    .description = "Inflate decompressor",
    .reg = {.pid = PID_INFLATE,
            .version = 1,
            .vid = 65,
            .data_size = vxm::fixed_data_size<Data, 9656>(),
            .refused = vxm::kTransformerRefusedName},
    .hooks = {.init = &Plugin::cleared_with_self, .finish_init = &finish_init_hook, .close = &close_hook},
    .rows = {Version, Description, Amount, Source, Destination}};

rc_t register_inflate(hOBJ root) {
  constexpr uint32_t P = sizeof(void*);
  // The codec's own rows follow the usual ones.
  static const std::array inflate_rows{
      prop_field(PROP_IN_BUFFER, offsetof(Data, in_buf), P),
      prop_field(PROP_IN_BUFFER_SIZE, offsetof(Data, in_size), 4),
      prop_field(PROP_OUT_BUFFER, offsetof(Data, out_buf), P),
      prop_field(PROP_OUT_BUFFER_SIZE, offsetof(Data, out_size), 4),
      prop_field(PROP_WINDOW, offsetof(Data, window), P),
      prop_field(PROP_WINDOW_SIZE, offsetof(Data, window_size), 4),
      prop_field(PROP_READ_FILTER, offsetof(Data, read_filter), P),
      prop_field(PROP_WRITE_FILTER, offsetof(Data, write_filter), P),
      prop_field(PROP_FILTER_CTX, offsetof(Data, filter_ctx), P),
      prop_field(PROP_INPUT_LIMIT, offsetof(Data, input_limit), 8),
      prop_field(PROP_TRANSFORMER_FLAG, offsetof(Data, keep_window), 4),
      prop_field(PROP_INFLATE_ALT_BLOCK_TYPES, offsetof(Data, alt_block_types), 4),
      prop_field(PROP_INFLATE_WINDOW_SIZE, offsetof(Data, window_size), 4),
      prop_field(PROP_INFLATE_WINDOW, offsetof(Data, window), P),
      prop_field(PROP_INFLATE_WINDOW_BITS, offsetof(Data, window_bits), 4),
      prop_field(PROP_INFLATE_DEFLATE64, offsetof(Data, deflate64), 4),
      prop_field(PROP_INFLATE_SHORT_STORED, offsetof(Data, short_stored), 4),
      prop_field(PROP_INFLATE_NO_CHECK, offsetof(Data, no_check), 4),
  };
  return Plugin::register_with<Methods>(root, kCodec, inflate_rows);
}

}  // namespace

VXM_COMMON_ENTRY(register_inflate, "Transformer")
