// buffer: the Buffer interface over a piece of memory, owned (growing through
// the kernel) or handed in by the creator (read only).
#include <cstddef>
#include <cstring>

#include "vxm/describe.h"

namespace {

using namespace vx;

// The property table exposes these fields by offset. Between calls, content points to size bytes,
// and a lock_count other than 0 means that someone may hold a raw pointer into them.
struct Data {
  uint32_t tag;         // PROP_IO_TAG
  uint32_t lock_count;  // PROP_LOCK_COUNT
  uint32_t size;        // PROP_BUFFER_CONTENT_SIZE
  uint8_t* content;     // PROP_BUFFER_CONTENT
  uint32_t external;    // the content belongs to the creator
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

// Copies what is available from the offset on. *done is cleared first, so it is 0 on every path
// that copies nothing.
rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buf, uint32_t size) {
  Data* d = D(h);
  if (done) *done = 0;
  if (!buf || !size) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SeekRead(buffer=%p,size=%u) -- parameter(s) invalid", buf, 0u);
    return RC_BAD_ARGUMENT;
  }
  // Sizes are 32 bits wide, so an offset with any high bit set cannot lie inside the object.
  // Checking it here makes the narrowing below lossless.
  if (offset >> 32) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SeekRead(offset=%I64u,size=%u) -- QWORD operation doesn't supported",
                     offset, 0u);
    return RC_OUTSIDE_OBJECT;
  }
  uint32_t off = static_cast<uint32_t>(offset);
  if (off > d->size) {
    vxm::PluginTrace(h, TRACE_WARNING,
                     "Buffer::SeekRead(offset=%u,size=%u) [Attempt to read out of object, memsize=%u]", off, 0u,
                     d->size);
    return RC_OUTSIDE_OBJECT;
  }
  // An offset exactly at the end is the normal end of data, and one beyond it is an error.
  if (off == d->size) return RC_END_OF_DATA;
  uint32_t rest = d->size - off;
  rc_t r = RC_OK;
  uint32_t n = size;
  // A partial read copies the rest and still answers end of data: with 10 bytes held, reading 8 at
  // offset 6 copies 4 and sets *done to 4. A read that ends exactly at the last byte returns
  // RC_OK.
  if (size > rest) {
    vxm::PluginTrace(h, TRACE_WARNING,
                     "Buffer::SeekRead(offset=%u,size=%u) [Requested size is greater than rest of the object(%u)]", off,
                     size, rest);
    n = rest;
    r = RC_END_OF_DATA;
  }
  std::memcpy(buf, d->content + off, n);
  if (done) *done = n;
  return r;
}

// Overwrites in place and grows the block when the write runs past its end. Memory handed in by
// the creator is refused before any argument is looked at.
rc_t m_seek_write(hOBJ h, uint32_t* done, uint64_t offset, const void* buf, uint32_t size) {
  Data* d = D(h);
  if (done) *done = 0;
  if (d->external) return RC_WRITE_REFUSED;
  if (!buf || !size) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SeekWrite() -- parameter(s) invalid (buffer=%p, size=%u", buf, 0u);
    return RC_BAD_ARGUMENT;
  }
  if (offset >> 32) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SeekWrite(offset=%I64u,size=%u) -- QWORD operation doesn't supported",
                     offset, 0u);
    return RC_OUTSIDE_OBJECT;
  }
  // Growing may move the block, which would leave the address given out by a lock pointing at old
  // memory. Every write is refused while locked, including one that would not grow it.
  if (d->lock_count) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SeekWrite() -- Attempt to write to locked(%u) object", d->lock_count);
    return RC_LOCKED;
  }
  uint32_t off = static_cast<uint32_t>(offset);
  // An offset equal to the size is allowed and appends. Anything larger would leave a gap of
  // undefined bytes.
  if (off > d->size) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SeekWrite() [Attempt to write out of object, offset=%u, memsize=%u]", off,
                     d->size);
    return RC_OUTSIDE_OBJECT;
  }
  // The end is computed in 64 bits: a block past 4 GiB - 1 is refused rather
  // than allocated short.
  uint64_t end = static_cast<uint64_t>(off) + size;
  if (end > 0xFFFFFFFFull) return RC_OUTSIDE_OBJECT;
  // Writing 8 bytes at offset 6 of a 10-byte buffer gives end = 14, so the block grows to 14. A
  // write that ends at or before the current size leaves the size alone.
  if (end > d->size) {
    void* p = d->content;
    rc_t r = ReallocMemory(h, &p, d->content, static_cast<uint32_t>(end));
    if (failed(r)) {
      vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SeekWrite() cannot realloc memory piece to %u",
                       static_cast<uint32_t>(end));
      return r;
    }
    // Stored only after the reallocation succeeded, so a failure leaves the old content and size
    // in force.
    d->content = static_cast<uint8_t*>(p);
    d->size = static_cast<uint32_t>(end);
  }
  std::memcpy(d->content + off, buf, size);
  if (done) *done = size;
  return RC_OK;
}

