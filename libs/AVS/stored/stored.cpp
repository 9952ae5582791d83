// stored: the copy codec that writes data into an archive under rebuild.
#include <cstddef>

#include "vxm/transformer.h"

namespace {

using namespace vx;
using enum vxm::Row;

constexpr uint32_t kBlock = 4096;

struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;  // PROP_AMOUNT, write-only, not used by the methods
  uint8_t* buffer;
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

// Copies up to `limit` bytes; `copied` gets the bytes really written.  A read
// failure after the first read ends the copy with that failure.
rc_t block_copy(hOBJ h, uint64_t limit, uint64_t* copied) {
  Data* d = D(h);
  *copied = 0;
  uint64_t total = 0;
  uint32_t want = limit < kBlock ? static_cast<uint32_t>(limit) : kBlock;
  uint32_t got = 0;
  rc_t r = limit ? seqio::Read(d->source, &got, d->buffer, want) : RC_OK;
  if (got > want) got = want;
  while (got > 0) {
    r = seqio::Write(d->destination, nullptr, d->buffer, got);
    if (r != RC_OK) break;
    total += got;
    if (total >= limit) break;
    got = 0;
    r = seqio::Read(d->source, &got, d->buffer, kBlock);
    if (got > kBlock) got = kBlock;
    if (total + got > limit) got = static_cast<uint32_t>(limit - total);
    if (failed(r)) break;
    if (vxm::progress_tick(d->source, h) == RC_STOP) {
      *copied = total;
      return RC_STOP;
    }
    r = RC_OK;
  }
  *copied = total;
  rc_t f = seqio::Flush(d->destination);
  if (r == RC_END_OF_DATA) r = RC_OK;
  if (succeeded(r) && failed(f)) r = f;
  return r;
}

rc_t m_process_chunk(hOBJ h, uint32_t* produced, uint32_t size) {
  Data* d = D(h);
  if (produced) *produced = 0;
  uint64_t dsize = 0;
  rc_t r = seqio::GetSize(d->destination, &dsize, 0);
  if (r != RC_OK) return r;
  uint64_t p = 0;
  r = seqio::Seek(d->destination, &p, 0, seqio::ORIGIN_START);
  if (failed(r)) return r;
  if (dsize < p + size) {
    r = seqio::SetSize(d->destination, p + size);
    if (failed(r)) return r;
  }
  uint64_t copied = 0;
  r = block_copy(h, size, &copied);
  if (produced) *produced = static_cast<uint32_t>(copied);  // the bytes really copied, also on failure
  return r;
}

rc_t m_process(hOBJ h, uint64_t* produced) {
  Data* d = D(h);
  if (produced) *produced = 0;
  uint64_t limit = 0;
  rc_t r = seqio::GetSize(d->source, &limit, 0);
  if (failed(r)) return r;
  uint64_t copied = 0;
  r = block_copy(h, limit, &copied);
  if (produced) *produced = copied;
  return r;
}

rc_t init_hook(hOBJ h) {
  void* p = nullptr;
  rc_t r = AllocMemory(h, &p, kBlock);
  if (failed(r)) return r;
  D(h)->buffer = static_cast<uint8_t*>(p);
  return RC_OK;
}
using Plugin = vxm::codec_plugin<Data>;
using Methods = vxm::methods_for<vxm::transformer_slots, &m_process_chunk, &m_process>;

// The registration row: version 1, vid 65.  The amount is only written: the
// packer takes all of its source.
constexpr vxm::Codec kCodec{.description = "Stored packer",
                            .reg = {.pid = PID_STORED, .version = 1, .vid = 65, .data_size = vxm::data_size<Data>()},
                            .hooks = {.init = &init_hook, .finish_init = &Plugin::needs_both_ends},
                            .rows = {Version, Description, Amount, Source, Destination},
                            .amount_mode = PM_WRITE};

rc_t register_stored(hOBJ root) { return Plugin::register_with<Methods>(root, kCodec); }

}  // namespace

VXM_COMMON_ENTRY(register_stored, "Transformer")
