// tapeflow: the SeqIO interface, buffered sequential reading and writing over
// the parent stream.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vxm/describe.h"

namespace {

using namespace vx;

// init_hook allocates a buffer of this size; it stays in use until PROP_BUFFER_SIZE sets another.
constexpr uint32_t kDefaultCapacity = 4096;
// As a range end it stands for an unlimited view. As the largest 64-bit value it also serves in
// the checks that keep offset sums from wrapping.
constexpr uint64_t kNoEnd = ~0ull;

// The stream position is buf_pos + cursor, whatever the buffer holds. Between calls cursor does
// not exceed valid, and valid does not exceed capacity. One buffer serves reads and writes, so
// switching from one use to the other goes through write_back, which empties it without moving
// that sum.
struct Data {
  uint64_t size;  // cached size (relative to the range while one is in force)
  // Cleared before an operation that may change the size, so that a failure halfway leads to a
  // fresh question to the base instead of a stale number.
  uint8_t size_known;
  // Set by m_read when data runs out and cleared by m_seek; m_check_eof trusts it before comparing
  // sizes.
  uint8_t end_reached;
  uint64_t buf_pos;  // stream position of the buffer's first byte
  uint32_t capacity;
  // Bound of cursor for buffered writes. It is 0 while the buffer is empty or was filled by a
  // read, which forces the next write through the decisions in m_write.
  uint32_t write_limit;
  uint32_t cursor;
  uint32_t valid;
  uint32_t wanted_capacity;  // PROP_BUFFER_SIZE
  // Highest kind of write that has gone directly to the base: 1 overwrites inside the data, 2
  // reaches past the end, 3 starts beyond it. m_write buffers a write when its kind is not above
  // this value.
  uint8_t write_state;
  int8_t byte_order;      // PROP_BYTE_ORDER
  int8_t read_direction;  // PROP_READ_DIRECTION
  // Derived from byte_order by set_order, 1 when the order is -1. The scalar reads and writes test
  // this flag and not the property field; backward relates to read_direction in the same way.
  uint8_t swap;
  uint8_t backward;
  uint8_t readable;
  uint8_t writable;
  uint8_t read_buffering;
  uint8_t write_buffering;
  uint8_t dirty;
  uint8_t range_on;
  uint64_t range_start;
  uint64_t range_end;
  uint64_t range_len;
  uint32_t keep;
  hOBJ base;          // PROP_BASE_IO
  uint32_t access;    // PROP_ACCESS_MODE as last read from the base
  uint32_t io_flags;  // PROP_IO_FLAGS as last read from the base
  uint32_t tag;       // PROP_IO_TAG
  uint8_t* buffer;
  // Holds the first such failure; later ones do not replace it until m_flush has returned and
  // cleared it.
  rc_t pending;  // a failed write-back not reported yet
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

// One transfer between the object and its base, through the range.
rc_t transfer(Data* d, bool write, uint64_t pos, void* buf, uint32_t n, uint32_t* done) {
  *done = 0;
  // Positions are relative to range_start while a range is on. With the range 100 to 200, a
  // request for 10 bytes at 95 becomes p = 195 with room = 5, so 5 bytes move and the result is
  // RC_END_OF_DATA.
  uint64_t p = pos;
  bool cut = false;
  if (d->range_on) {
    // Checked before the addition below, which could otherwise wrap round to a small base
    // position.
    if (pos > kNoEnd - d->range_start) return RC_END_OF_DATA;
    p = d->range_start + pos;
    if (p > d->range_end) return RC_END_OF_DATA;
    uint64_t room = d->range_end - p;
    if (n > room) {
      n = static_cast<uint32_t>(room);
      cut = true;
    }
  }
  rc_t r = write ? io::SeekWrite(d->base, done, p, buf, n) : io::SeekRead(d->base, done, p, buf, n);
  // A cut request reports the end even though the base did all it was asked; an error from the
  // base is kept as it is.
  if (cut && r == RC_OK) r = RC_END_OF_DATA;
  return r;
}

// Ends the buffer's present use: dirty bytes go to the stream, the buffer
// then starts empty at the current position.
rc_t write_back(Data* d) {
  // The base position comes from buf_pos, so the transfer has to come before buf_pos moves on.
  // With buf_pos 100, cursor 8 and valid 20, all 20 bytes go out at 100 and the buffer restarts
  // empty at 108.
  rc_t r = RC_OK;
  if (d->dirty && d->valid) {
    uint32_t done = 0;
    r = transfer(d, true, d->buf_pos, d->buffer, d->valid, &done);
    // A short write with a success code would lose the tail unnoticed, because the buffer is
    // emptied below in any case.
    if (succeeded(r) && done < d->valid) r = RC_WRITE_FAILED;
  }
  d->dirty = 0;
  d->buf_pos += d->cursor;
  d->cursor = d->valid = d->write_limit = 0;
  return r;
}

// A write-back inside another operation: its failure is kept for Flush.
void write_back_keep(Data* d) {
  rc_t r = write_back(d);
  if (failed(r) && succeeded(d->pending)) d->pending = r;
}

// Takes the permissions and buffering flags from the base; if the base cannot tell, the earlier
// flags stay. The write state restarts at 0, so under the new mode each kind of write has to go
// through directly again before it is buffered.
void refresh_modes(Data* d) {
  uint32_t access = 0;
  if (succeeded(GetProperty(d->base, nullptr, PROP_ACCESS_MODE, &access, 4))) {
    d->access = access;
    d->readable = (access & io::ACCESS_READ) != 0;
    d->writable = (access & io::ACCESS_WRITE) != 0;
    d->read_buffering = (access & io::ACCESS_NO_READ_BUFFER) == 0;
    d->write_buffering = (access & io::ACCESS_NO_WRITE_BUFFER) == 0;
  }
  d->write_state = 0;
}

// Writes the buffer back first so that the base counts bytes still held here. Kind 0 is answered
// from the cache when that is valid; other kinds ask the base each time and leave the cache alone.
rc_t size_of(Data* d, uint64_t* out, uint32_t kind) {
  write_back_keep(d);
  if (!d->size_known || kind != 0) {
    uint64_t s = 0;
    rc_t r = io::GetSize(d->base, &s, kind);
    if (failed(r)) {
      *out = 0;
      return r;
    }
    // Clips the base size to the range. For the range 100 to 200, a base of 150 bytes gives 50,
    // one of 1000 gives 100, and one of 80 gives 0.
    if (d->range_on) s = s <= d->range_start ? 0 : std::min(s, d->range_end) - d->range_start;
    if (kind != 0) {
      *out = s;
      return RC_OK;
    }
    d->size = s;
    d->size_known = 1;
  }
  *out = d->size;
  return RC_OK;
}

// ------------------------------------------------------------ IO methods
rc_t m_seek_access(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size, bool write) {
  // Random access that leaves the stream position alone. A request overlapping the buffer is split
  // in up to three parts, because the buffer may hold newer bytes than the base. With the buffer
  // at 100 to 110, a request for 95 to 120 transfers 5 bytes, copies 10 and transfers the last 10.
  Data* d = D(h);
  uint32_t local = 0;
  uint32_t& total = done ? *done : local;
  total = 0;
  if (write ? !d->writable : !d->readable) return write ? RC_WRITE_REFUSED : RC_MODE_FORBIDS;
  if (!buf) return RC_BAD_ARGUMENT;
  // Keeps offset + size from wrapping, on which the overlap tests below depend.
  if (offset > kNoEnd - size) return RC_OUTSIDE_OBJECT;
  uint64_t end = offset + size;
  uint64_t bstart = d->buf_pos, bend = d->buf_pos + d->valid;
  char* p = static_cast<char*>(buf);
  if (d->valid == 0 || end <= bstart || offset >= bend) return transfer(d, write, offset, buf, size, &total);
  rc_t r = RC_OK;
  if (offset < bstart) {
    uint32_t n = static_cast<uint32_t>(bstart - offset), got = 0;
    r = transfer(d, write, offset, p, n, &got);
    total += got;
    // Stops before the overlapping part, so that the reported count describes an unbroken run from
    // offset.
    if (r != RC_OK || got < n) return r == RC_OK ? RC_END_OF_DATA : r;
  }
  uint64_t s = std::max(offset, bstart), e = std::min(end, bend);
  uint32_t n = static_cast<uint32_t>(e - s);
  if (write) {
    std::memcpy(d->buffer + (s - bstart), p + (s - offset), n);
    // The overlapped bytes change in the buffer and reach the base at the next write_back, which
    // sends the whole valid part even if a read had filled it.
    d->dirty = 1;
  } else {
    std::memcpy(p + (s - offset), d->buffer + (s - bstart), n);
  }
  total += n;
  if (end > e) {
    uint32_t rest = static_cast<uint32_t>(end - e), got = 0;
    r = transfer(d, write, e, p + (e - offset), rest, &got);
    total += got;
  }
  return r;
}
rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size) {
  return m_seek_access(h, done, offset, buf, size, false);
}
rc_t m_seek_write(hOBJ h, uint32_t* done, uint64_t offset, const void* buf, uint32_t size) {
  return m_seek_access(h, done, offset, const_cast<void*>(buf), size, true);
}
rc_t m_get_size(hOBJ h, uint64_t* size, uint32_t kind) {
  uint64_t s = 0;
  rc_t r = size_of(D(h), &s, kind);
  if (size) *size = s;
  return r;
}
rc_t m_set_size(hOBJ h, uint64_t size) {
  Data* d = D(h);
  // The new size applies to the whole base and not to the range, so it is refused while a range is
  // on.
  if (d->range_on) return RC_MODE_FORBIDS;
  // Done before resizing, since buffered bytes written afterwards could make the stream grow
  // again.
  write_back_keep(d);
  d->size_known = 0;
  rc_t r = io::SetSize(d->base, size);
  if (succeeded(r)) {
    d->size = size;
    d->size_known = 1;
  }
  return r;
}
rc_t m_flush(hOBJ h) {
  Data* d = D(h);
  // Reports the failure of this write-back if there is one, otherwise the one kept in pending.
  // Either way pending is cleared, so a failure is returned once.
  rc_t r = write_back(d);
  if (succeeded(r) && failed(d->pending)) r = d->pending;
  d->pending = RC_OK;
  return r;
}

// --------------------------------------------------------- sequential read
rc_t m_read(hOBJ h, uint32_t* done, void* buf, uint32_t size) {
  // Each pass either copies from the buffer, reads straight into the caller's memory, or refills
  // the buffer and lets the next pass copy from it. A request can therefore take its first bytes
  // from the old buffer and the rest from the base.
  Data* d = D(h);
  uint32_t local = 0;
  uint32_t& copied = done ? *done : local;
  copied = 0;
  if (!d->readable) return RC_MODE_FORBIDS;
  if (!buf) return RC_BAD_ARGUMENT;
  char* dst = static_cast<char*>(buf);
  rc_t r = RC_OK;
  while (copied < size && r == RC_OK) {
    if (d->cursor < d->valid) {
      uint32_t n = std::min(d->valid - d->cursor, size - copied);
      std::memcpy(dst + copied, d->buffer + d->cursor, n);
      d->cursor += n;
      copied += n;
      continue;
    }
    write_back_keep(d);
    uint32_t remaining = size - copied;
    // More than a bufferful skips the extra copy. With capacity 0 every non-empty request takes
    // this path.
    if (remaining > d->capacity || !d->read_buffering) {
      uint32_t got = 0;
      r = transfer(d, false, d->buf_pos, dst + copied, remaining, &got);
      // A base that answers RC_OK with no bytes would otherwise keep the loop running for ever.
      if (r == RC_OK && got == 0) r = RC_END_OF_DATA;
      d->buf_pos += got;
      copied += got;
      if (r == RC_END_OF_DATA) d->end_reached = 1;
      continue;
    }
    // Places the window so that bytes before the position are loaded too, which lets steps
    // backwards stay in the buffer. With capacity 4096, position 10000 gives buf_pos 7952 and
    // cursor 2048, while position 1000 gives buf_pos 0 and cursor 1000.
    if (d->backward) {
      uint32_t half = d->capacity / 2;
      if (d->buf_pos >= half) {
        d->buf_pos -= half;
        d->cursor = half;
      } else {
        d->cursor = static_cast<uint32_t>(d->buf_pos);
        d->buf_pos = 0;
      }
    }
    uint32_t got = 0;
    rc_t rr = transfer(d, false, d->buf_pos, d->buffer, d->capacity, &got);
    d->valid = got;
    if (failed(rr)) {
      d->valid = 0;
      d->cursor = 0;
      r = rr;
    } else if (got == 0 || d->cursor >= got) {
      if (d->cursor > got) d->cursor = got;
      r = RC_END_OF_DATA;
      d->end_reached = 1;
    } else if (rr == RC_END_OF_DATA) {
      // A short fill still has bytes to hand out, so the end is only noted here and r stays RC_OK
      // for the next pass.
      d->end_reached = 1;
    }
  }
  if (r == RC_OK && copied < size) r = RC_END_OF_DATA;
  return r;
}

template <class T>
rc_t read_scalar(hOBJ h, T* value) {
  // Copies straight from the buffer when the whole value lies in it; otherwise m_read collects it
  // across refills. The value starts at 0, so bytes missing at the end read as zero, and it is
  // stored even when the result is an error.
  Data* d = D(h);
  T v = 0;
  rc_t r;
  if (!d->readable) {
    r = RC_MODE_FORBIDS;
  } else if (d->cursor + sizeof(T) <= d->valid) {
    std::memcpy(&v, d->buffer + d->cursor, sizeof(T));
    d->cursor += sizeof(T);
    r = RC_OK;
  } else {
    r = m_read(h, nullptr, &v, sizeof(T));
  }
  // Reverses the full width, including any zero bytes that stand for missing data.
  if (d->swap && sizeof(T) > 1) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    std::reverse(b, b + sizeof(T));
    std::memcpy(&v, b, sizeof(T));
  }
  if (value) *value = v;
  return r;
}
rc_t m_read_byte(hOBJ h, uint8_t* v) { return read_scalar(h, v); }
rc_t m_read_word(hOBJ h, uint16_t* v) { return read_scalar(h, v); }
rc_t m_read_dword(hOBJ h, uint32_t* v) { return read_scalar(h, v); }
rc_t m_read_qword(hOBJ h, uint64_t* v) { return read_scalar(h, v); }