rc_t m_get_size(hOBJ h, uint64_t* size, uint32_t) {
  if (size) *size = D(h)->size;
  return RC_OK;
}

// Shared by the size and lock methods. It checks neither lock nor ownership, so callers must have
// refused locked and external buffers first.
rc_t resize(hOBJ h, uint32_t size) {
  Data* d = D(h);
  void* p = d->content;
  rc_t r = ReallocMemory(h, &p, d->content, size);
  if (failed(r)) return r;
  d->content = static_cast<uint8_t*>(p);
  d->size = size;
  return RC_OK;
}

rc_t m_set_size(hOBJ h, uint64_t size) {
  Data* d = D(h);
  if (d->external) return RC_WRITE_REFUSED;
  if (d->lock_count) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SetSize() -- Attempt to write to locked(%u) object", d->lock_count);
    return RC_LOCKED;
  }
  if (size >> 32) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SetSize(offset=%I64u) -- QWORD operation doesn't supported", size);
    return RC_OUTSIDE_OBJECT;
  }
  return resize(h, static_cast<uint32_t>(size));
}

rc_t m_flush(hOBJ) { return RC_OK; }

// Gives out the address of the whole content. Unlike the other two lock methods, it also works on
// external memory, because it does not resize anything.
rc_t m_lock(hOBJ h, void** address) {
  Data* d = D(h);
  if (d->lock_count) {
    vxm::PluginTrace(h, TRACE_ERROR,
                     "Buffer::Lock() -- Attempt to lock an object which is already locked(lock_count is %u)]",
                     d->lock_count);
    if (address) *address = nullptr;
    return RC_LOCKED;
  }
  d->lock_count = 1;
  if (address) *address = d->content;
  return RC_OK;
}

// Grows the buffer by extra bytes and locks it, returning the address of the new part so that the
// caller can fill it directly.
rc_t m_add_lock(hOBJ h, void** address, uint32_t extra) {
  Data* d = D(h);
  if (address) *address = nullptr;
  if (d->external) return RC_WRITE_REFUSED;
  if (d->lock_count) {
    vxm::PluginTrace(h, TRACE_ERROR,
                     "Buffer::AddLock() -- Attempt to lock an object which is already locked(lock_count is %u)]",
                     d->lock_count);
    return RC_LOCKED;
  }
  // Added in 64 bits so that a sum past 4 GiB - 1 is refused instead of wrapping to a small size.
  uint64_t want = static_cast<uint64_t>(d->size) + extra;
  if (want > 0xFFFFFFFFull) return RC_OUTSIDE_OBJECT;
  // Saved before the resize changes it: growing 100 bytes by 20 returns the address of byte 100.
  uint32_t old = d->size;
  rc_t r = resize(h, static_cast<uint32_t>(want));
  if (failed(r)) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::AddLock() - cannot resize object");
    return r;
  }
  d->lock_count = 1;
  if (address) *address = d->content + old;
  return RC_OK;
}

