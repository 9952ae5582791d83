// stored: the copy codec that writes data into an archive under rebuild.
#include <cstddef>

#include "vxm/glue.h"

namespace {

using namespace vx;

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
    if (SendMessage(d->source, MSG_CLASS_PROGRESS, MSG_PROGRESS_TICK, h, nullptr, nullptr) == RC_STOP) {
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
rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  return d->source && d->destination ? RC_OK : RC_NOT_READY;
}

const char kDescription[] = "Stored packer";

rc_t register_stored(hOBJ root) {
  static const HookTable hooks = [] {
    HookTable t{};
    t.init = &init_hook;
    t.finish_init = &finish_init_hook;
    return t;
  }();
  static const AnyFn methods[] = {reinterpret_cast<AnyFn>(&m_process_chunk), reinterpret_cast<AnyFn>(&m_process)};
  static const PropEntry props[] = {
      prop_const(PROP_IFACE_VERSION, 1),
      prop_const_ptr(PROP_DESCRIPTION, kDescription, sizeof kDescription),
      prop_field(PROP_AMOUNT, offsetof(Data, amount), 8, PM_WRITE),
      prop_field(PROP_SOURCE, offsetof(Data, source), sizeof(hOBJ)),
      prop_field(PROP_DESTINATION, offsetof(Data, destination), sizeof(hOBJ)),
  };
  rc_t r = RegisterInterface(root, IID_TRANSFORMER, PID_STORED, 0, 1, 65, &hooks, methods, 2, props, 5,
                             sizeof(Data), 0);
  if (failed(r)) {
    vxm::PluginTrace(root, TRACE_REGISTRATION, "Transformer(IID_TRANSFORMER) registered [error=0x%08x]", r);
  }
  return r;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_stored, vxm::EntryForm{"Transformer", false});
}
