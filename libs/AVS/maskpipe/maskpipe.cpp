// maskpipe: an IO wrapper that combines every byte with a key by exclusive or.
#include <cstddef>
#include <cstring>
#include <vector>

#include "vxm/describe.h"

namespace {

using namespace vx;

constexpr uint8_t kDefaultMask = 0x5A;
constexpr uint32_t kScratch = 16384;

struct Data {
  uint32_t tag;         // PROP_IO_TAG, always 0
  uint8_t mask;         // PROP_MASK_BYTE
  hOBJ base;            // PROP_MASK_BASE
  uint32_t key_length;  // PROP_MASK_KEY_LENGTH
  uint8_t* key;         // key bytes (AllocMemory), or none
  uint32_t key_held;    // number of key bytes held
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

// The length in force never exceeds the key bytes held: a length of 1 uses
// the mask byte, longer ones need as many key bytes.
uint32_t effective_length(const Data* d) {
  if (d->key_length <= 1) return d->key_length;
  return d->key_length <= d->key_held && d->key ? d->key_length : 0;
}

void apply(const Data* d, uint8_t* p, uint32_t n, uint64_t position) {
  uint32_t len = effective_length(d);
  if (len == 0) return;
  if (len == 1) {
    for (uint32_t i = 0; i < n; ++i) p[i] ^= d->mask;
    return;
  }
  uint32_t k = static_cast<uint32_t>(position % len);
  for (uint32_t i = 0; i < n; ++i) {
    p[i] ^= d->key[k];
    if (++k == len) k = 0;
  }
}

rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size) {
  Data* d = D(h);
  if (done) *done = 0;
  if (!d->base) return RC_NOT_READY;
  uint32_t got = 0;
  rc_t r = io::SeekRead(d->base, &got, offset, buf, size);
  if (got > size) got = size;
  if (succeeded(r) && buf) apply(d, static_cast<uint8_t*>(buf), got, offset);
  if (done) *done = got;
  return r;
}

// The caller's bytes are masked in a scratch buffer: its buffer is constant
// and never changes, not even while the call runs.
rc_t m_seek_write(hOBJ h, uint32_t* done, uint64_t offset, const void* buf, uint32_t size) {
  Data* d = D(h);
  if (done) *done = 0;
  if (!d->base) return RC_NOT_READY;
  if (!buf || effective_length(d) == 0) return io::SeekWrite(d->base, done, offset, buf, size);
  uint8_t scratch[kScratch];
  uint32_t total = 0;
  rc_t r = RC_OK;
  while (total < size) {
    uint32_t n = size - total < kScratch ? size - total : kScratch;
    std::memcpy(scratch, static_cast<const uint8_t*>(buf) + total, n);
    apply(d, scratch, n, offset + total);
    uint32_t put = 0;
    r = io::SeekWrite(d->base, &put, offset + total, scratch, n);
    total += put > n ? n : put;
    if (r != RC_OK || put < n) break;
  }
  if (done) *done = total;
  return r;
}

rc_t m_get_size(hOBJ h, uint64_t* size, uint32_t kind) {
  Data* d = D(h);
  if (!d->base) return RC_NOT_READY;
  return io::GetSize(d->base, size, kind);
}
rc_t m_set_size(hOBJ h, uint64_t size) {
  Data* d = D(h);
  if (!d->base) return RC_NOT_READY;
  return io::SetSize(d->base, size);
}
rc_t m_flush(hOBJ h) {
  Data* d = D(h);
  if (!d->base) return RC_NOT_READY;
  return io::Flush(d->base);
}

// The base stream's properties; without a base they are not ready.
rc_t no_base(uint32_t* out) {
  put_size(out, 0);
  return RC_NOT_READY;
}
rc_t fwd_get(hOBJ h, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
  hOBJ base = D(h)->base;
  return base ? GetProperty(base, out, id, buf, size) : no_base(out);
}
rc_t fwd_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  hOBJ base = D(h)->base;
  return base ? SetProperty(base, out, id, buf, size) : no_base(out);
}