// Sets the size and locks in one step, returning the start of the content. The lock is taken only
// after the resize succeeded, so a failed call leaves the buffer unlocked.
rc_t m_size_lock(hOBJ h, void** address, uint32_t size) {
  Data* d = D(h);
  if (address) *address = nullptr;
  if (d->external) return RC_WRITE_REFUSED;
  if (d->lock_count) {
    vxm::PluginTrace(h, TRACE_ERROR,
                     "Buffer::SizeLock() -- Attempt to lock an object which is already locked(lock_count is %u)]",
                     d->lock_count);
    return RC_LOCKED;
  }
  rc_t r = resize(h, size);
  if (failed(r)) {
    vxm::PluginTrace(h, TRACE_ERROR, "Buffer::SizeLock() - cannot resize object");
    return r;
  }
  d->lock_count = 1;
  if (address) *address = d->content;
  return RC_OK;
}

// Locks do not nest, since each lock method refuses a buffer that is already locked, so clearing
// the counter releases the one holder.
rc_t m_unlock(hOBJ h) {
  D(h)->lock_count = 0;
  return RC_OK;
}

// Decides ownership once, from what the creator set. Content and size must come together or not at
// all; with both, the memory is external and read only, and with neither, the buffer starts empty
// and owns what it allocates later.
rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  if ((d->content != nullptr) != (d->size != 0)) return RC_BUFFER_HALF_SET;
  d->external = d->content != nullptr;
  return RC_OK;
}

// A lock still held is only traced and does not stop the close. External memory is left for its
// creator to free.
rc_t close_hook(hOBJ h) {
  Data* d = D(h);
  if (d->lock_count) vxm::PluginTrace(h, TRACE_ERROR, "Buffer locked(%u) on close", d->lock_count);
  if (!d->external && d->content) FreeMemory(h, d->content);
  d->content = nullptr;
  return RC_OK;
}

const char kDescription[] = "piece of memory";
const char kEmpty[] = "";

using Methods = vxm::methods_for<vxm::buffer_slots, &m_seek_read, &m_seek_write, &m_get_size, &m_set_size, &m_flush,
                                 &m_lock, &m_add_lock, &m_size_lock, &m_unlock>;

const char kRefused[] = "Buffer(IID_BUFFER) registered [%terr]";
constexpr vxm::Registration kRegistration{.iid = IID_BUFFER,
                                          .pid = PID_BUFFER,
                                          .version = 2,
                                          .vid = 100,
                                          .data_size = vxm::data_size<Data>(),
                                          .flags = 0x100,
                                          .refused = kRefused};

// Content and its size can be written only during creation, which lets finish_init_hook settle the
// ownership for good. The lock count can be read but not set from outside.
rc_t register_buffer(hOBJ root) {
  static const HookTable hooks{.finish_init = &finish_init_hook, .close = &close_hook};
  static const PropEntry props[] = {
      vxm::version_row(2),
      vxm::description_row(kDescription),
      prop_const_ptr(PROP_NAME, kEmpty, 1),
      prop_const_ptr(PROP_PATH, kEmpty, 1),
      prop_const_ptr(PROP_FULL_NAME, kEmpty, 1),
      prop_const(PROP_OPEN_MODE, 0x76),
      prop_const(PROP_ACCESS_MODE, 0x83),
      prop_const(PROP_FLAG_1000, 0),
      prop_const(PROP_IO_FLAGS, 0x6FF),
      prop_const(PROP_BASE_IO, 0, sizeof(hOBJ)),
      prop_const(PROP_IO_FLAG_1004, 0, 1),
      prop_const(PROP_COMPATIBLE_IID, IID_IO),
      prop_field(PROP_IO_TAG, offsetof(Data, tag), 4, PM_RW),
      prop_field(PROP_LOCK_COUNT, offsetof(Data, lock_count), 4, PM_READ),
      prop_field(PROP_BUFFER_CONTENT, offsetof(Data, content), sizeof(void*), PM_RW | PM_INIT_ONLY),
      prop_field(PROP_BUFFER_CONTENT_SIZE, offsetof(Data, size), 4, PM_RW | PM_INIT_ONLY),
  };
  return vxm::register_interface(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  // This entry never writes *result and always answers 1.
  if (reason == vxm::REASON_LOAD) {
    // The root is stored before registering and cleared again on unload.
    vxm::set_module_root(root);
    register_buffer(root);
  } else if (reason == vxm::REASON_UNLOAD) {
    vxm::set_module_root(nullptr);
  }
  return 1;
}