// -------------------------------------------------------- sequential write
rc_t m_write(hOBJ h, uint32_t* done, const void* buf, uint32_t size) {
  // Buffered bytes are taken while cursor is below write_limit. Once that is used up, the buffer
  // is written back and the rest goes out directly or opens a new buffered stretch, whose limit
  // the next pass uses.
  Data* d = D(h);
  uint32_t local = 0;
  uint32_t& taken = done ? *done : local;
  taken = 0;
  if (!d->writable) return RC_MODE_FORBIDS;
  if (!buf) return RC_BAD_ARGUMENT;
  const char* src = static_cast<const char*>(buf);
  rc_t r = RC_OK;
  while (taken < size && r == RC_OK) {
    if (d->cursor < d->write_limit) {
      uint32_t n = std::min(d->write_limit - d->cursor, size - taken);
      std::memcpy(d->buffer + d->cursor, src + taken, n);
      d->cursor += n;
      taken += n;
      if (d->cursor > d->valid) d->valid = d->cursor;
      d->dirty = 1;
      continue;
    }
    // Leaves cursor at 0, so from here on buf_pos alone is the stream position.
    write_back_keep(d);
    uint32_t remaining = size - taken;
    bool direct = remaining > d->capacity || !d->write_buffering;
    uint8_t kind = 0;
    if (!direct) {
      uint64_t sz = 0;
      r = size_of(d, &sz, 0);
      if (failed(r)) break;
      // With 100 bytes of data, writing 4 bytes at 10 is kind 1, at 98 or at 100 it is kind 2, and
      // at 101 it is kind 3.
      kind = d->buf_pos > sz ? 3 : (d->buf_pos + remaining > sz ? 2 : 1);
      // The write will change the size, so the cached one must not survive, whether the bytes are
      // buffered or fail to go out.
      if (kind >= 2) d->size_known = 0;
      if (d->write_state < kind) {
        // The first write of a higher kind goes straight to the base, so that its error is
        // returned by this call and not by a later m_flush.
        direct = true;
      } else {
        // A buffered overwrite stops at the end of the data: at position 4 of 100 bytes with
        // capacity 4096 the limit is 96. The next byte after that is classified afresh as an
        // extension. The limit is at least 1 in both cases, so the loop advances.
        d->write_limit =
            (kind == 1 && d->buf_pos + d->capacity > sz) ? static_cast<uint32_t>(sz - d->buf_pos) : d->capacity;
        continue;
      }
    }
    uint32_t put = 0;
    r = transfer(d, true, d->buf_pos, const_cast<char*>(src + taken), remaining, &put);
    d->buf_pos += put;
    taken += put;
    // Prevents an endless loop when the base accepts nothing yet reports success.
    if (r == RC_OK && put == 0) r = RC_WRITE_FAILED;
    if (succeeded(r) && kind) {
      d->write_state = kind;
      if (!d->size_known) {
        // Kinds 2 and 3 cleared the cached size above, and a completed write of either kind ends
        // at the new end of the data.
        d->size = d->buf_pos;
        d->size_known = 1;
      }
    } else if (d->size_known && d->buf_pos > d->size) {
      d->size = d->buf_pos;
    }
  }
  return r;
}

