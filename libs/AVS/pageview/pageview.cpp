// pageview: the Buffer interface over a file mapped into memory, built on the
// class-based binding.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vxm/classbind.h"

namespace {

using namespace vx;

constexpr uint32_t kNameSize = 8192;
constexpr uint32_t kPrivateCopy = 0x100;
constexpr uint32_t kExecute = 0x200;

class iBuffer {
 public:
  virtual rc_t SeekRead(uint32_t* done, uint64_t offset, void* buf, uint32_t size) = 0;
  virtual rc_t SeekWrite(uint32_t* done, uint64_t offset, const void* buf, uint32_t size) = 0;
  virtual rc_t GetSize(uint64_t* size, uint32_t kind) = 0;
  virtual rc_t SetSize(uint64_t size) = 0;
  virtual rc_t Flush() = 0;
  virtual rc_t Lock(void** address) = 0;
  virtual rc_t AddLock(void** address, uint32_t extra) = 0;
  virtual rc_t SizeLock(void** address, uint32_t size) = 0;
  virtual rc_t Unlock() = 0;
};

class cBuffer : public iBuffer, public vxm::iObj {};

struct FileRecord {
  int fd = -1;
  uint32_t map_flags = 0;
  uint32_t protection = 0;
  uint32_t reserved = 0;
};

// Maps one regular file whole. Its properties are filled in first, open_and_map() then runs from
// finish_init_hook, and release() ends the mapping. SeekRead() and SeekWrite() both go through
// transfer(), while Lock() hands out the mapping directly.
class Pageview : public cBuffer {
 public:
  ~Pageview() { release(); }

  rc_t SeekRead(uint32_t* done, uint64_t offset, void* buf, uint32_t size) override {
    return transfer(done, offset, buf, size, false);
  }
  rc_t SeekWrite(uint32_t* done, uint64_t offset, const void* buf, uint32_t size) override {
    // Either bit permits writing: with the write bit alone the bytes reach the file, with
    // kPrivateCopy they stay in this mapping's own pages.
    if (!(access_ & (io::ACCESS_WRITE | kPrivateCopy))) {
      if (done) *done = 0;
      return RC_MODE_FORBIDS;
    }
    return transfer(done, offset, const_cast<void*>(buf), size, true);
  }
  rc_t GetSize(uint64_t* size, uint32_t) override {
    // This is the size at the time of mapping; it does not follow a file that shrinks or grows
    // later.
    if (size) *size = map_size_;
    return RC_OK;
  }
  rc_t SetSize(uint64_t) override { return RC_NO_METHOD; }
  rc_t Flush() override {
    if (!map_) return RC_OK;
    return msync(map_, map_size_, MS_SYNC) == 0 ? RC_OK : RC_FAILURE;
  }
  rc_t Lock(void** address) override {
    // The pointer is the mapping itself, null for an empty file. Locks are not counted and
    // Unlock() does nothing, so the pointer is good only until release().
    if (address) *address = map_;
    return RC_OK;
  }
  rc_t AddLock(void** address, uint32_t) override {
    if (address) *address = nullptr;
    return RC_NO_METHOD;
  }
  rc_t SizeLock(void** address, uint32_t) override {
    if (address) *address = nullptr;
    return RC_NO_METHOD;
  }
  rc_t Unlock() override { return RC_OK; }

  rc_t open_and_map();
  // Can run repeatedly, since each handle is cleared once given back. munmap needs map_size_, so
  // that is zeroed only afterwards. open_and_map(), free_hook and the destructor all call it.
  void release() {
    if (map_) munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
    if (file_.fd >= 0) ::close(file_.fd);
    file_.fd = -1;
  }

  // Per-object data, in order.
  hOBJ base_io_ = nullptr;  // PROP_BASE_IO, never set
  uint32_t access_ = 0;     // PROP_ACCESS_MODE
  uint32_t unused_ = 0;
  char full_name_[kNameSize] = {};  // PROP_FULL_NAME
  uint32_t tag_ = 0;                // PROP_IO_TAG
  FileRecord file_;
  void* map_ = nullptr;
  uint32_t map_size_ = 0;
  uint32_t mapping_mode_ = 0;  // PROP_MAPPING_MODE

