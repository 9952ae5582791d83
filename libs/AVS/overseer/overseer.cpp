// overseer: a random-access IO over a decoder's output, decoded into a
// temporary file only as far as reads need; changed data goes through an
// optional encoder at flush.
//
// With a check set (PROP_OVERSEER_CHECK_CRC, PROP_OVERSEER_CHECK_SIZE) the
// decoded data are compared with the size and CRC-32 they must have once the
// decoder has ended; a read that reaches that size runs the decoder to its
// end first, so that the check is made before the read answers.  Data that
// fail the check, or that a decoder gave up on as corrupt, stay readable as
// far as they were decoded, but the read that delivers their last byte (or
// the byte at the checked size), and every read past it, answers
// RC_CORRUPT_DATA with its bytes: a reader that stops at the entry's size
// learns of the damage as well as one that reads past it.
#include <cstddef>

#include "vx/crc32.h"
#include "vxm/describe.h"

namespace {

using namespace vx;

constexpr uint32_t kFinished = 0x1;
constexpr uint32_t kChanged = 0x2;
constexpr uint32_t kStepping = 0x8;
constexpr uint32_t kAll = 0xFFFFFFFFu;

struct Data {
  hOBJ decoder;  // PROP_OVERSEER_DECODER; none once finished
  hOBJ encoder;  // PROP_OVERSEER_ENCODER
  hOBJ temp;     // temporary file, child
  hOBJ seq;      // SeqIO over the temporary file
  hOBJ parent;   // PROP_BASE_IO
  uint64_t decoded;
  uint32_t state;
  uint32_t step;        // PROP_OVERSEER_STEP
  uint32_t access;      // PROP_ACCESS_MODE
  uint64_t check_size;  // PROP_OVERSEER_CHECK_SIZE
  uint32_t check_crc;   // PROP_OVERSEER_CHECK_CRC
  uint32_t checking;    // a check was set
  uint32_t damaged;     // the decoded data failed the check
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

// Compares the whole decoded data with the check.
rc_t check_decoded(Data* d) {
  uint64_t size = 0;
  rc_t r = io::GetSize(d->temp, &size, 0);
  if (failed(r)) return r;
  uint8_t buf[4096];
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t off = 0; off < size;) {
    uint32_t got = 0;
    r = io::SeekRead(d->temp, &got, off, buf, sizeof buf);
    if (failed(r)) return r;
    if (got == 0) break;
    crc = vx::crc::crc32_update_raw(crc, buf, got < sizeof buf ? got : sizeof buf);
    off += got;
  }
  if (size != d->check_size || ~crc != d->check_crc) d->damaged = 1;
  return RC_OK;
}

// The decoder has ended: it is closed and, with a check set, its output
// checked.
rc_t finish(hOBJ h) {
  Data* d = D(h);
  if (d->decoder) CloseObject(d->decoder);
  d->decoder = nullptr;
  d->state |= kFinished;
  return d->checking && !d->damaged ? check_decoded(d) : RC_OK;
}

// A decoder failure with a check set: what was decoded stays readable and
// the stream is damaged.  A stop answer is passed on.
bool keep_after_failure(hOBJ h, rc_t r) {
  Data* d = D(h);
  if (!d->checking || r == RC_STOP) return false;
  seqio::Flush(d->seq);
  d->damaged = 1;
  finish(h);
  return true;
}

rc_t produce_all(hOBJ h) {
  Data* d = D(h);
  if (!d->decoder) return RC_NOT_READY;
  uint64_t produced = 0;
  rc_t r = transformer::Process(d->decoder, &produced);
  if (succeeded(r)) {
    rc_t f = seqio::Flush(d->seq);
    if (failed(f)) return f;
    f = finish(h);
    if (failed(f)) return f;
  } else if (keep_after_failure(h, r)) {
    return RC_OK;
  }
  return r;
}

// Runs the decoder for at least n more bytes (kAll: to the end).
rc_t produce(hOBJ h, uint32_t n) {
  Data* d = D(h);
  if (d->state & kFinished) return RC_OK;
  if (!d->decoder) return RC_NOT_READY;
  if (n == kAll && !(d->state & kStepping)) return produce_all(h);
  if (n < d->step) n = d->step;
  uint32_t produced = 0;
  rc_t r = transformer::ProcessChunk(d->decoder, &produced, n);
  if (r == RC_NO_METHOD) return produce_all(h);
  d->state |= kStepping;
  if (failed(r)) return keep_after_failure(h, r) ? RC_OK : r;
  rc_t f = seqio::Flush(d->seq);
  if (failed(f)) return r == RC_OK ? f : r;
  d->decoded += produced;
  if (produced < n || r == RC_END_OF_DATA) {
    f = finish(h);
    if (failed(f)) return f;
  }
  return r;
}

// Decodes until the data up to `end` exists (or the decoder ends).
rc_t produce_to(hOBJ h, uint64_t end) {
  Data* d = D(h);
  rc_t r = RC_OK;
  // A gap beyond the 32-bit amount is served in several steps.
  while (!(d->state & kFinished) && d->decoded < end && succeeded(r)) {
    uint64_t want = end - d->decoded;
    uint32_t n = want >= kAll ? kAll - 1 : static_cast<uint32_t>(want);
    uint64_t before = d->decoded;
    r = produce(h, n);
    if (!(d->state & kFinished) && d->decoded == before) break;
  }
  return r;
}

// Whether a read of damaged data that ended at `end` reached their end: the
// last byte decoded, or the size that the check gives, whichever is first.
bool reaches_damaged_end(Data* d, uint64_t end) {
  uint64_t size = 0;
  if (failed(io::GetSize(d->temp, &size, 0))) return true;
  return end >= size || end >= d->check_size;
}

rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size) {
  Data* d = D(h);
  uint32_t got = 0;
  rc_t r = RC_OK;
  const uint64_t end = offset + size;
  if (!(d->state & kFinished) && d->decoded < end) r = produce_to(h, end);
  // A decoder that has given all the checked size may not know yet that it
  // is done: it is run to its end, which makes the check.
  if (succeeded(r) && !(d->state & kFinished) && d->checking && end >= d->check_size) r = produce(h, kAll);
  if (succeeded(r)) r = io::SeekRead(d->temp, &got, offset, buf, size);
  // Damaged data end with an error, not with the end of the data, and so
  // does the read that brings their last byte.
  if (d->damaged && (r == RC_END_OF_DATA || (r == RC_OK && reaches_damaged_end(d, offset + got)))) r = RC_CORRUPT_DATA;
  if (done) *done = got;
  return r;
}