template <class T>
rc_t write_scalar(hOBJ h, T v) {
  // Room below write_limit means m_write has already classified this stretch, so the bytes can go
  // straight into the buffer. Without room, m_write decides again. The bytes are swapped before
  // storing, so a later change of byte order does not touch what is buffered.
  Data* d = D(h);
  if (!d->writable) return RC_MODE_FORBIDS;
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  if (d->swap && sizeof(T) > 1) std::reverse(b, b + sizeof(T));
  if (d->cursor + sizeof(T) <= d->write_limit) {
    std::memcpy(d->buffer + d->cursor, b, sizeof(T));
    d->cursor += sizeof(T);
    if (d->cursor > d->valid) d->valid = d->cursor;
    d->dirty = 1;
    return RC_OK;
  }
  return m_write(h, nullptr, b, sizeof(T));
}
rc_t m_write_byte(hOBJ h, uint8_t v) { return write_scalar(h, v); }
rc_t m_write_word(hOBJ h, uint16_t v) { return write_scalar(h, v); }
rc_t m_write_dword(hOBJ h, uint32_t v) { return write_scalar(h, v); }
rc_t m_write_qword(hOBJ h, uint64_t v) { return write_scalar(h, v); }

// ------------------------------------------------------------ positioning
rc_t m_set_pos(hOBJ h, uint64_t* out, uint64_t pos) {
  // A position inside the valid bytes just moves the cursor and keeps the buffer, dirty or not.
  // Any other position writes it back and restarts there without asking the base, so a position
  // past the end is accepted and a failed write-back shows up at m_flush.
  Data* d = D(h);
  if (pos >= d->buf_pos && pos - d->buf_pos < d->valid) {
    d->cursor = static_cast<uint32_t>(pos - d->buf_pos);
  } else {
    write_back_keep(d);
    d->buf_pos = pos;
  }
  if (out) *out = pos;
  return RC_OK;
}
rc_t m_seek(hOBJ h, uint64_t* out, uint64_t offset, uint32_t origin) {
  Data* d = D(h);
  // Turns the four origins into an absolute target and leaves the move to m_set_pos. On an error
  // the position stays where it was and *out is 0.
  d->end_reached = 0;
  uint64_t current = d->buf_pos + d->cursor;
  uint64_t target = 0;
  rc_t r = RC_OK;
  switch (origin) {
    case seqio::ORIGIN_START:
      target = offset;
      break;
    case seqio::ORIGIN_FORWARD:
      if (offset > kNoEnd - current) r = RC_OUTSIDE_OBJECT;
      target = current + offset;
      break;
    case seqio::ORIGIN_FROM_END: {
      // Forces a fresh size from the base. With 100 bytes, offset 30 leads to 70, and 101 is
      // refused as before the start.
      d->size_known = 0;
      uint64_t size = 0;
      r = size_of(d, &size, 0);
      if (succeeded(r)) {
        if (offset > size) r = RC_BEFORE_START;
        else target = size - offset;
      }
      break;
    }
    case seqio::ORIGIN_BACK:
      if (offset > current) r = RC_BEFORE_START;
      else target = current - offset;
      break;
    default:
      r = RC_BAD_ARGUMENT;
  }
  if (failed(r)) {
    if (out) *out = 0;
    return r;
  }
  return m_set_pos(h, out, target);
}
rc_t m_seek_forward(hOBJ h, uint64_t* out, uint64_t o) { return m_seek(h, out, o, seqio::ORIGIN_FORWARD); }
rc_t m_seek_back(hOBJ h, uint64_t* out, uint64_t o) { return m_seek(h, out, o, seqio::ORIGIN_BACK); }
rc_t m_seek_from_end(hOBJ h, uint64_t* out, uint64_t o) { return m_seek(h, out, o, seqio::ORIGIN_FROM_END); }

