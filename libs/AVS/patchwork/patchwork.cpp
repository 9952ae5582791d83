// patchwork: a read-only IO that joins ranges (segments) of other streams.
#include <cstddef>
#include <cstring>

#include "vxm/glue.h"

namespace {

using namespace vx;

constexpr uint32_t kNameSize = 260;

struct Segment {
  hOBJ base;
  uint32_t size;
  uint64_t base_offset;
  uint64_t start;  // position in the joined stream
  Segment* next;
};

struct Data {
  uint32_t tag;            // PROP_IO_TAG
  hOBJ base_io;            // PROP_BASE_IO, stored only
  uint8_t flag;            // PROP_IO_FLAG_1004
  hOBJ name_source;        // PROP_SEGMENT_NAME_SOURCE
  uint32_t opened;
  uint32_t access;
  char name[kNameSize];
  char path[kNameSize];
  uint32_t open_mode;
  uint64_t total;
  Segment* segments;
  uint64_t pending_offset;
  uint32_t pending_size;
  hOBJ pending_base;
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size) {
  Data* d = D(h);
  uint32_t local = 0;
  uint32_t* count_ptr = done ? done : &local;
  rc_t r = RC_NO_METHOD;
  uint32_t read = 0;
  if (offset >= d->total) {
    *count_ptr = 0;
    return RC_END_OF_DATA;
  }
  char* dst = static_cast<char*>(buf);
  uint32_t remaining = size;
  Segment* seg = d->segments;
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
    uint32_t got = *count_ptr > count ? count : *count_ptr;
    read += got;
    offset += got;
    remaining -= got;
    if (r != RC_OK) {
      if (r != RC_END_OF_DATA) read = 0;
      break;
    }
    if (got == 0) {  // a base that answers success without bytes ends the read
      r = RC_END_OF_DATA;
      break;
    }
  }
  *count_ptr = read;
  return r;
}

rc_t m_seek_write(hOBJ h, uint32_t* done, uint64_t, const void*, uint32_t) {
  if (done) *done = 0;
  return RC_WRITE_REFUSED;
}
rc_t m_get_size(hOBJ h, uint64_t* size, uint32_t) {
  if (size) *size = D(h)->total;
  return RC_OK;
}
rc_t m_set_size(hOBJ, uint64_t) { return RC_WRITE_REFUSED; }
rc_t m_flush(hOBJ) { return RC_WRITE_REFUSED; }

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
      if (failed(r) || !buf) return r;
      d->pending_base = base;
      void* p = nullptr;
      r = AllocMemory(h, &p, sizeof(Segment));
      if (failed(r)) {
        put_size(out, 0);
        return r;
      }
      Segment* s = static_cast<Segment*>(p);
      *s = Segment{base, d->pending_size, d->pending_offset, d->total, nullptr};
      d->total += d->pending_size;
      Segment** link = &d->segments;
      while (*link) link = &(*link)->next;
      *link = s;
      put_size(out, 4);
      return RC_OK;
    }
    default:
      put_size(out, 0);
      return RC_PROP_UNKNOWN;
  }
}

rc_t name_from_source(Data* d, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
  uint32_t cp_id = id == PROP_NAME ? PROP_NAME_CODEPAGE : PROP_PATH_CODEPAGE;
  int32_t cp = CP_SYSTEM;
  GetProperty(d->name_source, nullptr, cp_id, &cp, 4);
  if (cp != CP_ANSI && cp != CP_SYSTEM && cp != CP_WIDE) cp = CP_SYSTEM;
  return GetStringProperty(d->name_source, out, id, buf, size, cp);
}

rc_t prop_get(hOBJ h, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
  Data* d = D(h);
  switch (classify_prop_request(buf, size)) {
    case PropRequest::Bad:
      put_size(out, 0);
      return RC_BAD_ARGUMENT;
    case PropRequest::SizeQuery:
      put_size(out, (id == PROP_OPEN_MODE || id == PROP_ACCESS_MODE) ? 4 : kNameSize);
      return RC_OK;
    case PropRequest::Transfer:
      break;
  }
  switch (id) {
    case PROP_NAME:
    case PROP_PATH: {
      const char* own = id == PROP_NAME ? d->name : d->path;
      if (own[0]) return vxm::prop_get_value(out, buf, size, own, static_cast<uint32_t>(strnlen(own, kNameSize) + 1));
      if (d->name_source) return name_from_source(d, out, id, buf, size);
      put_size(out, 0);
      return RC_BAD_ARGUMENT;
    }
    case PROP_FULL_NAME: {
      size_t lp = strnlen(d->path, kNameSize), ln = strnlen(d->name, kNameSize);
      if (size < lp + ln + 1) {
        put_size(out, 0);
        return RC_SMALL_BUFFER;
      }
      char* p = static_cast<char*>(buf);
      std::memcpy(p, d->path, lp);
      std::memcpy(p + lp, d->name, ln);
      p[lp + ln] = 0;
      put_size(out, static_cast<uint32_t>(lp + ln + 1));
      return RC_OK;
    }
    case PROP_OPEN_MODE:
      return vxm::prop_get_value(out, buf, size, &d->open_mode, 4);
    case PROP_ACCESS_MODE:
      return vxm::prop_get_value(out, buf, size, &d->access, 4);
    default:
      put_size(out, 0);
      return RC_PROP_UNKNOWN;
  }
}

