// patchwork: a read-only IO that joins ranges (segments) of other streams.
#include <cstddef>
#include <cstring>

#include "vxm/describe.h"
#include "vxm/window_names.h"

namespace {

using namespace vx;

constexpr uint32_t kNameSize = 260;

// One range of a base stream. Segments are kept in joined order without gaps: each start is the
// sum of the sizes before it, so sizes 10 and 5 give starts 0 and 10 and a total of 15.
struct Segment {
  hOBJ base;
  uint32_t size;
  uint64_t base_offset;
  uint64_t start;  // position in the joined stream
  Segment* next;
  // Kept in the first record only: the last record (appends go there) and
  // the record the last read ended in (a read that goes on from there does
  // not walk the list from its start).  A folder of tens of thousands of
  // blocks costs no more per segment than one of a few.
  Segment* last;
  Segment* hint;
};

struct Data {
  uint32_t tag;      // PROP_IO_TAG
  hOBJ base_io;      // PROP_BASE_IO, stored only
  uint8_t flag;      // PROP_IO_FLAG_1004
  hOBJ name_source;  // PROP_SEGMENT_NAME_SOURCE
  // Nonzero once completion has found a segment. It locks the segment list and the open mode until
  // PROP_SEGMENTS_CLEAR resets it.
  uint32_t opened;
  uint32_t access;
  char name[kNameSize];
  char path[kNameSize];
  uint32_t open_mode;
  uint64_t total;
  Segment* segments;
  // Offset and size wait here until PROP_SEGMENT_BASE turns them into a segment. They are not
  // reset afterwards, so the next segment reuses whichever of them is not set again.
  uint64_t pending_offset;
  uint32_t pending_size;
  hOBJ pending_base;
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

// Splits the request at segment borders and passes each piece to its base. With segments of 10 and
// 5 bytes, a read of 12 at offset 8 takes 2 bytes from the first and 5 from the second, then runs
// out of segments and returns RC_END_OF_DATA with a count of 7.
rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size) {
  Data* d = D(h);
  uint32_t local = 0;
  uint32_t* count_ptr = done ? done : &local;
  // This value survives only when size is 0 and the offset lies inside the stream, because the
  // loop is then not entered.
  rc_t r = RC_NO_METHOD;
  uint32_t read = 0;
  if (offset >= d->total) {
    *count_ptr = 0;
    return RC_END_OF_DATA;
  }
  char* dst = static_cast<char*>(buf);
  uint32_t remaining = size;
  Segment* seg = d->segments;
  // The hint serves only reads at or after its start. The list is singly linked, so an earlier
  // offset has to walk from the first record.
  if (seg && seg->hint && seg->hint->start <= offset) seg = seg->hint;
  while (remaining > 0) {
    while (seg && seg->start + seg->size <= offset) seg = seg->next;
    if (!seg) {
      r = RC_END_OF_DATA;
      break;
    }
    uint64_t in_seg = offset - seg->start;
    uint64_t avail = seg->size - in_seg;
    uint32_t count = remaining < avail ? remaining : static_cast<uint32_t>(avail);
    *count_ptr = 0;
    r = io::SeekRead(seg->base, count_ptr, seg->base_offset + in_seg, dst + read, count);
    // Clamped so that a base reporting more than was asked cannot make remaining wrap below zero.
    uint32_t got = *count_ptr > count ? count : *count_ptr;
    read += got;
    offset += got;
    remaining -= got;
    if (r != RC_OK) {
      // A real failure drops the whole count, including bytes already copied from earlier
      // segments; the end of a base keeps what was read.
      if (r != RC_END_OF_DATA) read = 0;
      break;
    }
    if (got == 0) {  // a base that answers success without bytes ends the read
      r = RC_END_OF_DATA;
      break;
    }
  }
  // When the walk ran off the end seg is null and the old hint stays.
  if (seg) d->segments->hint = seg;
  *count_ptr = read;
  return r;
}

rc_t m_seek_write(hOBJ h, uint32_t* done, uint64_t, const void*, uint32_t) {
  if (done) *done = 0;
  return RC_WRITE_REFUSED;
}
// Reports the declared sizes, even where a base holds fewer bytes than its segment claims.
rc_t m_get_size(hOBJ h, uint64_t* size, uint32_t) {
  if (size) *size = D(h)->total;
  return RC_OK;
}
rc_t m_set_size(hOBJ, uint64_t) { return RC_WRITE_REFUSED; }
rc_t m_flush(hOBJ) { return RC_WRITE_REFUSED; }

// The last and hint pointers live in the first record, so they go away with the list and cannot
// point to freed segments.
void clear_segments(hOBJ h) {
  Data* d = D(h);
  for (Segment* s = d->segments; s;) {
    Segment* n = s->next;
    FreeMemory(h, s);
    s = n;
  }
  d->segments = nullptr;
  d->total = 0;
}

rc_t segment_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  Data* d = D(h);
  // Handled before the lock check, since this is the way to reopen a completed object for new
  // segments. The value passed is not looked at.
  if (id == PROP_SEGMENTS_CLEAR) {
    d->opened = 0;
    clear_segments(h);
    put_size(out, 0);
    return RC_OK;
  }
  if (d->opened) {
    put_size(out, 0);
    return RC_PROP_LOCKED;
  }
  switch (id) {
    case PROP_SEGMENT_OFFSET:
      return vxm::prop_set_value(out, buf, size, &d->pending_offset, 8);
    case PROP_SEGMENT_SIZE:
      return vxm::prop_set_value(out, buf, size, &d->pending_size, 4);
    case PROP_SEGMENT_BASE: {
      hOBJ base = nullptr;
      rc_t r = vxm::prop_set_value(out, buf, size, &base, sizeof base);
      // A call without a buffer ends here and appends nothing.
      if (failed(r) || !buf) return r;
      d->pending_base = base;
      void* p = nullptr;
      r = AllocMemory(h, &p, sizeof(Segment));
      if (failed(r)) {
        put_size(out, 0);
        return r;
      }
      Segment* s = static_cast<Segment*>(p);
      *s = Segment{base, d->pending_size, d->pending_offset, d->total, nullptr, nullptr, nullptr};
      d->total += d->pending_size;
      if (d->segments) {
        d->segments->last->next = s;
        d->segments->last = s;
      } else {
        // The first record is its own last one, which lets the next append go through
        // segments->last without walking the list.
        s->last = s;
        d->segments = s;
      }
      put_size(out, 4);
      return RC_OK;
    }
    default:
      put_size(out, 0);
      return RC_PROP_UNKNOWN;
  }
}