rc_t m_seek_write(hOBJ h, uint32_t* done, uint64_t offset, const void* buf, uint32_t size) {
  Data* d = D(h);
  if (!(d->access & io::ACCESS_WRITE)) return RC_WRITE_REFUSED;
  uint32_t put = 0;
  rc_t r = RC_OK;
  if (!(d->state & kFinished)) r = produce(h, kAll);
  if (succeeded(r)) {
    r = io::SeekWrite(d->temp, &put, offset, buf, size);
    if (succeeded(r)) d->state |= kChanged;
  }
  if (done) *done = put;
  return r;
}

rc_t m_get_size(hOBJ h, uint64_t* size, uint32_t kind) {
  Data* d = D(h);
  uint64_t s = 0;
  rc_t r = RC_OK;
  if ((d->state & kFinished) || kind == 0) {
    if (!(d->state & kFinished)) r = produce(h, kAll);
    if (succeeded(r)) r = io::GetSize(d->temp, &s, 0);
  } else {
    s = GetQwordProperty(d->decoder, PROP_AMOUNT);
  }
  if (size) *size = s;
  return r;
}

rc_t m_set_size(hOBJ h, uint64_t size) {
  Data* d = D(h);
  rc_t r = RC_OK;
  if (!(d->state & kFinished)) r = produce(h, kAll);
  if (failed(r)) return r;
  r = io::SetSize(d->temp, size);
  if (succeeded(r)) d->state |= kChanged;
  return r;
}

rc_t m_flush(hOBJ h) {
  Data* d = D(h);
  if (!d->encoder || !(d->state & kChanged)) return RC_OK;
  rc_t r = seqio::Flush(d->seq);
  // The encoder reads the temporary file from its start: the sequential
  // object stands wherever the decoder or the last write left it.
  if (succeeded(r)) r = seqio::SetPos(d->seq, nullptr, 0);
  if (succeeded(r)) {
    uint64_t produced = 0;
    r = transformer::Process(d->encoder, &produced);
  }
  d->state &= ~kChanged;
  return r;
}

// ------------------------------------------------------------- properties
rc_t codec_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  Data* d = D(h);
  hOBJ v = nullptr;
  rc_t r = vxm::prop_set_value(out, buf, size, &v, sizeof v);
  if (failed(r) || !buf) return r;
  if (id == PROP_OVERSEER_DECODER) {
    d->decoder = v;
    r = v ? SetObjectProperty(v, PROP_DESTINATION, d->seq) : RC_OK;
  } else {
    d->encoder = v;
    r = v ? SetObjectProperty(v, PROP_SOURCE, d->seq) : RC_OK;
  }
  put_size(out, sizeof(hOBJ));
  return r;
}