rc_t prop_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  Data* d = D(h);
  switch (classify_prop_request(buf, size)) {
    case PropRequest::Bad:
      put_size(out, 0);
      return RC_BAD_ARGUMENT;
    case PropRequest::SizeQuery:
      put_size(out, (id == PROP_OPEN_MODE || id == PROP_ACCESS_MODE) ? 4 : (id == PROP_FULL_NAME ? 0 : kNameSize));
      return RC_OK;
    case PropRequest::Transfer:
      break;
  }
  switch (id) {
    case PROP_NAME:
    case PROP_PATH: {
      char* own = id == PROP_NAME ? d->name : d->path;
      if (size > kNameSize - 1) {
        put_size(out, kNameSize);
        return RC_SMALL_BUFFER;
      }
      std::memcpy(own, buf, size);
      own[size] = 0;
      put_size(out, size);
      return RC_OK;
    }
    case PROP_FULL_NAME:
      put_size(out, 0);
      return RC_PROP_READ_ONLY;
    case PROP_OPEN_MODE:
    case PROP_ACCESS_MODE: {
      bool open = id == PROP_OPEN_MODE;
      if (size < 4) {
        put_size(out, 4);
        return RC_SMALL_BUFFER;
      }
      uint32_t v;
      std::memcpy(&v, buf, 4);
      if (open ? d->opened != 0 : ((v & io::ACCESS_LOCKED) && d->opened)) {
        put_size(out, 0);
        return RC_PROP_LOCKED;
      }
      uint32_t* field = open ? &d->open_mode : &d->access;
      *field = v;
      put_size(out, 4);
      uint32_t* address = field;
      uint32_t msize = sizeof address;
      return SendMessage(h, MSG_CLASS_RANGE_REQUEST, open ? MSG_RANGE_OPEN_MODE : MSG_RANGE_ACCESS_MODE, nullptr,
                         &address, &msize);
    }
    default:
      put_size(out, 0);
      return RC_PROP_UNKNOWN;
  }
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  rc_t r = RC_NOT_READY;
  if (d->segments) {
    d->opened = 1;
    r = RC_OK;
  }
  d->tag = GetDwordProperty(h, PROP_IO_TAG);
  if (d->access == 0) d->access = io::ACCESS_RANGE_DEFAULT;
  return r;
}

const char kDescription[] = "MultiSLICER";

template <class F>
AnyFn fn(F f) {
  return reinterpret_cast<AnyFn>(f);
}

rc_t register_patchwork(hOBJ root) {
  static const HookTable hooks = [] {
    HookTable t{};
    t.finish_init = &finish_init_hook;
    return t;
  }();
  static const AnyFn methods[] = {fn(&m_seek_read), fn(&m_seek_write), fn(&m_get_size), fn(&m_set_size),
                                  fn(&m_flush)};
  static const PropEntry props[] = {
      prop_const(PROP_IFACE_VERSION, 2),
      prop_const_ptr(PROP_DESCRIPTION, kDescription, sizeof kDescription),
      prop_field(PROP_IO_TAG, offsetof(Data, tag), 4, PM_RW),
      prop_fn(PROP_NAME, &prop_get, &prop_set),
      prop_fn(PROP_PATH, &prop_get, &prop_set),
      prop_fn(PROP_FULL_NAME, &prop_get, &prop_set),
      prop_fn(PROP_OPEN_MODE, &prop_get, &prop_set),
      prop_fn(PROP_ACCESS_MODE, &prop_get, &prop_set),
      prop_const(PROP_FLAG_1000, 0),
      prop_const(PROP_IO_FLAGS, 0),
      prop_field(PROP_BASE_IO, offsetof(Data, base_io), sizeof(hOBJ), PM_RW),
      prop_field(PROP_IO_FLAG_1004, offsetof(Data, flag), 1, PM_RW),
      prop_fn(PROP_SEGMENTS_CLEAR, nullptr, &segment_set),
      prop_field(PROP_SEGMENT_NAME_SOURCE, offsetof(Data, name_source), sizeof(hOBJ), PM_WRITE),
      prop_fn(PROP_SEGMENT_BASE, nullptr, &segment_set),
      prop_fn(PROP_SEGMENT_SIZE, nullptr, &segment_set),
      prop_fn(PROP_SEGMENT_OFFSET, nullptr, &segment_set),
  };
  rc_t r = RegisterInterface(root, IID_IO, PID_PATCHWORK, 0, 2, 65, &hooks, methods, 5, props, 17, sizeof(Data), 0);
  if (failed(r)) vxm::PluginTrace(root, TRACE_REGISTRATION, "IO(IID_IO) registered [error=0x%08x]", r);
  return r;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_patchwork, vxm::EntryForm{"IO", false});
}