// The open mode is locked once the stream is opened, the access mode then
// against a value with the lock bit; a change is announced to the stream
// itself.
rc_t set_mode(hOBJ h, uint32_t* out, bool open, const void* buf, uint32_t size) {
  Data* d = D(h);
  if (size < 4) {
    put_size(out, 4);
    return RC_SMALL_BUFFER;
  }
  uint32_t v;
  std::memcpy(&v, buf, 4);
  // The open mode is refused for any value once opened; the access mode is refused only if the new
  // value carries the lock bit.
  if (open ? d->opened != 0 : ((v & io::ACCESS_LOCKED) && d->opened)) {
    put_size(out, 0);
    return RC_PROP_LOCKED;
  }
  return vxm::store_mode(h, out, open, open ? &d->open_mode : &d->access, buf, size);
}

using Names = vxm::window_names<Data, kNameSize, &set_mode>;

// Completion needs at least one segment, though one of size 0 is enough. Without any it returns
// RC_NOT_READY and leaves the list open for more.
rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  rc_t r = RC_NOT_READY;
  if (d->segments) {
    d->opened = 1;
    r = RC_OK;
  }
  d->tag = GetDwordProperty(h, PROP_IO_TAG);
  // Only an unset access mode gets the default; a value stored earlier is kept.
  if (d->access == 0) d->access = io::ACCESS_RANGE_DEFAULT;
  return r;
}

const char kDescription[] = "MultiSLICER";

using Methods = vxm::io_methods<&m_seek_read, &m_seek_write, &m_get_size, &m_set_size, &m_flush>;

constexpr vxm::IoRegistration kRegistration{
    .pid = PID_PATCHWORK, .version = 2, .vid = 65, .data_size = vxm::data_size<Data>()};

rc_t register_patchwork(hOBJ root) {
  // Static storage keeps the hook and property tables valid after this function returns.
  static const HookTable hooks{.finish_init = &finish_init_hook};
  static const auto props =
      vxm::join(std::array{vxm::version_row(2), vxm::description_row(kDescription),
                           prop_field(PROP_IO_TAG, offsetof(Data, tag), 4, PM_RW)},
                Names::rows(),
                std::array{
                    prop_const(PROP_FLAG_1000, 0),
                    prop_const(PROP_IO_FLAGS, 0),
                    prop_field(PROP_BASE_IO, offsetof(Data, base_io), sizeof(hOBJ), PM_RW),
                    prop_field(PROP_IO_FLAG_1004, offsetof(Data, flag), 1, PM_RW),
                    prop_fn(PROP_SEGMENTS_CLEAR, nullptr, &segment_set),
                    prop_field(PROP_SEGMENT_NAME_SOURCE, offsetof(Data, name_source), sizeof(hOBJ), PM_WRITE),
                    prop_fn(PROP_SEGMENT_BASE, nullptr, &segment_set),
                    prop_fn(PROP_SEGMENT_SIZE, nullptr, &segment_set),
                    prop_fn(PROP_SEGMENT_OFFSET, nullptr, &segment_set),
                });
  return vxm::register_io(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(register_patchwork, "IO")
