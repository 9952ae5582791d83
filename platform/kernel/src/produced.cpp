// The produced stream IID_IO / PID_PRODUCED: a read-only stream whose bytes a
// producer makes as they are read; and the consumed writer IID_SEQIO /
// PID_CONSUMED, whose bytes a consumer takes as they are written
// (framework/producer.h).
//
// Reads in order from offset 0 go straight to the producer with the reader's
// buffer.  The first read elsewhere, or a GetSize before the end was met,
// stages the content: the producer starts again and the whole of it goes
// into a temporary stream, a child of this one, which serves from then on.
// The producer's end (RC_END_OF_DATA or a failure) is kept and answered by
// every read that reaches it; a failure also by the read of the staged
// content that brings its last byte, so that a reader that stops at the
// size learns of it as one that reads in order does.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "framework/producer.h"
#include "kernel_impl.h"

namespace vxk {

namespace {

// Pieces in which the content is staged.
constexpr uint32_t kStageBlock = 256 * 1024;

struct KProduced {
  uint64_t pos = 0;      // bytes handed out straight
  bool ended = false;    // the producer's end was met
  rc_t end = vx::RC_OK;  // and what it was
  hOBJ staged = nullptr;
  uint64_t staged_size = 0;
};

struct ProducedData {
  KProduced* impl;
  vx::Producer* producer;  // PROP_PRODUCER
  uint32_t owned;          // the stream releases the producer
};

ProducedData* data_of(hOBJ h) { return static_cast<ProducedData*>(h->data); }

rc_t produced_init(hOBJ h) {
  ProducedData* d = data_of(h);
  d->impl = new (std::nothrow) KProduced();
  d->producer = nullptr;
  d->owned = 0;
  return d->impl ? vx::RC_OK : vx::RC_NO_MEMORY;
}

rc_t produced_finish(hOBJ h) {
  ProducedData* d = data_of(h);
  vx::Producer* p = d->producer;
  if (!p || !p->produce || !p->restart || !p->release) return vx::RC_NOT_READY;
  d->owned = 1;
  return vx::RC_OK;
}

rc_t produced_free(hOBJ h) {
  ProducedData* d = data_of(h);
  if (d->owned && d->producer) d->producer->release(d->producer);
  d->producer = nullptr;
  delete d->impl;
  d->impl = nullptr;
  return vx::RC_OK;
}

// One call of the producer, its count bounded by what was asked.  An answer
// of RC_OK without a byte would leave the reader waiting for ever: it ends
// the content as damaged.
rc_t produce(vx::Producer* p, uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  rc_t r = p->produce(p, buf, size, got);
  *got = std::min(*got, size);
  if (r == vx::RC_OK && *got == 0 && size) r = vx::RC_CORRUPT_DATA;
  return r;
}

// The answer of a read of `n` of `size` bytes that met the end `end`.
rc_t at_end(rc_t end, uint32_t n, uint32_t size) {
  if (end != vx::RC_END_OF_DATA) return end;
  return n < size ? vx::RC_END_OF_DATA : vx::RC_OK;
}

// The whole content into a temporary stream, from the producer's start.
rc_t stage(hOBJ h) {
  ProducedData* d = data_of(h);
  KProduced* s = d->impl;
  rc_t r = d->producer->restart(d->producer);
  if (vx::failed(r)) return r;
  hOBJ temp = nullptr;
  r = vx::CreateChild(h, &temp, vx::IID_IO, vx::PID_TEMPFILE);
  if (vx::failed(r)) return r;
  vx::SetDwordProperty(temp, vx::PROP_ACCESS_MODE, vx::io::ACCESS_READ | vx::io::ACCESS_WRITE);
  vx::SetDwordProperty(temp, vx::PROP_OPEN_MODE, vx::io::OPEN_TEMP);
  r = vx::CompleteChild(temp);
  if (vx::failed(r)) {
    vx::CloseObject(temp);  // a child that failed to complete is still ours
    return r;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kStageBlock]);
  if (!buf) {
    vx::CloseObject(temp);
    return vx::RC_NO_MEMORY;
  }
  uint64_t off = 0;
  for (;;) {
    uint32_t got = 0;
    rc_t p = produce(d->producer, buf.get(), kStageBlock, &got);
    if (got) {
      uint32_t put = 0;
      r = vx::io::SeekWrite(temp, &put, off, buf.get(), got);
      if (vx::succeeded(r) && put != got) r = vx::RC_WRITE_FAILED;
      if (vx::failed(r)) {
        vx::CloseObject(temp);
        return r;
      }
      off += got;
    }
    if (p != vx::RC_OK) {
      s->end = p;
      break;
    }
  }
  r = vx::io::Flush(temp);
  if (vx::failed(r)) {
    vx::CloseObject(temp);
    return r;
  }
  s->ended = true;
  s->staged = temp;
  s->staged_size = off;
  return vx::RC_OK;
}

rc_t produced_seek_read(hOBJ h, uint32_t* done, uint64_t off, void* buf, uint32_t size) {
  uint32_t local = 0;
  uint32_t& n = done ? *done : local;
  n = 0;
  if (!buf && size) return vx::RC_BAD_ARGUMENT;
  ProducedData* d = data_of(h);
  KProduced* s = d->impl;
  if (!d->owned) return vx::RC_NOT_READY;
  uint8_t* out = static_cast<uint8_t*>(buf);
  if (!s->staged && off == s->pos) {
    if (s->ended) return at_end(s->end, 0, size);
    while (n < size) {
      uint32_t got = 0;
      rc_t r = produce(d->producer, out + n, size - n, &got);
      n += got;
      s->pos += got;
      if (r != vx::RC_OK) {
        s->ended = true;
        s->end = r;
        return at_end(r, n, size);
      }
    }
    return vx::RC_OK;
  }
  if (!s->staged) {
    rc_t r = stage(h);
    if (vx::failed(r)) return r;
  }
  rc_t r = vx::io::SeekRead(s->staged, &n, off, buf, size);
  n = std::min(n, size);
  // The end of a content that ended in a failure answers that failure, and
  // so does the read that brings its last byte.
  const bool at_end =
      r == vx::RC_END_OF_DATA || r == vx::RC_OUTSIDE_OBJECT || (r == vx::RC_OK && off + n >= s->staged_size);
  if (at_end && s->end != vx::RC_END_OF_DATA) return s->end;
  return r;
}

rc_t produced_seek_write(hOBJ, uint32_t* done, uint64_t, const void*, uint32_t) {
  if (done) *done = 0;
  return vx::RC_WRITE_REFUSED;
}

rc_t produced_get_size(hOBJ h, uint64_t* size, uint32_t) {
  if (!size) return vx::RC_BAD_ARGUMENT;
  *size = 0;
  ProducedData* d = data_of(h);
  KProduced* s = d->impl;
  if (!d->owned) return vx::RC_NOT_READY;
  // Read to its end in order: the size is known without staging.
  if (!s->staged && s->ended) {
    *size = s->pos;
    return vx::RC_OK;
  }
  if (!s->staged) {
    rc_t r = stage(h);
    if (vx::failed(r)) return r;
  }
  return vx::io::GetSize(s->staged, size, 0);
}

rc_t produced_set_size(hOBJ, uint64_t) { return vx::RC_WRITE_REFUSED; }
rc_t produced_flush(hOBJ) { return vx::RC_OK; }

// ---------------------------------------------------- the consumed writer

struct ConsumedData {
  vx::Consumer* consumer;  // PROP_CONSUMER
  uint64_t size;           // bytes taken
};

ConsumedData* consumed_of(hOBJ h) { return static_cast<ConsumedData*>(h->data); }

rc_t consumed_finish(hOBJ h) {
  const vx::Consumer* c = consumed_of(h)->consumer;
  return c && c->consume ? vx::RC_OK : vx::RC_NOT_READY;
}

rc_t consumed_write(hOBJ h, uint32_t* done, const void* buf, uint32_t size) {
  uint32_t local = 0;
  uint32_t& n = done ? *done : local;
  n = 0;
  if (!buf && size) return vx::RC_BAD_ARGUMENT;
  ConsumedData* d = consumed_of(h);
  if (!d->consumer) return vx::RC_NOT_READY;
  if (size == 0) return vx::RC_OK;
  rc_t r = d->consumer->consume(d->consumer, static_cast<const uint8_t*>(buf), size);
  if (vx::failed(r)) return r;
  d->size += size;
  n = size;
  return vx::RC_OK;
}

rc_t consumed_seek_write(hOBJ h, uint32_t* done, uint64_t off, const void* buf, uint32_t size) {
  if (done) *done = 0;
  if (off != consumed_of(h)->size) return vx::RC_MODE_FORBIDS;  // only at the end
  return consumed_write(h, done, buf, size);
}

template <class T>
rc_t consumed_write_value(hOBJ h, T v) {
  uint8_t b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  uint32_t put = 0;
  return consumed_write(h, &put, b, sizeof b);
}

rc_t consumed_get_size(hOBJ h, uint64_t* size, uint32_t) {
  if (!size) return vx::RC_BAD_ARGUMENT;
  *size = consumed_of(h)->size;
  return vx::RC_OK;
}

rc_t consumed_set_size(hOBJ h, uint64_t size) {
  return size >= consumed_of(h)->size ? vx::RC_OK : vx::RC_WRITE_REFUSED;
}

rc_t consumed_flush(hOBJ) { return vx::RC_OK; }

// The position is always the end: moves that stay there are answered, any
// other is refused.
rc_t consumed_at(hOBJ h, uint64_t* pos, bool stays) {
  if (pos) *pos = consumed_of(h)->size;
  return stays ? vx::RC_OK : vx::RC_MODE_FORBIDS;
}
rc_t consumed_seek(hOBJ h, uint64_t* pos, uint64_t off, uint32_t origin) {
  const uint64_t end = consumed_of(h)->size;
  const bool stays = origin == vx::seqio::ORIGIN_START ? off == end : off == 0;
  return consumed_at(h, pos, stays);
}
rc_t consumed_set_pos(hOBJ h, uint64_t* pos, uint64_t value) {
  return consumed_at(h, pos, value == consumed_of(h)->size);
}
rc_t consumed_move(hOBJ h, uint64_t* pos, uint64_t by) { return consumed_at(h, pos, by == 0); }

rc_t consumed_refuse_read(hOBJ, uint32_t* done, uint64_t, void*, uint32_t) {
  if (done) *done = 0;
  return vx::RC_MODE_FORBIDS;
}
rc_t consumed_refuse_stream_read(hOBJ, uint32_t* done, void*, uint32_t) {
  if (done) *done = 0;
  return vx::RC_MODE_FORBIDS;
}
template <class T>
rc_t consumed_refuse_value(hOBJ, T*) {
  return vx::RC_MODE_FORBIDS;
}
rc_t consumed_truncate(hOBJ h, uint64_t* size) {
  if (size) *size = consumed_of(h)->size;
  return vx::RC_MODE_FORBIDS;
}
rc_t consumed_check_eof(hOBJ) { return vx::RC_OK; }
rc_t consumed_set_range(hOBJ, uint64_t, uint64_t) { return vx::RC_MODE_FORBIDS; }

const char kDescProduced[] = "produced stream";
const char kDescConsumed[] = "consumed writer";

}  // namespace