rc_t m_truncate(hOBJ h, uint64_t* out) {
  Data* d = D(h);
  if (out) *out = 0;
  // Cutting the base through a range would drop what lies behind the range.
  if (d->range_on) return RC_MODE_FORBIDS;
  // Also moves buf_pos to the current position, which is what the calls below use as the new size.
  write_back_keep(d);
  d->size_known = 0;
  rc_t r = io::SetSize(d->base, d->buf_pos);
  if (succeeded(r)) {
    d->size = d->buf_pos;
    d->size_known = 1;
    if (out) *out = d->buf_pos;
  }
  return r;
}

rc_t m_check_eof(hOBJ h) {
  Data* d = D(h);
  // Unread bytes in the buffer answer the question without asking the base for its size.
  if (d->cursor != d->valid) return RC_OK;
  if (d->end_reached) return RC_END_OF_DATA;
  uint64_t size = 0;
  if (!d->size_known) {
    rc_t r = size_of(d, &size, 0);
    if (failed(r)) return r;
  }
  return d->buf_pos + d->valid >= d->size ? RC_END_OF_DATA : RC_OK;
}

rc_t m_set_range(hOBJ h, uint64_t start, uint64_t end) {
  Data* d = D(h);
  if (start > end) return RC_BAD_ARGUMENT;
  // Has to run before the range fields change, because transfer would send the old bytes through
  // the new range. The position keeps its number and from now on counts from the new start.
  write_back_keep(d);
  d->range_start = start;
  d->range_end = end;
  d->range_len = end - start;
  // The pair 0 and kNoEnd switches the range off. Equal start and end are accepted and give an
  // empty view.
  d->range_on = !(start == 0 && end == kNoEnd);
  d->size_known = 0;
  return RC_OK;
}

