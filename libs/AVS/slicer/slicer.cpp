// slicer: an IO window (offset, size) onto a base stream.
#include <cstddef>
#include <cstring>

#include "vxm/describe.h"
#include "vxm/window_names.h"

namespace {

using namespace vx;

constexpr uint32_t kNameSize = 8192;

// Per-object state. The property rows in DllMain address these fields by offset and byte width, so
// changing a field's type means changing its row as well.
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
  uint32_t tag;  // PROP_IO_TAG
  uint8_t flag;  // PROP_IO_FLAG_1004
  hOBJ base_io;  // PROP_BASE_IO, stored only
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

// Only asks for a new size and never touches window_size itself. Whoever answers has to change it,
// so callers must read the field again afterwards.
rc_t resize_request(hOBJ h, uint64_t wanted) {
  uint32_t size = 8;
  return SendMessage(h, MSG_CLASS_RANGE_REQUEST, MSG_RANGE_RESIZE, nullptr, &wanted, &size);
}

// Reads through the window and clips at its end. With a window of 100 bytes at base offset 1000,
// reading 30 at 80 asks the base for 20 bytes at 1080 and returns RC_END_OF_DATA if that succeeds.
// Offset 100 is the end of data, and 101 is outside the object.
rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size) {
  Data* d = D(h);
  if (done) *done = 0;
  if (!d->base) return RC_NOT_READY;
  uint64_t w = d->window_size;
  if (offset >= w) return offset == w ? RC_END_OF_DATA : RC_OUTSIDE_OBJECT;
  uint32_t count = size;
  bool cut = false;
  // Compared by subtraction because offset + size could wrap; offset is already known to be below
  // w.
  if (size > w - offset) {
    count = static_cast<uint32_t>(w - offset);
    cut = true;
  }
  if (d->window_offset > ~0ull - offset) return RC_OUTSIDE_OBJECT;
  rc_t r = io::SeekRead(d->base, done, d->window_offset + offset, buf, count);
  // Only a success is turned into end of data, so an error from the base reaches the caller
  // unchanged.
  if (r == RC_OK && cut) r = RC_END_OF_DATA;
  return r;
}

rc_t m_seek_write(hOBJ h, uint32_t* done, uint64_t offset, const void* buf, uint32_t size) {
  Data* d = D(h);
  uint32_t local = 0;
  // Lets the rest of the method count through n whether or not the caller passed a pointer.
  uint32_t& n = done ? *done : local;
  n = 0;
  if (!(d->access & io::ACCESS_WRITE)) return RC_WRITE_REFUSED;
  if (!d->base) return RC_NOT_READY;
  // Keeps the sum below from wrapping to a small end that would pass as inside the window.
  if (offset > ~0ull - size) return RC_OUTSIDE_OBJECT;
  uint64_t end = offset + size;
  rc_t r = RC_OK;
  if (end > d->window_size) {
    if (d->access & io::ACCESS_RANGE_FIXED) {
      if (!(d->access & io::ACCESS_RANGE_GROW)) r = resize_request(h, end);
    } else if (offset <= d->window_size) {
      // The write starts inside the window or right at its end, so growing leaves no gap. One that
      // starts further out gets RC_END_OF_DATA without a request.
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
      // A clipped write keeps the base's result, unlike a clipped read. If the window stays at 100
      // bytes after a granted request, writing 30 at 90 stores 10 and can return RC_OK, so the
      // caller has to compare the count.
      uint32_t count = size > w - offset ? static_cast<uint32_t>(w - offset) : size;
      if (d->window_offset > ~0ull - offset) return RC_OUTSIDE_OBJECT;
      r = io::SeekWrite(d->base, &n, d->window_offset + offset, buf, count);
    }
  }
  // A failure reports zero bytes, even if the base had counted some.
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
  // Every failure of the request, whatever its code, reaches the caller as RC_REFUSED.
  return resize_request(h, size) == RC_OK ? RC_OK : RC_REFUSED;
}

rc_t m_flush(hOBJ h) {
  Data* d = D(h);
  if (!d->base) return RC_NOT_READY;
  return io::Flush(d->base);
}

// A mode is locked once the stream is opened (the open mode) or while the
// access mode says so; a change is announced to the stream itself.
rc_t set_mode(hOBJ h, uint32_t* out, bool open, const void* buf, uint32_t size) {
  Data* d = D(h);
  if (open ? d->opened != 0 : (d->access & io::ACCESS_LOCKED) != 0) {
    put_size(out, 0);
    return RC_PROP_LOCKED;
  }
  return vxm::store_mode(h, out, open, open ? &d->open_mode : &d->access, buf, size);
}

using Names = vxm::window_names<Data, kNameSize, &set_mode>;

rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  rc_t r = RC_NOT_READY;
  if (d->base) {
    // From here on set_mode() refuses to change the open mode.
    d->opened = 1;
    r = RC_OK;
  }
  d->tag = GetDwordProperty(h, PROP_IO_TAG);
  if (d->base) {
    // The base's access mode replaces one set earlier on this object, and m_seek_write() tests its
    // write bit. A base that reports 0 gives the default range mode instead.
    d->access = GetDwordProperty(d->base, PROP_ACCESS_MODE);
    if (d->access == 0) d->access = io::ACCESS_RANGE_DEFAULT;
  }
  return r;
}

const char kDescription[] = "Direct mapping plugin";

using Methods = vxm::io_methods<&m_seek_read, &m_seek_write, &m_get_size, &m_set_size, &m_flush>;

}  // namespace

constexpr vxm::Registration kRegistration{
    .iid = IID_IO, .pid = PID_SLICER, .version = 2, .vid = 65, .data_size = vxm::data_size<Data>(), .flags = 4};

// slicer registers in DllMain itself and writes no trace; the root stays
// kept at unload.
extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  // Calls for any other reason succeed at once and leave *result untouched.
  if (reason != vxm::REASON_LOAD) return 1;
  vxm::set_module_root(root);
  static const HookTable hooks{.finish_init = &finish_init_hook};
  static const auto props =
      vxm::join(std::array{vxm::version_row(2), vxm::description_row(kDescription), prop_const(PROP_IO_FLAGS, 0x9F),
                           prop_const(PROP_FLAG_1000, 0)},
                Names::rows(),
                std::array{
                    prop_field(PROP_IO_FLAG_1004, offsetof(Data, flag), 1, PM_RW),
                    prop_field(PROP_BASE_IO, offsetof(Data, base_io), sizeof(hOBJ), PM_RW),
                    prop_field(PROP_IO_TAG, offsetof(Data, tag), 4, PM_RW),
                    prop_field(PROP_RANGE_OFFSET, offsetof(Data, window_offset), 8, PM_RW),
                    prop_field(PROP_RANGE_SIZE, offsetof(Data, window_size), 8, PM_RW),
                    prop_field(PROP_RANGE_BASE, offsetof(Data, base), sizeof(hOBJ), PM_RW),
                    prop_field(PROP_RANGE_NAME_SOURCE, offsetof(Data, name_source), sizeof(hOBJ), PM_WRITE),
                });
  rc_t r = vxm::register_interface(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
  // The caller gets the exact code here, while the return value only tells success from failure.
  if (result) *result = r;
  return succeeded(r) ? 1 : 0;
}