void register_produced_streams(Kernel::Impl& k) {
  vx::HookTable hooks{};
  hooks.init = &produced_init;
  hooks.finish_init = &produced_finish;
  hooks.free = &produced_free;
  std::vector<vx::AnyFn> m = {fn(&produced_seek_read), fn(&produced_seek_write), fn(&produced_get_size),
                              fn(&produced_set_size), fn(&produced_flush)};
  std::vector<vx::PropEntry> props = {
      vx::prop_const_ptr(vx::PROP_DESCRIPTION, kDescProduced, sizeof kDescProduced),
      vx::prop_field(vx::PROP_PRODUCER, offsetof(ProducedData, producer), sizeof(void*), vx::PM_RW | vx::PM_INIT_ONLY),
      vx::prop_const(vx::PROP_ACCESS_MODE, vx::io::ACCESS_READ, 4),
  };
  k.register_interface(vx::IID_IO, vx::PID_PRODUCED, 0, 1, 0, &hooks, vx::HOOK_TABLE_WORDS, m.data(),
                       static_cast<uint32_t>(m.size()), props.data(), static_cast<uint32_t>(props.size()),
                       sizeof(ProducedData), 0, true);

  vx::HookTable whooks{};
  whooks.finish_init = &consumed_finish;
  std::vector<vx::AnyFn> w(vx::seqio::METHOD_COUNT, nullptr);
  w[vx::seqio::SEEK_READ] = fn(&consumed_refuse_read);
  w[vx::seqio::SEEK_WRITE] = fn(&consumed_seek_write);
  w[vx::seqio::GET_SIZE] = fn(&consumed_get_size);
  w[vx::seqio::SET_SIZE] = fn(&consumed_set_size);
  w[vx::seqio::FLUSH] = fn(&consumed_flush);
  w[vx::seqio::READ] = fn(&consumed_refuse_stream_read);
  w[vx::seqio::READ_BYTE] = fn(&consumed_refuse_value<uint8_t>);
  w[vx::seqio::READ_WORD] = fn(&consumed_refuse_value<uint16_t>);
  w[vx::seqio::READ_DWORD] = fn(&consumed_refuse_value<uint32_t>);
  w[vx::seqio::READ_QWORD] = fn(&consumed_refuse_value<uint64_t>);
  w[vx::seqio::WRITE] = fn(&consumed_write);
  w[vx::seqio::WRITE_BYTE] = fn(&consumed_write_value<uint8_t>);
  w[vx::seqio::WRITE_WORD] = fn(&consumed_write_value<uint16_t>);
  w[vx::seqio::WRITE_DWORD] = fn(&consumed_write_value<uint32_t>);
  w[vx::seqio::WRITE_QWORD] = fn(&consumed_write_value<uint64_t>);
  w[vx::seqio::SEEK] = fn(&consumed_seek);
  w[vx::seqio::SET_POS] = fn(&consumed_set_pos);
  w[vx::seqio::SEEK_FORWARD] = fn(&consumed_move);
  w[vx::seqio::SEEK_BACK] = fn(&consumed_move);
  w[vx::seqio::SEEK_FROM_END] = fn(&consumed_move);
  w[vx::seqio::TRUNCATE] = fn(&consumed_truncate);
  w[vx::seqio::CHECK_EOF] = fn(&consumed_check_eof);
  w[vx::seqio::SET_RANGE] = fn(&consumed_set_range);
  std::vector<vx::PropEntry> wprops = {
      vx::prop_const_ptr(vx::PROP_DESCRIPTION, kDescConsumed, sizeof kDescConsumed),
      vx::prop_field(vx::PROP_CONSUMER, offsetof(ConsumedData, consumer), sizeof(void*), vx::PM_RW | vx::PM_INIT_ONLY),
      vx::prop_const(vx::PROP_ACCESS_MODE, vx::io::ACCESS_WRITE, 4),
  };
  k.register_interface(vx::IID_SEQIO, vx::PID_CONSUMED, 0, 1, 0, &whooks, vx::HOOK_TABLE_WORDS, w.data(),
                       static_cast<uint32_t>(w.size()), wprops.data(), static_cast<uint32_t>(wprops.size()),
                       sizeof(ConsumedData), 0, true);
}

}  // namespace vxk
