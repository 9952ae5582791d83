// passthru: the copy codec that takes stored data out of an archive.
#include <cstddef>
#include <cstring>

#include "vxm/transformer.h"

namespace {

using namespace vx;
using transformer::FilterFn;

constexpr uint32_t kInternalBuffer = 32768;

// State of one copy. Source, destination and filters are each optional, but both ends need
// something: a stream or a filter. The internal buffer belongs to the object, the caller's does
// not.
struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;      // PROP_AMOUNT and PROP_INPUT_LIMIT
  void* caller_buffer;  // PROP_IN_BUFFER, PROP_OUT_BUFFER, PROP_WINDOW
  void* internal_buffer;
  void* filter_ctx;      // PROP_FILTER_CTX
  uint32_t caller_size;  // PROP_IN_BUFFER_SIZE, PROP_OUT_BUFFER_SIZE, PROP_WINDOW_SIZE
  uint32_t internal_size;
  FilterFn read_filter;
  FilterFn write_filter;
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

// Moves up to n bytes in buffer-sized rounds: read, read filter, write filter, write. The process
// methods all end up here. With the internal buffer, 100000 bytes take three rounds of 32768 and
// one of 1696. *total_out gets the bytes put out, also when a round fails.
rc_t copy_run(hOBJ h, uint64_t n, uint64_t* total_out) {
  Data* d = D(h);
  *total_out = 0;
  if ((!d->source && !d->read_filter) || (!d->destination && !d->write_filter)) return RC_NOT_READY;
  uint8_t* buf;
  uint32_t bufsize;
  if (d->caller_buffer && d->caller_size) {
    buf = static_cast<uint8_t*>(d->caller_buffer);
    bufsize = d->caller_size;
  } else {
    // Allocated on first need and kept for later calls, until a reset of kind 1 or the close hook
    // frees it.
    if (!d->internal_buffer) {
      rc_t r = AllocMemory(h, &d->internal_buffer, kInternalBuffer);
      if (failed(r)) {
        d->internal_buffer = nullptr;
        return r;
      }
      d->internal_size = kInternalBuffer;
    }
    buf = static_cast<uint8_t*>(d->internal_buffer);
    bufsize = d->internal_size;
  }
  uint64_t total = 0;
  uint32_t round = 0;
  rc_t r = RC_OK;
  for (;;) {
    // Reaching this with n at 0 means the full amount was copied; it is tested before the progress
    // tick, so a finished copy is not turned into RC_STOP.
    if (n == 0) {
      if (d->destination) seqio::Flush(d->destination);
      r = RC_OK;
      break;
    }
    if (++round % 32 == 0) {
      hOBJ target = d->source ? d->source : d->destination;
      if (target && vxm::progress_tick(target, h) == RC_STOP) {
        r = RC_STOP;
        break;
      }
    }
    uint32_t chunk = n < bufsize ? static_cast<uint32_t>(n) : bufsize;
    // Without a source the read filter has to produce the data, and is offered the whole chunk to
    // fill.
    uint32_t got = chunk;
    rc_t rr = RC_OK;
    if (d->source) {
      got = 0;
      rr = seqio::Read(d->source, &got, buf, chunk);
      // Counts from the source and the filters are cut to what was offered, so that no later step
      // reads beyond the chunk.
      if (got > chunk) got = chunk;
      if (failed(rr) || got == 0) {
        r = rr;
        break;
      }
    }
    if (d->read_filter) {
      got = d->read_filter(d->filter_ctx, buf, got);
      if (got == 0) {
        r = d->source ? rr : RC_OK;
        break;
      }
      if (got > chunk) got = chunk;
    }
    uint32_t put = got;
    if (d->write_filter) {
      put = d->write_filter(d->filter_ctx, buf, got);
      if (put == 0) break;
      if (put > got) put = got;
    }
    if (d->destination) {
      uint32_t wanted = put;
      put = 0;
      r = seqio::Write(d->destination, &put, buf, wanted);
      if (failed(r) || put == 0) break;
    }
    total += put;
    // Subtracting the whole chunk is right because a round that put out less ends the loop just
    // below.
    n -= chunk;
    // A short round ends the copy with RC_OK; the caller learns of it from the total. If 500 of
    // 1696 bytes arrive, 500 are written and flushed.
    if (put != chunk) {
      if (d->destination) seqio::Flush(d->destination);
      r = RC_OK;
      break;
    }
  }
  *total_out = total;
  return r;
}

rc_t m_process_chunk(hOBJ h, uint32_t* produced, uint32_t size) {
  uint64_t total = 0;
  rc_t r = copy_run(h, size, &total);
  // A failure reports 0 even if earlier rounds wrote some bytes.
  if (produced) *produced = failed(r) ? 0 : static_cast<uint32_t>(total);
  return r;
}
rc_t m_process(hOBJ h, uint64_t* produced) {
  Data* d = D(h);
  uint64_t amount = d->amount;
  // With a source its full size replaces PROP_AMOUNT; m_process_limit is the one that keeps to the
  // amount.
  if (d->source) {
    rc_t r = seqio::GetSize(d->source, &amount, 0);
    if (failed(r)) {
      if (produced) *produced = 0;
      return r;
    }
  }
  if (d->destination) {
    rc_t r = seqio::SetSize(d->destination, amount);
    if (failed(r)) {
      if (produced) *produced = 0;
      return r;
    }
  }
  uint64_t total = 0;
  rc_t r = copy_run(h, amount, &total);
  if (produced) *produced = failed(r) ? 0 : total;
  return r;
}
rc_t m_process_chunk64(hOBJ h, uint64_t* produced, uint64_t size) {
  uint64_t total = 0;
  rc_t r = copy_run(h, size, &total);
  if (produced) *produced = failed(r) ? 0 : total;
  return r;
}
rc_t m_process_limit(hOBJ h, uint64_t* produced) { return m_process_chunk64(h, produced, D(h)->amount); }
rc_t m_reset(hOBJ h, uint32_t kind) {
  Data* d = D(h);
  if (kind == 0) {
    d->amount = 0;
    return RC_OK;
  }
  if (kind == 1) {
    // Must come before the memset, which clears the pointer. Streams and filters are forgotten
    // too, so the next copy gives RC_NOT_READY until they are set again.
    if (d->internal_buffer) FreeMemory(h, d->internal_buffer);
    std::memset(d, 0, sizeof *d);
    return RC_OK;
  }
  return RC_NO_METHOD;
}

rc_t finish_init_hook(hOBJ) { return RC_OK; }
rc_t close_hook(hOBJ h) {
  vxm::release_memory(h, D(h)->internal_buffer);
  return RC_OK;
}

using Plugin = vxm::codec_plugin<Data>;
using Methods = vxm::methods_for<vxm::transformer_slots, &m_process_chunk, &m_process, &m_process_chunk64,
                                 &m_process_limit, &m_reset>;

// The registration row: version 1, vid 65.  The input limit is the amount
// again; the caller's buffer and filter rows follow the usual ones.
constexpr vxm::Codec kCodec{.description = "Passthru transformer",
                            .reg = {.pid = PID_PASSTHRU,
                                    .version = 1,
                                    .vid = 65,
                                    .data_size = vxm::data_size<Data>(),
                                    .refused = vxm::kTransformerRefusedName},
                            .hooks = {.init = &Plugin::cleared, .finish_init = &finish_init_hook, .close = &close_hook},
                            .rows = {vxm::Row::Version, vxm::Row::Description, vxm::Row::Amount, vxm::Row::Own,
                                     vxm::Row::Source, vxm::Row::Destination}};

rc_t register_passthru(hOBJ root) {
  constexpr size_t P = sizeof(void*);
  // Several ids share a field: setting PROP_WINDOW replaces the buffer given as PROP_IN_BUFFER,
  // and the size ids do likewise.
  static const std::array own{
      prop_field(PROP_INPUT_LIMIT, offsetof(Data, amount), 8),
      prop_field(PROP_IN_BUFFER, offsetof(Data, caller_buffer), P),
      prop_field(PROP_OUT_BUFFER, offsetof(Data, caller_buffer), P),
      prop_field(PROP_WINDOW, offsetof(Data, caller_buffer), P),
      prop_field(PROP_IN_BUFFER_SIZE, offsetof(Data, caller_size), 4),
      prop_field(PROP_OUT_BUFFER_SIZE, offsetof(Data, caller_size), 4),
      prop_field(PROP_WINDOW_SIZE, offsetof(Data, caller_size), 4),
      prop_field(PROP_READ_FILTER, offsetof(Data, read_filter), P),
      prop_field(PROP_WRITE_FILTER, offsetof(Data, write_filter), P),
      prop_field(PROP_FILTER_CTX, offsetof(Data, filter_ctx), P),
  };
  return Plugin::register_with<Methods>(root, kCodec, own);
}

}  // namespace

VXM_COMMON_ENTRY(register_passthru, "Transformer")