rc_t key_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  Data* d = D(h);
  if (!buf && size) return RC_BAD_ARGUMENT;
  if (d->key) FreeMemory(h, d->key);
  d->key = nullptr;
  d->key_held = 0;
  rc_t r = RC_OK;
  if (size == 1) {
    d->mask = *static_cast<const uint8_t*>(buf);
  } else if (size > 1) {
    void* p = nullptr;
    r = AllocMemory(h, &p, size);
    if (succeeded(r)) {
      std::memcpy(p, buf, size);
      d->key = static_cast<uint8_t*>(p);
      d->key_held = size;
    }
  }
  // Without key bytes the length falls back to 0: no masking rather than a
  // read beyond a key that is not there.
  d->key_length = succeeded(r) ? size : 0;
  return r;
}

rc_t length_set(hOBJ h, uint32_t* out, uint32_t id, const void* buf, uint32_t size) {
  Data* d = D(h);
  uint32_t v = 0;
  rc_t r = vxm::prop_set_value(out, buf, size, &v, 4);
  if (failed(r) || !buf) return r;
  // The length is clamped to the key bytes held.
  if (v > 1 && v > d->key_held) v = d->key_held;
  d->key_length = v;
  return RC_OK;
}

rc_t init_hook(hOBJ h) {
  Data* d = D(h);
  d->mask = kDefaultMask;
  d->key_length = 1;
  d->key = nullptr;
  d->key_held = 0;
  return RC_OK;
}

const char kDescription[] = "Xoring IO wrapper";

using Methods = vxm::io_methods<&m_seek_read, &m_seek_write, &m_get_size, &m_set_size, &m_flush>;

const char kRefused[] = "IO(IID_IO) registered [%terr]";
constexpr vxm::IoRegistration kRegistration{
    .pid = PID_MASKPIPE, .version = 1, .vid = 82, .data_size = vxm::data_size<Data>(), .refused = kRefused};

rc_t register_maskpipe(hOBJ root) {
  static const HookTable hooks{.init = &init_hook};
  static const PropEntry props[] = {
      vxm::version_row(1),
      vxm::description_row(kDescription),
      prop_field(PROP_IO_TAG, offsetof(Data, tag), 4, PM_READ),
      prop_fn(PROP_NAME, &fwd_get, nullptr),
      prop_fn(PROP_PATH, &fwd_get, nullptr),
      prop_fn(PROP_FULL_NAME, &fwd_get, nullptr),
      prop_fn(PROP_OPEN_MODE, &fwd_get, &fwd_set),
      prop_fn(PROP_ACCESS_MODE, &fwd_get, &fwd_set),
      prop_fn(PROP_FLAG_1000, &fwd_get, &fwd_set),
      prop_fn(PROP_IO_FLAGS, &fwd_get, nullptr),
      prop_field(PROP_BASE_IO, offsetof(Data, base), sizeof(hOBJ), PM_READ),
      prop_fn(PROP_IO_FLAG_1004, &fwd_get, nullptr),
      prop_fn(PROP_ARCHIVE_FINGERPRINT, &fwd_get, nullptr),
      prop_fn(PROP_IO_0056, &fwd_get, nullptr),
      prop_fn(PROP_ENTRY_ATTRIBUTES, &fwd_get, &fwd_set),
      prop_fn(PROP_IO_1005, &fwd_get, &fwd_set),
      prop_fn(PROP_IO_1006, &fwd_get, &fwd_set),
      prop_fn(PROP_IO_1007, &fwd_get, &fwd_set),
      prop_field(PROP_MASK_BYTE, offsetof(Data, mask), 1, PM_RW),
      prop_field(PROP_MASK_BASE, offsetof(Data, base), sizeof(hOBJ), PM_RW),
      prop_fn(PROP_MASK_KEY, nullptr, &key_set),
      PropEntry{PROP_MASK_KEY_LENGTH, offsetof(Data, key_length), 4, PM_RW, nullptr, &length_set},
  };
  return vxm::register_io(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(register_maskpipe, "IO", true)
