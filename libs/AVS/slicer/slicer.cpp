// slicer: an IO window (offset, size) onto a base stream.
#include <cstddef>
#include <cstring>

#include "vxm/glue.h"

namespace {

using namespace vx;

constexpr uint32_t kNameSize = 8192;

struct Data {
  char name[kNameSize];
  char path[kNameSize];
  uint64_t window_offset;  // PROP_RANGE_OFFSET
  uint64_t window_size;    // PROP_RANGE_SIZE
  hOBJ base;               // PROP_RANGE_BASE
  hOBJ name_source;        // PROP_RANGE_NAME_SOURCE
  uint32_t access;
  uint32_t open_mode;
  uint32_t opened;
  uint32_t tag;            // PROP_IO_TAG
  uint8_t flag;            // PROP_IO_FLAG_1004
  hOBJ base_io;            // PROP_BASE_IO, stored only
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

rc_t resize_request(hOBJ h, uint64_t wanted) {
  uint32_t size = 8;
  return SendMessage(h, MSG_CLASS_RANGE_REQUEST, MSG_RANGE_RESIZE, nullptr, &wanted, &size);
}

rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size) {
  Data* d = D(h);
  if (done) *done = 0;
  if (!d->base) return RC_NOT_READY;
  uint64_t w = d->window_size;
  if (offset >= w) return offset == w ? RC_END_OF_DATA : RC_OUTSIDE_OBJECT;
  uint32_t count = size;
  bool cut = false;
  if (size > w - offset) {
    count = static_cast<uint32_t>(w - offset);
    cut = true;
  }
  if (d->window_offset > ~0ull - offset) return RC_OUTSIDE_OBJECT;
  rc_t r = io::SeekRead(d->base, done, d->window_offset + offset, buf, count);
  if (r == RC_OK && cut) r = RC_END_OF_DATA;
  return r;
}

rc_t m_seek_write(hOBJ h, uint32_t* done, uint64_t offset, const void* buf, uint32_t size) {
  Data* d = D(h);
  uint32_t local = 0;
  uint32_t& n = done ? *done : local;
  n = 0;
  if (!(d->access & io::ACCESS_WRITE)) return RC_WRITE_REFUSED;
  if (!d->base) return RC_NOT_READY;
  if (offset > ~0ull - size) return RC_OUTSIDE_OBJECT;
  uint64_t end = offset + size;
  rc_t r = RC_OK;
  if (end > d->window_size) {
    if (d->access & io::ACCESS_RANGE_FIXED) {
      if (!(d->access & io::ACCESS_RANGE_GROW)) r = resize_request(h, end);
    } else if (offset <= d->window_size) {
      r = resize_request(h, end);
    } else {
      r = RC_END_OF_DATA;
    }
  }
  if (r == RC_OK) {
    uint64_t w = d->window_size;  // the answerer may have changed it
    if (offset >= w) {
      r = RC_END_OF_DATA;
    } else {
      uint32_t count = size > w - offset ? static_cast<uint32_t>(w - offset) : size;
      if (d->window_offset > ~0ull - offset) return RC_OUTSIDE_OBJECT;
      r = io::SeekWrite(d->base, &n, d->window_offset + offset, buf, count);
    }
  }
  if (r != RC_OK) n = 0;
  return r;
}

rc_t m_get_size(hOBJ h, uint64_t* size, uint32_t) {
  if (!size) return RC_BAD_ARGUMENT;
  *size = D(h)->window_size;
  return RC_OK;
}

rc_t m_set_size(hOBJ h, uint64_t size) {
  if (D(h)->access & io::ACCESS_RANGE_FIXED) return RC_REFUSED;
  return resize_request(h, size) == RC_OK ? RC_OK : RC_REFUSED;
}

rc_t m_flush(hOBJ h) {
  Data* d = D(h);
  if (!d->base) return RC_NOT_READY;
  return io::Flush(d->base);
}

// ---------------------------------------------------------------- names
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

rc_t mode_message(hOBJ h, uint32_t msg, uint32_t* value) {
  // The data is a pointer-sized word that holds the address of the new value.
  uint32_t* address = value;
  uint32_t size = sizeof address;
  return SendMessage(h, MSG_CLASS_RANGE_REQUEST, msg, nullptr, &address, &size);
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
      if (open ? d->opened != 0 : (d->access & io::ACCESS_LOCKED) != 0) {
        put_size(out, 0);
        return RC_PROP_LOCKED;
      }
      if (size < 4) {
        put_size(out, 4);
        return RC_SMALL_BUFFER;
      }
      uint32_t* field = open ? &d->open_mode : &d->access;
      std::memcpy(field, buf, 4);
      put_size(out, 4);
      return mode_message(h, open ? MSG_RANGE_OPEN_MODE : MSG_RANGE_ACCESS_MODE, field);
    }
    default:
      put_size(out, 0);
      return RC_PROP_UNKNOWN;
  }
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  rc_t r = RC_NOT_READY;
  if (d->base) {
    d->opened = 1;
    r = RC_OK;
  }
  d->tag = GetDwordProperty(h, PROP_IO_TAG);
  if (d->base) {
    d->access = GetDwordProperty(d->base, PROP_ACCESS_MODE);
    if (d->access == 0) d->access = io::ACCESS_RANGE_DEFAULT;
  }
  return r;
}

const char kDescription[] = "Direct mapping plugin";

template <class F>
AnyFn fn(F f) {
  return reinterpret_cast<AnyFn>(f);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  if (reason != vxm::REASON_LOAD) return 1;  // the root stays kept at 101
  vxm::set_module_root(root);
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
      prop_const(PROP_IO_FLAGS, 0x9F),
      prop_const(PROP_FLAG_1000, 0),
      prop_fn(PROP_NAME, &prop_get, &prop_set),
      prop_fn(PROP_PATH, &prop_get, &prop_set),
      prop_fn(PROP_FULL_NAME, &prop_get, &prop_set),
      prop_fn(PROP_OPEN_MODE, &prop_get, &prop_set),
      prop_fn(PROP_ACCESS_MODE, &prop_get, &prop_set),
      prop_field(PROP_IO_FLAG_1004, offsetof(Data, flag), 1, PM_RW),
      prop_field(PROP_BASE_IO, offsetof(Data, base_io), sizeof(hOBJ), PM_RW),
      prop_field(PROP_IO_TAG, offsetof(Data, tag), 4, PM_RW),
      prop_field(PROP_RANGE_OFFSET, offsetof(Data, window_offset), 8, PM_RW),
      prop_field(PROP_RANGE_SIZE, offsetof(Data, window_size), 8, PM_RW),
      prop_field(PROP_RANGE_BASE, offsetof(Data, base), sizeof(hOBJ), PM_RW),
      prop_field(PROP_RANGE_NAME_SOURCE, offsetof(Data, name_source), sizeof(hOBJ), PM_WRITE),
  };
  rc_t r = RegisterInterface(root, IID_IO, PID_SLICER, 0, 2, 65, &hooks, methods, 5, props, 16, sizeof(Data), 4);
  if (result) *result = r;
  return succeeded(r) ? 1 : 0;
}