// -------------------------------------------------------------- properties
rc_t set_order(hOBJ h, uint32_t* out, const void* buf, uint32_t size, int8_t* field, uint8_t* flag) {
  // A null buffer with size 0 succeeds and changes nothing; just one of the two missing is an
  // error. Only the first byte is read, however large size is.
  if (!buf || !size) {
    put_size(out, 0);
    return buf || size ? RC_BAD_ARGUMENT : RC_OK;
  }
  int8_t v;
  std::memcpy(&v, buf, 1);
  int8_t now = *flag ? -1 : 1;
  // Zero toggles: an order of 1 becomes -1 and the next zero brings back 1.
  if (v == 0) v = static_cast<int8_t>(-now);
  if (v != 1 && v != -1) {
    *field = now;
    put_size(out, 0);
    return RC_BAD_ARGUMENT;
  }
  *field = v;
  *flag = v == -1;
  put_size(out, 1);
  return RC_OK;
}

rc_t prop_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  Data* d = D(h);
  switch (id) {
    case PROP_BYTE_ORDER:
      return set_order(h, out, buf, size, &d->byte_order, &d->swap);
    case PROP_READ_DIRECTION:
      return set_order(h, out, buf, size, &d->read_direction, &d->backward);
    case PROP_BUFFER_SIZE: {
      uint32_t v = 0;
      rc_t r = vxm::prop_set_value(out, buf, size, &v, 4);
      if (failed(r) || !buf) return r;
      d->wanted_capacity = v;
      // Empties the buffer before it is resized, so cursor, valid and write_limit are 0 and fit
      // any new capacity.
      write_back_keep(d);
      if (v != d->capacity) {
        void* p = d->buffer;
        // Capacity 0 still gets one byte of memory, so d->buffer stays a real block while reads
        // and writes go directly to the base.
        r = ReallocMemory(h, &p, d->buffer, v ? v : 1);
        if (failed(r)) {
          // The old buffer and capacity stay in use, so the readable property goes back to match
          // them.
          d->wanted_capacity = d->capacity;
          put_size(out, 0);
          return r;
        }
        d->buffer = static_cast<uint8_t*>(p);
        d->capacity = v;
      }
      put_size(out, 4);
      return RC_OK;
    }
    case PROP_ACCESS_MODE: {
      // Buffered bytes go out under the old mode, since the new one may no longer allow writing.
      write_back_keep(d);
      rc_t r = SetProperty(d->base, out, id, buf, size);
      if (succeeded(r) && buf) refresh_modes(d);
      return r;
    }
    default: {  // forwarded
      rc_t r = SetProperty(d->base, out, id, buf, size);
      if (succeeded(r) && buf && size == 4) std::memcpy(&d->keep, buf, 4);
      return r;
    }
  }
}

