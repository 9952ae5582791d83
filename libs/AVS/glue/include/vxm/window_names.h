// The name and mode properties of the window streams (slicer, patchwork):
// PROP_NAME, PROP_PATH, PROP_FULL_NAME, PROP_OPEN_MODE and PROP_ACCESS_MODE
// served by one getter and one setter over the stream's own data.
//
// Data holds, under these names:
//     char name[NameSize], path[NameSize];   own texts, zero-terminated; empty
//                                            means the name source is asked
//     hOBJ name_source;                      answers an empty name or path
//     uint32_t open_mode, access;            the two modes
// The stream decides when a mode may change and whom it tells: SetMode
// (handle, out size, open mode or access mode, buffer, size) serves the two
// mode ids in the setter; store_mode() takes the word and tells the usual way
// (announce_mode()).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "framework/interfaces.h"
#include "vxm/glue.h"

namespace vxm {

using SetModeFn = rc_t (*)(hOBJ h, uint32_t* out, bool open_mode, const void* buffer, uint32_t size);

// MSG_RANGE_OPEN_MODE or MSG_RANGE_ACCESS_MODE to the stream itself; the
// data is a pointer-sized word that holds the address of the new value.
inline rc_t announce_mode(hOBJ h, bool open_mode, uint32_t* value) {
  uint32_t* address = value;
  uint32_t size = sizeof address;
  const uint32_t msg = open_mode ? vx::MSG_RANGE_OPEN_MODE : vx::MSG_RANGE_ACCESS_MODE;
  return vx::SendMessage(h, vx::MSG_CLASS_RANGE_REQUEST, msg, nullptr, &address, &size);
}

// Takes the 4-byte mode word in `buffer` into *field and announces it; a
// shorter buffer is RC_SMALL_BUFFER with the size 4 and changes nothing.
inline rc_t store_mode(hOBJ h, uint32_t* out, bool open_mode, uint32_t* field, const void* buffer, uint32_t size) {
  if (size < 4) {
    vx::put_size(out, 4);
    return vx::RC_SMALL_BUFFER;
  }
  std::memcpy(field, buffer, 4);
  vx::put_size(out, 4);
  return announce_mode(h, open_mode, field);
}

template <class Data, uint32_t NameSize, SetModeFn SetMode>
struct window_names {
  static_assert(sizeof(Data::name) == NameSize && sizeof(Data::path) == NameSize);

  static rc_t get(hOBJ h, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
    const Data* d = data(h);
    if (rc_t r = vx::RC_OK; answered(out, buf, size, is_mode(id) ? 4 : NameSize, &r)) return r;
    switch (id) {
      case vx::PROP_NAME:
      case vx::PROP_PATH: {
        const char* own = id == vx::PROP_NAME ? d->name : d->path;
        if (own[0]) return prop_get_value(out, buf, size, own, static_cast<uint32_t>(strnlen(own, NameSize) + 1));
        if (d->name_source) return from_source(d->name_source, out, id, buf, size);
        vx::put_size(out, 0);
        return vx::RC_BAD_ARGUMENT;
      }
      case vx::PROP_FULL_NAME: {
        // The own path immediately followed by the own name; a short buffer
        // is answered with size 0.
        size_t lp = strnlen(d->path, NameSize), ln = strnlen(d->name, NameSize);
        if (size < lp + ln + 1) {
          vx::put_size(out, 0);
          return vx::RC_SMALL_BUFFER;
        }
        char* p = static_cast<char*>(buf);
        std::memcpy(p, d->path, lp);
        std::memcpy(p + lp, d->name, ln);
        p[lp + ln] = 0;
        vx::put_size(out, static_cast<uint32_t>(lp + ln + 1));
        return vx::RC_OK;
      }
      case vx::PROP_OPEN_MODE:
        return prop_get_value(out, buf, size, &d->open_mode, 4);
      case vx::PROP_ACCESS_MODE:
        return prop_get_value(out, buf, size, &d->access, 4);
      default:
        vx::put_size(out, 0);
        return vx::RC_PROP_UNKNOWN;
    }
  }

  static rc_t set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
    Data* d = data(h);
    const uint32_t query_size = is_mode(id) ? 4 : (id == vx::PROP_FULL_NAME ? 0 : NameSize);
    if (rc_t r = vx::RC_OK; answered(out, buf, size, query_size, &r)) return r;
    switch (id) {
      case vx::PROP_NAME:
      case vx::PROP_PATH: {
        char* own = id == vx::PROP_NAME ? d->name : d->path;
        if (size > NameSize - 1) {
          vx::put_size(out, NameSize);
          return vx::RC_SMALL_BUFFER;
        }
        std::memcpy(own, buf, size);
        own[size] = 0;
        vx::put_size(out, size);
        return vx::RC_OK;
      }
      case vx::PROP_FULL_NAME:
        vx::put_size(out, 0);
        return vx::RC_PROP_READ_ONLY;
      case vx::PROP_OPEN_MODE:
      case vx::PROP_ACCESS_MODE:
        return SetMode(h, out, id == vx::PROP_OPEN_MODE, buf, size);
      default:
        vx::put_size(out, 0);
        return vx::RC_PROP_UNKNOWN;
    }
  }

  // The five rows, all served by get and set.
  static vx::PropEntry row(uint32_t id) { return vx::prop_fn(id, &get, &set); }
  // The five in the order the window streams register them: name, path,
  // full name, open mode, access mode.
  static std::array<vx::PropEntry, 5> rows() {
    return {row(vx::PROP_NAME), row(vx::PROP_PATH), row(vx::PROP_FULL_NAME), row(vx::PROP_OPEN_MODE),
            row(vx::PROP_ACCESS_MODE)};
  }

 private:
  static Data* data(hOBJ h) { return static_cast<Data*>(h->data); }
  static bool is_mode(uint32_t id) { return id == vx::PROP_OPEN_MODE || id == vx::PROP_ACCESS_MODE; }

  // What get and set answer before they look at the value: a bad request
  // (a buffer without a size or a size without a buffer) is refused, a size
  // query is told `query_size`.  False for a transfer.
  static bool answered(uint32_t* out, const void* buf, uint32_t size, uint32_t query_size, rc_t* r) {
    switch (vx::classify_prop_request(buf, size)) {
      case vx::PropRequest::Bad:
        vx::put_size(out, 0);
        *r = vx::RC_BAD_ARGUMENT;
        return true;
      case vx::PropRequest::SizeQuery:
        vx::put_size(out, query_size);
        *r = vx::RC_OK;
        return true;
      case vx::PropRequest::Transfer:
        break;
    }
    return false;
  }

  // The name source's text in the source's own codepage for it (an answer
  // outside the three text codepages reads as the system's).
  static rc_t from_source(hOBJ source, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
    uint32_t cp_id = id == vx::PROP_NAME ? vx::PROP_NAME_CODEPAGE : vx::PROP_PATH_CODEPAGE;
    int32_t cp = vx::CP_SYSTEM;
    vx::GetProperty(source, nullptr, cp_id, &cp, 4);
    if (cp != vx::CP_ANSI && cp != vx::CP_SYSTEM && cp != vx::CP_WIDE) cp = vx::CP_SYSTEM;
    return vx::GetStringProperty(source, out, id, buf, size, cp);
  }
};

}  // namespace vxm