 private:
  // Moves bytes between the caller and the file's mapping.  The bounds are
  // checked again against the file as it is now, so a file that shrank under
  // the mapping gives short transfers instead of a fault; shared mappings are
  // served through the descriptor, which never faults.
  rc_t transfer(uint32_t* done, uint64_t offset, void* buf, uint32_t size, bool write) {
    if (done) *done = 0;
    // An offset equal to the size is allowed and moves nothing: in a 100-byte mapping 100 gives
    // RC_OK with 0 bytes, 101 gives RC_MAP_OUTSIDE.
    if ((offset >> 32) || offset > map_size_) return RC_MAP_OUTSIDE;
    uint64_t limit = map_size_;
    struct stat st {};
    if (file_.fd >= 0 && fstat(file_.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < limit) {
      limit = static_cast<uint64_t>(st.st_size);
    }
    uint32_t count = 0;
    // With 100 bytes mapped, 50 asked for at offset 80 become 20. If the file has since shrunk to
    // 10 bytes, limit is 10 and the same call gives 0.
    if (offset < limit) count = static_cast<uint32_t>(std::min<uint64_t>(size, limit - offset));
    if (count && !buf) return RC_BAD_ARGUMENT;
    if (count) {
      // A private mapping has to be accessed through memory: bytes written to it are not in the
      // file, and pread would return the old contents.
      if (!(access_ & kPrivateCopy)) {
        uint32_t moved = 0;
        while (moved < count) {
          ssize_t n =
              write
                  ? pwrite(file_.fd, static_cast<char*>(buf) + moved, count - moved, static_cast<off_t>(offset + moved))
                  : pread(file_.fd, static_cast<char*>(buf) + moved, count - moved, static_cast<off_t>(offset + moved));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          moved += static_cast<uint32_t>(n);
        }
        count = moved;
      } else if (write) {
        std::memcpy(static_cast<char*>(map_) + offset, buf, count);
      } else {
        std::memcpy(buf, static_cast<const char*>(map_) + offset, count);
      }
    }
    if (done) *done = count;
    return RC_OK;
  }
};

rc_t errno_result(int e) {
  switch (e) {
    case EINVAL:
      return RC_BAD_ARGUMENT;
    case ENOENT:
      return RC_OPEN_FAILED;
    case EACCES:
    case EPERM:
      return RC_MODE_FORBIDS;
    default:
      return RC_HELPER_FAILED;
  }
}

rc_t Pageview::open_and_map() {
  // The execute bit is never honoured: a mapped file gets no execute rights.
  uint32_t access = access_ & ~kExecute;
  int open_flags = O_RDONLY;
  int prot = PROT_READ;
  int kind = MAP_SHARED;
  if (access & io::ACCESS_WRITE) {
    open_flags = O_RDWR;
    prot |= PROT_WRITE;
  }
  // A private copy overrides the write bit: the file is opened read-only, yet the pages are
  // writable, because changes go to copies of them. Access 0x101 thus works on a file without
  // write permission.
  if (access & kPrivateCopy) {
    open_flags = O_RDONLY;
    prot = PROT_READ | PROT_WRITE;
    kind = MAP_PRIVATE;
  }
  if (mapping_mode_ > 2) return RC_HELPER_FAILED;
  release();
  if (!full_name_[0]) return errno_result(EINVAL);
  // The name arrives as a property that may fill the whole field; without this byte, open could
  // read past its end.
  full_name_[kNameSize - 1] = 0;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat check then turns it
  // down. O_NOCTTY stops a terminal from becoming the controlling one.
  int fd = ::open(full_name_, open_flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno_result(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errno_result(EINVAL);
  }
  file_.fd = fd;
  file_.map_flags = static_cast<uint32_t>(kind);
  file_.protection = static_cast<uint32_t>(prot);
  // Files of 4 GiB or more are refused rather than mapped in part.
  if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
    release();
    return RC_UNSUPPORTED;
  }
  // Exact only because of the check above: a file of 4 GiB plus 10 bytes would otherwise map as
  // 10.
  map_size_ = static_cast<uint32_t>(st.st_size);
  // mmap rejects a length of 0, so an empty file counts as open with a null map_.
  if (map_size_ == 0) return RC_OK;
  void* p = mmap(nullptr, map_size_, prot, kind, fd, 0);
  if (p == MAP_FAILED) {
    // Saved first, since the close in release() may change errno.
    int e = errno;
    map_size_ = 0;
    release();
    return e == ENOMEM ? RC_NO_MEMORY : RC_HELPER_FAILED;
  }
  map_ = p;
  return RC_OK;
}

Pageview* self(hOBJ h) { return vxm::object_of<Pageview>(h); }

rc_t init_hook(hOBJ h) {
  self(h)->mapping_mode_ = 0;
  return RC_OK;
}
// Opening waits until here because the name, access mode and mapping mode must be set as
// properties first; a failed open becomes the result of the hook.
rc_t finish_init_hook(hOBJ h) { return self(h)->open_and_map(); }
rc_t free_hook(hOBJ h) {
  self(h)->release();
  return RC_OK;
}

// PROP_NAME is the part after the last "/", PROP_PATH the part up to and
// including it; the length is reported without a terminator, and exactly
// that many characters are copied.
rc_t name_get(hOBJ h, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
  Pageview* p = self(h);
  size_t len = strnlen(p->full_name_, kNameSize);
  const char* slash =
      static_cast<const char*>(std::memchr(p->full_name_, '/', len)) ? std::strrchr(p->full_name_, '/') : nullptr;
  const char* from = p->full_name_;
  size_t n = 0;
  if (id == PROP_NAME) {
    // For /tmp/a/hello the name is hello, n 5, and the path is /tmp/a/, n 7. Without a slash the
    // name is the whole string and the path is empty.
    from = slash ? slash + 1 : p->full_name_;
    n = len - static_cast<size_t>(from - p->full_name_);
  } else if (id == PROP_PATH) {
    n = slash ? static_cast<size_t>(slash - p->full_name_) + 1 : 0;
  } else {
    put_size(out, 0);
    return RC_OK;
  }
  // Reported before the buffer is looked at, so a call with null and 0 asks for the length, and
  // RC_SMALL_BUFFER comes with the size needed.
  put_size(out, static_cast<uint32_t>(n));
  if (!buf && !size) return RC_OK;
  if (!buf) return RC_BAD_ARGUMENT;
  if (size < n) return RC_SMALL_BUFFER;
  std::memcpy(buf, from, n);
  return RC_OK;
}

const char kDescription[] = "file mapping";

const char kRefused[] = "Buffer(IID_BUFFER) registered [%terr]";
constexpr vxm::Registration kRegistration{.iid = IID_BUFFER,
                                          .pid = PID_PAGEVIEW,
                                          .version = 0,
                                          .vid = 85,
                                          .data_size = vxm::class_data_size<Pageview>(),
                                          .refused = kRefused};

rc_t register_pageview(hOBJ root) {
  static const HookTable hooks{.construct = &vxm::construct_hook<Pageview>,
                               .init = &init_hook,
                               .finish_init = &finish_init_hook,
                               .free = &free_hook};
  static const PropEntry props[] = {
      // Interface version 0, in the registration as in this row.
      vxm::version_row(0),
      vxm::description_row(kDescription),
      prop_fn(PROP_NAME, &name_get, nullptr),
      prop_fn(PROP_PATH, &name_get, nullptr),
      prop_field(PROP_FULL_NAME, VXM_DATA_OFFSET(Pageview, full_name_), kNameSize, 0x33),
      prop_field(PROP_ACCESS_MODE, VXM_DATA_OFFSET(Pageview, access_), 4, 0x33),
      prop_const(PROP_OPEN_MODE, 1),
      prop_const(PROP_FLAG_1000, 0),
      prop_const(PROP_IO_FLAGS, 0x203),
      prop_field(PROP_BASE_IO, VXM_DATA_OFFSET(Pageview, base_io_), sizeof(hOBJ), PM_READ),
      prop_field(PROP_IO_TAG, VXM_DATA_OFFSET(Pageview, tag_), 4, PM_READ),
      prop_const(PROP_LOCK_COUNT, 0),
      prop_field(PROP_MAPPING_MODE, VXM_DATA_OFFSET(Pageview, mapping_mode_), 4, 0x23),
  };
  using Methods =
      vxm::class_methods<Pageview, &iBuffer::SeekRead, &iBuffer::SeekWrite, &iBuffer::GetSize, &iBuffer::SetSize,
                         &iBuffer::Flush, &iBuffer::Lock, &iBuffer::AddLock, &iBuffer::SizeLock, &iBuffer::Unlock>;
  // Compares only the number of methods; a wrong order in the list would pass this check.
  static_assert(Methods::count == buffer::METHOD_COUNT);
  return vxm::register_interface(root, kRegistration, &hooks, vxm::method_table<Methods>(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(register_pageview, "Buffer", true)