rc_t prop_get(hOBJ h, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
  Data* d = D(h);
  switch (id) {
    case PROP_ACCESS_MODE: {
      uint32_t v = 0;
      rc_t r = GetProperty(d->base, nullptr, PROP_ACCESS_MODE, &v, 4);
      if (failed(r)) {
        put_size(out, 0);
        return r;
      }
      d->access = v;
      // Permissions come from the base, but the two buffering bits are replaced by what this
      // object does, which can differ from the base after init_hook.
      v &= ~(io::ACCESS_NO_READ_BUFFER | io::ACCESS_NO_WRITE_BUFFER);
      if (!d->read_buffering) v |= io::ACCESS_NO_READ_BUFFER;
      if (!d->write_buffering) v |= io::ACCESS_NO_WRITE_BUFFER;
      return vxm::prop_get_value(out, buf, size, &v, 4);
    }
    case PROP_IO_FLAGS: {
      uint32_t v = 0;
      rc_t r = GetProperty(d->base, nullptr, PROP_IO_FLAGS, &v, 4);
      if (failed(r)) {
        put_size(out, 0);
        return r;
      }
      d->io_flags = v | 0x60;
      return vxm::prop_get_value(out, buf, size, &d->io_flags, 4);
    }
    default:
      return GetProperty(d->base, out, id, buf, size);
  }
}