rc_t check_crc_set(hOBJ h, uint32_t* out, uint32_t, const void* buf, uint32_t size) {
  Data* d = D(h);
  uint32_t v = 0;
  rc_t r = vxm::prop_set_value(out, buf, size, &v, 4);
  if (failed(r) || !buf) return r;
  d->check_crc = v;
  d->checking = 1;
  put_size(out, 4);
  return RC_OK;
}

rc_t access_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  Data* d = D(h);
  uint32_t v = 0;
  rc_t r = vxm::prop_set_value(out, buf, size, &v, 4);
  if (failed(r) || !buf) return r;
  if (d->parent) {
    r = SetDwordProperty(d->parent, PROP_ACCESS_MODE, v);
    if (failed(r)) return r;
  }
  d->access = v;
  put_size(out, 4);
  return RC_OK;
}

// Forwarded to the parent; without one the property is unavailable.
rc_t no_parent(uint32_t* out) {
  put_size(out, 0);
  return RC_PROP_UNAVAILABLE;
}
rc_t fwd_get(hOBJ h, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
  hOBJ parent = D(h)->parent;
  if (!parent) return no_parent(out);
  if (prop_type(id) == PT_STRING) return GetStringProperty(parent, out, id, buf, size, CP_SYSTEM);
  return GetProperty(parent, out, id, buf, size);
}
rc_t fwd_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  hOBJ parent = D(h)->parent;
  return parent ? SetProperty(parent, out, id, buf, size) : no_parent(out);
}

// ------------------------------------------------------------------ hooks
rc_t init_hook(hOBJ h) {
  Data* d = D(h);
  d->parent = FindAncestor(h, 0);
  rc_t r = vxm::open_temp_io(h, &d->temp);
  if (failed(r)) return r;
  return CreateReadyChild(d->temp, &d->seq, IID_SEQIO, 0);
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  d->step = 1024;
  rc_t r = RC_OK;
  if (d->decoder) r = CompleteChild(d->decoder);
  if (succeeded(r) && d->encoder) r = CompleteChild(d->encoder);
  return r;
}

rc_t close_hook(hOBJ h) {
  rc_t r = m_flush(h);
  if (failed(r)) vxm::PluginTrace(h, TRACE_ERROR, "overseer: encoding at close failed [%terr]", r);
  return RC_OK;
}

const char kDescription[] = "Overseer interface";

using Methods = vxm::io_methods<&m_seek_read, &m_seek_write, &m_get_size, &m_set_size, &m_flush>;

constexpr vxm::IoRegistration kRegistration{
    .pid = PID_OVERSEER, .version = 1, .vid = 79, .data_size = vxm::data_size<Data>()};

rc_t register_overseer(hOBJ root) {
  static const HookTable hooks{.init = &init_hook, .finish_init = &finish_init_hook, .close = &close_hook};
  constexpr uint32_t P = sizeof(hOBJ);
  static const PropEntry props[] = {
      vxm::version_row(1),
      vxm::description_row(kDescription),
      PropEntry{PROP_OVERSEER_DECODER, offsetof(Data, decoder), P, PM_RW, nullptr, &codec_set},
      prop_field(PROP_BASE_IO, offsetof(Data, parent), P, PM_RW),
      prop_fn(PROP_COMMON_0011, &fwd_get, &fwd_set),
      prop_field(PROP_OVERSEER_STEP, offsetof(Data, step), 4, PM_RW),
      PropEntry{PROP_ACCESS_MODE, offsetof(Data, access), 4, PM_RW, nullptr, &access_set},
      prop_fn(PROP_IO_FLAG_1004, &fwd_get, &fwd_set),
      prop_fn(PROP_IO_FLAGS, &fwd_get, &fwd_set),
      prop_fn(PROP_FLAG_1000, &fwd_get, &fwd_set),
      prop_fn(PROP_OPEN_MODE, &fwd_get, &fwd_set),
      prop_fn(PROP_FULL_NAME, &fwd_get, &fwd_set),
      prop_fn(PROP_PATH, &fwd_get, &fwd_set),
      prop_fn(PROP_NAME, &fwd_get, &fwd_set),
      prop_fn(PROP_IO_TAG, &fwd_get, &fwd_set),
      PropEntry{PROP_OVERSEER_ENCODER, offsetof(Data, encoder), P, PM_RW, nullptr, &codec_set},
      prop_field(PROP_OVERSEER_CHECK_SIZE, offsetof(Data, check_size), 8, PM_RW),
      PropEntry{PROP_OVERSEER_CHECK_CRC, offsetof(Data, check_crc), 4, PM_RW, nullptr, &check_crc_set},
  };
  return vxm::register_io(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(register_overseer, "IO")