// ------------------------------------------------------------------- hooks
rc_t init_hook(hOBJ h) {
  // The parent must offer IID_IO, as all transfers go through it. The check comes before the
  // allocation, so a wrong parent fails without a buffer to release.
  Data* d = D(h);
  d->base = FindAncestor(h, 0);
  rc_t r = CheckObject(h, d->base, IID_IO, 0, 0, 1);
  if (failed(r)) return r;
  void* p = nullptr;
  r = AllocMemory(h, &p, kDefaultCapacity);
  if (failed(r)) return r;
  d->buffer = static_cast<uint8_t*>(p);
  d->size_known = 0;
  d->keep = 0;
  refresh_modes(d);
  // Overrides what refresh_modes has just taken from the base: buffering starts switched on, and
  // the base's bits take effect when PROP_ACCESS_MODE is set.
  d->read_buffering = d->write_buffering = 1;
  d->write_state = 0;
  d->byte_order = 1;
  d->read_direction = 1;
  d->swap = d->backward = 0;
  d->capacity = d->wanted_capacity = kDefaultCapacity;
  d->write_limit = d->cursor = d->valid = 0;
  d->dirty = 0;
  d->range_start = 0;
  d->range_end = kNoEnd;
  d->range_len = kNoEnd;
  d->range_on = 0;
  d->buf_pos = 0;
  d->pending = RC_OK;
  d->tag = GetDwordProperty(d->base, PROP_IO_TAG);
  return RC_OK;
}

rc_t free_hook(hOBJ h) {
  // The last chance to report lost data: m_flush returns a failure of this write-back or an
  // earlier kept one. The buffer is released in either case, and the error is traced and returned.
  Data* d = D(h);
  rc_t r = m_flush(h);
  if (failed(r)) vxm::PluginTrace(h, TRACE_ERROR, "SeqIO: buffered data lost at close [%terr]", r);
  if (d->buffer) FreeMemory(h, d->buffer);
  d->buffer = nullptr;
  return r;
}

const char kDescription[] = "Sequential file I/O";

using Methods =
    vxm::methods_for<vxm::seqio_slots, &m_seek_read, &m_seek_write, &m_get_size, &m_set_size, &m_flush, &m_read,
                     &m_read_byte, &m_read_word, &m_read_dword, &m_read_qword, &m_write, &m_write_byte, &m_write_word,
                     &m_write_dword, &m_write_qword, &m_seek, &m_set_pos, &m_seek_forward, &m_seek_back,
                     &m_seek_from_end, &m_truncate, &m_check_eof, &m_set_range>;
// Compares the number of methods and not their order; the list above has to follow the slot order
// of the interface.
static_assert(Methods::count == seqio::METHOD_COUNT);

const char kRefused[] = "SeqIO(IID_SEQIO) registered [error=0x%08x]";
constexpr vxm::Registration kRegistration{.iid = IID_SEQIO,
                                          .pid = PID_TAPEFLOW,
                                          .version = 1,
                                          .vid = 64,
                                          .data_size = vxm::data_size<Data>(),
                                          .flags = 0x100,
                                          .refused = kRefused};

rc_t register_tapeflow(hOBJ root) {
  // The tables are static, so they remain valid after this function returns.
  static const HookTable hooks{.init = &init_hook, .free = &free_hook};
  static const PropEntry props[] = {
      vxm::version_row(2),
      vxm::description_row(kDescription),
      prop_const(PROP_COMPATIBLE_IID, IID_IO),
      prop_fn(PROP_NAME, &prop_get, &prop_set),
      prop_fn(PROP_PATH, &prop_get, &prop_set),
      prop_fn(PROP_FULL_NAME, &prop_get, &prop_set),
      prop_fn(PROP_OPEN_MODE, &prop_get, &prop_set),
      prop_fn(PROP_ACCESS_MODE, &prop_get, &prop_set),
      prop_fn(PROP_FLAG_1000, &prop_get, &prop_set),
      prop_fn(PROP_IO_FLAGS, &prop_get, nullptr),
      prop_field(PROP_BASE_IO, offsetof(Data, base), sizeof(hOBJ), PM_READ),
      prop_fn(PROP_IO_FLAG_1004, &prop_get, &prop_set),
      PropEntry{PROP_BYTE_ORDER, offsetof(Data, byte_order), 1, PM_RW, nullptr, &prop_set},
      PropEntry{PROP_READ_DIRECTION, offsetof(Data, read_direction), 1, PM_RW, nullptr, &prop_set},
      PropEntry{PROP_BUFFER_SIZE, offsetof(Data, wanted_capacity), 4, PM_RW, nullptr, &prop_set},
      prop_field(PROP_IO_TAG, offsetof(Data, tag), 4, PM_RW),
  };
  // The registration says version 1 where the property row says 2, as the
  // registration row of this plug-in has it.
  return vxm::register_interface(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  // This entry leaves *result alone until it has a code and returns 1 for any
  // non-negative one.
  if (reason == vxm::REASON_LOAD) {
    vxm::set_module_root(root);
    rc_t r = register_tapeflow(root);
    if (result) *result = r;
    return succeeded(r) ? 1 : 0;
  }
  if (reason == vxm::REASON_UNLOAD) vxm::set_module_root(nullptr);
  return 1;
}
