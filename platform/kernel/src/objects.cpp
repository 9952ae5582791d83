// The kernel's own objects: heap, string, list, tree, temporary-file stream,
// native file stream and file enumerator, change list.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>

#include "kernel_impl.h"
#include "vx/codecio.h"

namespace vxk {

namespace {

using vx::AnyFn;
using vx::PropEntry;

rc_t answer(uint32_t* out_size, void* buf, uint32_t size, const void* value, uint32_t value_size) {
  return vxk_answer_value(out_size, buf, size, value, value_size);
}

std::u32string substring(const std::u32string& s, uint32_t pos, uint32_t len) {
  if (pos >= s.size()) return {};
  size_t n = len >= vx::str::WHOLE ? std::u32string::npos : len;
  return s.substr(pos, n);
}

// =================================================================== heap
rc_t heap_alloc(hOBJ h, void** out, uint32_t size) { return vx::AllocMemory(h, out, size); }
rc_t heap_realloc(hOBJ h, void** out, void* old, uint32_t size) { return vx::ReallocMemory(h, out, old, size); }
rc_t heap_free(hOBJ h, void* p) { return vx::FreeMemory(h, p); }

// ================================================================= string
struct KString {
  hOBJ handle = nullptr;
  std::u32string text;
  int32_t codepage = vx::CP_SYSTEM;
};

rc_t str_assign(hOBJ h, uint32_t pos, const void* text, uint32_t size, int32_t cp, uint32_t flags) {
  KString* s = impl_of<KString>(h);
  if (!codepage_known(cp)) return vx::RC_BAD_CODEPAGE;
  if (!text && size) return vx::RC_BAD_ARGUMENT;
  std::u32string add = decode_text(text, size, cp);
  if (pos < s->text.size()) s->text.resize(pos);
  s->text += add;
  return vx::RC_OK;
}
rc_t str_copy_to_buffer(hOBJ h, uint32_t pos, uint32_t len, void* buf, uint32_t size, int32_t cp, uint32_t flags) {
  KString* s = impl_of<KString>(h);
  if (!codepage_known(cp)) return vx::RC_BAD_CODEPAGE;
  if (!buf || !size) return vx::RC_BAD_ARGUMENT;
  std::vector<uint8_t> enc = encode_text(substring(s->text, pos, len), cp);
  if (enc.size() > size) return vx::RC_SMALL_BUFFER;
  std::memcpy(buf, enc.data(), enc.size());
  return vx::RC_OK;
}
rc_t str_measure(hOBJ h, uint32_t* out, uint32_t pos, uint32_t len, int32_t cp, uint32_t flags) {
  KString* s = impl_of<KString>(h);
  if (!codepage_known(cp)) return vx::RC_BAD_CODEPAGE;
  if (!out) return vx::RC_BAD_ARGUMENT;
  *out = static_cast<uint32_t>(encode_text(substring(s->text, pos, len), cp).size());
  return vx::RC_OK;
}
rc_t str_copy_to_property(hOBJ h, hOBJ target, uint32_t id, int32_t cp) {
  KString* s = impl_of<KString>(h);
  if (!target) return vx::RC_BAD_ARGUMENT;
  int32_t use = cp ? cp : s->codepage;
  if (!codepage_known(use)) return vx::RC_BAD_CODEPAGE;
  std::vector<uint8_t> enc = encode_text(s->text, use);
  if (!resolve(target)) return vx::RC_BAD_ARGUMENT;
  return vx::SetStringProperty(target, nullptr, id, enc.data(), static_cast<uint32_t>(enc.size()), use);
}
rc_t str_copy_from_property(hOBJ h, hOBJ source, uint32_t id) {
  KString* s = impl_of<KString>(h);
  if (!source || !resolve(source)) return vx::RC_BAD_ARGUMENT;
  uint32_t need = 0;
  rc_t r = vx::GetStringProperty(source, &need, id, nullptr, 0, vx::CP_WIDE);
  if (vx::failed(r)) return r;
  if (need > (1u << 22)) return vx::RC_NO_MEMORY;
  std::vector<uint8_t> buf(need ? need : 4);
  uint32_t got = 0;
  r = vx::GetStringProperty(source, &got, id, buf.data(), static_cast<uint32_t>(buf.size()), vx::CP_WIDE);
  if (vx::failed(r)) return r;
  s->text = decode_text(buf.data(), std::min<uint32_t>(got, static_cast<uint32_t>(buf.size())), vx::CP_WIDE);
  return vx::RC_OK;
}
rc_t str_copy_to_string(hOBJ h, hOBJ source) {
  const std::u32string* t = string_object_text(source);
  if (!t) return vx::RC_BAD_ARGUMENT;
  impl_of<KString>(h)->text = *t;
  return vx::RC_OK;
}
char32_t fold(char32_t c, bool nocase) {
  if (nocase && c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  return c;
}
rc_t str_compare(hOBJ h, uint32_t pos, uint32_t len, const void* text, uint32_t size, int32_t cp, uint32_t flags) {
  KString* s = impl_of<KString>(h);
  if (!codepage_known(cp)) return vx::RC_BAD_CODEPAGE;
  std::u32string a = substring(s->text, pos, len);
  std::u32string b = decode_text(text, size, cp);
  bool nocase = flags & vx::str::CMP_NO_CASE;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char32_t x = fold(a[i], nocase), y = fold(b[i], nocase);
    if (x != y) return x < y ? vx::str::CMP_BEFORE : vx::str::CMP_AFTER;
  }
  if (a.size() == b.size()) return vx::RC_OK;
  return a.size() < b.size() ? vx::str::CMP_BEFORE : vx::str::CMP_AFTER;
}
rc_t str_length(hOBJ h, uint32_t* out) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  *out = static_cast<uint32_t>(impl_of<KString>(h)->text.size());
  return vx::RC_OK;
}
rc_t str_set_codepage(hOBJ h, int32_t cp) {
  if (!codepage_known(cp)) return vx::RC_BAD_CODEPAGE;
  impl_of<KString>(h)->codepage = cp;
  return vx::RC_OK;
}
rc_t str_get_codepage(hOBJ h, int32_t* cp) {
  if (!cp) return vx::RC_BAD_ARGUMENT;
  *cp = impl_of<KString>(h)->codepage;
  return vx::RC_OK;
}

// =================================================================== list
constexpr uint32_t kMaxRecord = 16u << 20;

struct KList {
  hOBJ handle = nullptr;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> items;
  uint32_t next_cookie = 1;
  size_t find(uint32_t cookie) const {
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i].first == cookie) return i;
    return items.size();
  }
};

rc_t list_add(hOBJ h, uint32_t* pos, const void* rec, uint32_t size, uint32_t after, uint32_t flags) {
  KList* l = impl_of<KList>(h);
  if (pos) *pos = 0;
  if ((!rec && size) || size > kMaxRecord) return vx::RC_BAD_ARGUMENT;
  size_t at = l->items.size();
  if (after) {
    size_t i = l->find(after);
    if (i == l->items.size()) return vx::RC_NO_MATCH;
    at = i + 1;
  }
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(rec), static_cast<const uint8_t*>(rec) + size);
  uint32_t cookie = l->next_cookie++;
  l->items.insert(l->items.begin() + static_cast<std::ptrdiff_t>(at), {cookie, std::move(bytes)});
  if (pos) *pos = cookie;
  return vx::RC_OK;
}
rc_t list_first(hOBJ h, uint32_t* pos) {
  KList* l = impl_of<KList>(h);
  if (!pos) return vx::RC_BAD_ARGUMENT;
  if (l->items.empty()) return vx::RC_END_OF_LIST;
  *pos = l->items.front().first;
  return vx::RC_OK;
}
rc_t list_next(hOBJ h, uint32_t* pos) {
  KList* l = impl_of<KList>(h);
  if (!pos) return vx::RC_BAD_ARGUMENT;
  size_t i = l->find(*pos);
  if (i == l->items.size()) return vx::RC_NO_MATCH;
  if (i + 1 >= l->items.size()) return vx::RC_END_OF_LIST;
  *pos = l->items[i + 1].first;
  return vx::RC_OK;
}
rc_t list_get(hOBJ h, uint32_t* out_size, uint32_t pos, void* buf, uint32_t size) {
  KList* l = impl_of<KList>(h);
  size_t i = l->find(pos);
  if (i == l->items.size()) {
    vx::put_size(out_size, 0);
    return vx::RC_NO_MATCH;
  }
  const auto& rec = l->items[i].second;
  uint32_t n = static_cast<uint32_t>(rec.size());
  vx::put_size(out_size, n);
  if (!buf) return size ? vx::RC_BAD_ARGUMENT : vx::RC_OK;
  std::memcpy(buf, rec.data(), std::min(n, size));
  return vx::RC_OK;
}
rc_t list_remove(hOBJ h, uint32_t pos) {
  KList* l = impl_of<KList>(h);
  size_t i = l->find(pos);
  if (i == l->items.size()) return vx::RC_NO_MATCH;
  l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(i));
  return vx::RC_OK;
}
rc_t list_count(hOBJ h, uint32_t* n) {
  if (!n) return vx::RC_BAD_ARGUMENT;
  *n = static_cast<uint32_t>(impl_of<KList>(h)->items.size());
  return vx::RC_OK;
}

// =================================================================== tree
struct TreeData {
  void* impl;
  hOBJ comparer;  // PROP_DESTINATION
  uint32_t hint;  // PROP_TREE_NODE_HINT
};

struct KTree {
  hOBJ handle = nullptr;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> records;  // kept in order
  std::set<const void*> nodes;

  // <0 a before b, 0 equal, >0 after; rc failure in *err.
  int compare(const void* a, uint32_t sa, const std::vector<uint8_t>& b, rc_t* err) {
    hOBJ cmp = static_cast<TreeData*>(handle->data)->comparer;
    if (cmp && resolve(cmp)) {
      int32_t res = 0;
      rc_t r = vx::compare::Compare(cmp, &res, a, sa, b.data(), static_cast<uint32_t>(b.size()));
      if (vx::failed(r)) {
        *err = r;
        return 0;
      }
      return res;
    }
    size_t n = std::min<size_t>(sa, b.size());
    int c = n ? std::memcmp(a, b.data(), n) : 0;
    return c;
  }
  // Index of the first record not before the key.
  size_t lower(const void* key, uint32_t ks, rc_t* err) {
    size_t lo = 0, hi = records.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      int c = compare(key, ks, *records[mid], err);
      if (vx::failed(*err)) return 0;
      if (c > 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
};

rc_t tree_add(hOBJ h, vx::tree::Node* out, const void* rec, uint32_t size) {
  KTree* t = impl_of<KTree>(h);
  if (out) *out = 0;
  if (!rec || !size || size > kMaxRecord) return vx::RC_BAD_ARGUMENT;
  rc_t err = vx::RC_OK;
  size_t i = t->lower(rec, size, &err);
  if (vx::failed(err)) return err;
  auto bytes =
      std::make_unique<std::vector<uint8_t>>(static_cast<const uint8_t*>(rec), static_cast<const uint8_t*>(rec) + size);
  if (i < t->records.size()) {
    int c = t->compare(rec, size, *t->records[i], &err);
    if (vx::failed(err)) return err;
    if (c == 0) {
      *t->records[i] = std::move(*bytes);
      if (out) *out = reinterpret_cast<vx::tree::Node>(t->records[i].get());
      return vx::RC_OK;
    }
  }
  const void* node = bytes.get();
  t->records.insert(t->records.begin() + static_cast<std::ptrdiff_t>(i), std::move(bytes));
  t->nodes.insert(node);
  if (out) *out = reinterpret_cast<vx::tree::Node>(node);
  return vx::RC_OK;
}
rc_t tree_find(hOBJ h, vx::tree::Node* out, const void* key, uint32_t size) {
  KTree* t = impl_of<KTree>(h);
  if (out) *out = 0;
  if (!key || !size) return vx::RC_BAD_ARGUMENT;
  rc_t err = vx::RC_OK;
  size_t i = t->lower(key, size, &err);
  if (vx::failed(err)) return err;
  if (i >= t->records.size()) return vx::RC_NO_MATCH;
  int c = t->compare(key, size, *t->records[i], &err);
  if (vx::failed(err)) return err;
  if (c != 0) return vx::RC_NO_MATCH;
  if (out) *out = reinterpret_cast<vx::tree::Node>(t->records[i].get());
  return vx::RC_OK;
}
rc_t tree_get(hOBJ h, vx::tree::Node node, void* buf, uint32_t size, uint32_t* out_size) {
  KTree* t = impl_of<KTree>(h);
  const void* p = reinterpret_cast<const void*>(node);
  if (!t->nodes.count(p)) {
    vx::put_size(out_size, 0);
    return vx::RC_NO_MATCH;
  }
  const auto* rec = static_cast<const std::vector<uint8_t>*>(p);
  uint32_t n = static_cast<uint32_t>(rec->size());
  vx::put_size(out_size, n);
  if (!buf && !size) return vx::RC_OK;
  if (!buf) return vx::RC_BAD_ARGUMENT;
  if (size < n) return vx::RC_SMALL_BUFFER;
  std::memcpy(buf, rec->data(), n);
  return vx::RC_OK;
}
rc_t tree_remove(hOBJ h, vx::tree::Node node) {
  KTree* t = impl_of<KTree>(h);
  const void* p = reinterpret_cast<const void*>(node);
  if (!t->nodes.count(p)) return vx::RC_NO_MATCH;
  t->nodes.erase(p);
  t->records.erase(std::find_if(t->records.begin(), t->records.end(),
                                [p](const std::unique_ptr<std::vector<uint8_t>>& r) { return r.get() == p; }));
  return vx::RC_OK;
}
rc_t tree_clear(hOBJ h) {
  KTree* t = impl_of<KTree>(h);
  t->records.clear();
  t->nodes.clear();
  return vx::RC_OK;
}
rc_t tree_count(hOBJ h, uint32_t* n) {
  if (!n) return vx::RC_BAD_ARGUMENT;
  *n = static_cast<uint32_t>(impl_of<KTree>(h)->records.size());
  return vx::RC_OK;
}

// ================================================================== files
struct FileData {
  void* impl;
  uint32_t access;     // PROP_ACCESS_MODE
  uint32_t open_mode;  // PROP_OPEN_MODE
  uint32_t tag;        // PROP_IO_TAG
  uint8_t flag1004;    // PROP_IO_FLAG_1004
};

// A temporary stream keeps its bytes in memory while they are few: most
// archive entries are small, and a file per entry costs a create, an unlink
// and a close besides the reads and writes.  The first write or resize that
// takes it past kTempMemoryLimit (a quarter of a megabyte: a process that
// decodes a large folder or entry keeps no more of it in memory, besides the
// gathering below), or past what all temporary streams of the
// process may hold together (kTempMemoryBudget), moves the bytes into an
// unlinked file in $TMPDIR, where they stay.  Readers see the same stream
// either way: holes read as zeros, reads past the end are short.
// VX_TEMP_MEMORY_LIMIT, read when a stream is created, lowers the limit for
// that stream (a count of bytes; 0 puts every new stream in its file from
// completion on, so a test can make temporary files fail as they used to).
//
// In its file, a stream gathers writes that follow one another (a decoder's
// frames, an entry copied piece by piece) and hands them to the file
// kTempBlock bytes at a time; a write of that size or more goes straight
// through.  Reads, size changes and Flush write what was gathered first,
// and a failed write of it fails the operation that wanted it written.
constexpr size_t kTempMemoryLimit = size_t{256} << 10;
size_t temp_memory_limit() {
  const char* v = std::getenv("VX_TEMP_MEMORY_LIMIT");
  if (!v || !*v) return kTempMemoryLimit;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != 0 || *v == '-' || n > kTempMemoryLimit) return kTempMemoryLimit;
  return static_cast<size_t>(n);
}
constexpr uint64_t kTempMemoryBudget = uint64_t{64} << 20;
std::atomic<uint64_t> g_temp_memory{0};  // bytes held by all in-memory streams and their gatherings
constexpr uint32_t kTempBlock = 128u << 10;

// Takes `more` bytes of the process-wide budget; false when it does not
// allow them (nothing changes then).
bool take_budget(uint64_t more) {
  uint64_t held = g_temp_memory.load(std::memory_order_relaxed);
  do {
    if (held + more > kTempMemoryBudget) return false;
  } while (!g_temp_memory.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  return true;
}
void give_budget(uint64_t n) { g_temp_memory.fetch_sub(n, std::memory_order_relaxed); }

// Reads up to `size` bytes at `off`: fewer only where the file ends.
rc_t pread_all(int fd, uint8_t* buf, uint32_t size, uint64_t off, uint32_t* done);

// A native file that is only read, as the read cache's source.
class FdSource final : public vx::codec::RandomSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    rc_t r = pread_all(fd_, buf, size, offset, got);
    if (vx::failed(r)) return r;
    return *got < size ? vx::RC_END_OF_DATA : vx::RC_OK;
  }
  int32_t size(uint64_t* out) override;

 private:
  int fd_;
};

struct KFile {
  hOBJ handle = nullptr;
  int fd = -1;
  bool temporary = false;
  std::string full_name;
  std::vector<uint8_t> mem;  // a temporary stream's bytes while fd < 0
  size_t mem_limit = kTempMemoryLimit;  // of them, at most this many
  uint64_t counted = 0;      // of them, counted in g_temp_memory
  // A temporary stream in its file: the bytes of [pending_at, pending_at +
  // pending.size()) that are gathered and not written yet.  The room for
  // kTempBlock of them is taken at the first small write and counted in
  // g_temp_memory; without it writes go straight to the file.
  std::vector<uint8_t> pending;
  uint64_t pending_at = 0;
  bool gathering = false;  // the room is there
  // A native file opened only for reading answers small reads from blocks
  // read ahead (an archive's headers, its data blocks a few dozen bytes at
  // a time); made at the first read.
  std::unique_ptr<FdSource> source;
  std::unique_ptr<vx::codec::CachedSource> cache;
  // A native file: the errno of its first write or size change that failed,
  // which the result code does not carry (Kernel::write_error).
  int write_error = 0;
  ~KFile() {
    if (fd >= 0) ::close(fd);
    uncount();
    if (gathering) give_budget(kTempBlock);
  }
  FileData* data() { return static_cast<FileData*>(handle->data); }
  bool in_memory() const { return temporary && fd < 0; }
  // Counts the stream at `size` bytes; false when the process-wide budget
  // does not allow it (nothing changes then).
  bool count(uint64_t size) {
    if (size <= counted) return true;
    if (!take_budget(size - counted)) return false;
    counted = size;
    return true;
  }
  void uncount() {
    give_budget(counted);
    counted = 0;
  }
  uint64_t pending_end() const { return pending_at + pending.size(); }
  // Makes the room for gathering writes; false when there is none.
  bool gather() {
    if (gathering) return true;
    if (!take_budget(kTempBlock)) return false;
    try {
      pending.reserve(kTempBlock);
    } catch (const std::bad_alloc&) {
      give_budget(kTempBlock);
      return false;
    }
    gathering = true;
    return true;
  }
};

rc_t errno_result(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return vx::RC_OPEN_FAILED;
    case EACCES:
    case EPERM:
    case EROFS:
      return vx::RC_MODE_FORBIDS;
    case ENOMEM:
    case ENOSPC:
      return vx::RC_NO_MEMORY;
    case EINVAL:
    case EISDIR:
      return vx::RC_BAD_ARGUMENT;
    default:
      return vx::RC_FAILURE;
  }
}

rc_t pread_all(int fd, uint8_t* buf, uint32_t size, uint64_t off, uint32_t* done) {
  *done = 0;
  while (*done < size) {
    ssize_t got = pread(fd, buf + *done, size - *done, static_cast<off_t>(off + *done));
    if (got < 0) {
      if (errno == EINTR) continue;
      *done = 0;
      return errno_result(errno);
    }
    if (got == 0) break;
    *done += static_cast<uint32_t>(got);
  }
  return vx::RC_OK;
}

int32_t FdSource::size(uint64_t* out) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return errno_result(errno);
  *out = static_cast<uint64_t>(st.st_size);
  return vx::RC_OK;
}

// Writes all `size` bytes at `off`; RC_OK or the failure, whose errno goes
// to *error when asked for.
rc_t pwrite_all(int fd, const uint8_t* buf, uint32_t size, uint64_t off, uint32_t* done, int* error = nullptr) {
  *done = 0;
  while (*done < size) {
    ssize_t put = pwrite(fd, buf + *done, size - *done, static_cast<off_t>(off + *done));
    if (put < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno;
      return errno_result(errno);
    }
    if (put == 0) {
      if (error) *error = EIO;
      return vx::RC_WRITE_FAILED;
    }
    *done += static_cast<uint32_t>(put);
  }
  return vx::RC_OK;
}

// Moves an in-memory temporary stream into an unlinked file of its own.  On
// failure the stream stays in memory, unchanged.
rc_t temp_spill(KFile* f) {
  if (f->fd >= 0) return vx::RC_OK;
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/vxtmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno_result(errno);
  unlink(name.data());  // the stream lives only as long as the descriptor
  // The bytes go over in pieces the write call takes whole.
  for (size_t at = 0; at < f->mem.size();) {
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(f->mem.size() - at, size_t{1} << 30));
    uint32_t done = 0;
    rc_t r = pwrite_all(fd, f->mem.data() + at, piece, at, &done);
    if (vx::failed(r)) {
      ::close(fd);
      return r;
    }
    at += piece;
  }
  f->fd = fd;
  std::vector<uint8_t>().swap(f->mem);
  f->uncount();
  return vx::RC_OK;
}

// Makes room for `size` bytes in memory (new bytes are zeros), or moves the
// stream into its file when that many are more than memory may hold.
rc_t temp_reserve(KFile* f, uint64_t size) {
  if (size <= f->mem.size()) return vx::RC_OK;
  if (size > f->mem_limit || !f->count(size)) return temp_spill(f);
  try {
    f->mem.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return temp_spill(f);
  }
  return vx::RC_OK;
}

// Writes `size` bytes at `off` into an in-memory temporary stream.  Bytes
// past the end are appended rather than zero-filled and then overwritten, and
// the room grows by doubling, so a stream written from start to end copies
// each byte about twice; a hole between the end and `off` reads as zeros.
// When the stream would grow past what memory may hold, it moves into its
// file instead and nothing is written (in_memory() is false then).
rc_t temp_write_memory(KFile* f, uint64_t off, const uint8_t* buf, uint32_t size) {
  std::vector<uint8_t>& mem = f->mem;
  const uint64_t end = off + size;
  if (end <= mem.size()) {
    if (size) std::memcpy(mem.data() + off, buf, size);
    return vx::RC_OK;
  }
  if (end > f->mem_limit || !f->count(end)) return temp_spill(f);
  if (end > mem.capacity()) {
    // Growing the room is the only step that can fail; nothing has changed yet.
    const uint64_t room = std::min<uint64_t>(std::max<uint64_t>(end, uint64_t{2} * mem.capacity()), f->mem_limit);
    try {
      mem.reserve(static_cast<size_t>(room));
    } catch (const std::bad_alloc&) {
      return temp_spill(f);
    }
  }
  if (off > mem.size()) mem.resize(static_cast<size_t>(off));
  const size_t over = mem.size() - static_cast<size_t>(off);  // bytes that replace stored ones
  if (over) std::memcpy(mem.data() + off, buf, over);
  mem.insert(mem.end(), buf + over, buf + size);
  return vx::RC_OK;
}

// Writes what a temporary stream has gathered.  On failure it stays
// gathered: every operation that needs it written fails again.
rc_t temp_write_pending(KFile* f) {
  if (f->pending.empty()) return vx::RC_OK;
  uint32_t done = 0;
  rc_t r = pwrite_all(f->fd, f->pending.data(), static_cast<uint32_t>(f->pending.size()), f->pending_at, &done);
  if (vx::failed(r)) return r;
  f->pending.clear();
  return vx::RC_OK;
}

// Writes `size` bytes at `off` into a temporary stream's file, gathering
// them while they follow what is gathered.  *done counts the bytes taken.
rc_t temp_write_file(KFile* f, uint64_t off, const uint8_t* buf, uint32_t size, uint32_t* done) {
  *done = 0;
  while (*done < size) {
    const uint64_t at = off + *done;
    const uint32_t left = size - *done;
    rc_t r = vx::RC_OK;
    if (!f->pending.empty() && at != f->pending_end() && vx::failed(r = temp_write_pending(f))) return r;
    if (f->pending.empty() && (left >= kTempBlock || !f->gather())) {
      uint32_t n = 0;
      r = pwrite_all(f->fd, buf + *done, left, at, &n);
      *done += n;
      return r;
    }
    if (f->pending.empty()) f->pending_at = at;
    const uint32_t take = std::min<uint32_t>(left, kTempBlock - static_cast<uint32_t>(f->pending.size()));
    f->pending.insert(f->pending.end(), buf + *done, buf + *done + take);
    *done += take;
    if (f->pending.size() == kTempBlock && vx::failed(r = temp_write_pending(f))) return r;
  }
  return vx::RC_OK;
}

rc_t file_ready(KFile* f) {
  if (f->fd >= 0 || f->temporary) return vx::RC_OK;
  return vx::RC_NOT_OPEN;
}

// The read cache of a native file that is only read; false when it cannot
// be made (the reads then go to the file as they are).
bool read_cache(KFile* f) {
  if (f->cache) return true;
  f->source.reset(new (std::nothrow) FdSource(f->fd));
  if (f->source) f->cache.reset(new (std::nothrow) vx::codec::CachedSource(*f->source));
  return f->cache != nullptr;
}

rc_t file_seek_read(hOBJ h, uint32_t* done, uint64_t off, void* buf, uint32_t size) {
  uint32_t local = 0;
  uint32_t& n = done ? *done : local;
  n = 0;
  KFile* f = impl_of<KFile>(h);
  if (!buf && size) return vx::RC_BAD_ARGUMENT;
  rc_t r = file_ready(f);
  if (vx::failed(r)) return r;
  if (off > static_cast<uint64_t>(INT64_MAX)) return vx::RC_OUTSIDE_OBJECT;
  if (f->in_memory()) {
    if (off < f->mem.size()) {
      n = static_cast<uint32_t>(std::min<uint64_t>(size, f->mem.size() - off));
      std::memcpy(buf, f->mem.data() + off, n);
    }
    return n < size ? vx::RC_END_OF_DATA : vx::RC_OK;
  }
  uint8_t* const to = static_cast<uint8_t*>(buf);
  if (!f->temporary && !(f->data()->access & vx::io::ACCESS_WRITE) && read_cache(f)) {
    try {
      return f->cache->read_at(off, to, size, &n);
    } catch (const std::bad_alloc&) {
      n = 0;  // no room for the blocks: the read goes to the file
    }
  }
  // Gathered bytes the read reaches are written first; so are they when the
  // file ends before the read does, since they may lie past a hole.
  if (!f->pending.empty() && off < f->pending_end() && off + size > f->pending_at &&
      vx::failed(r = temp_write_pending(f)))
    return r;
  if (vx::failed(r = pread_all(f->fd, to, size, off, &n))) return r;
  if (n < size && !f->pending.empty()) {
    if (vx::failed(r = temp_write_pending(f)) || vx::failed(r = pread_all(f->fd, to, size, off, &n))) {
      n = 0;
      return r;
    }
  }
  return n < size ? vx::RC_END_OF_DATA : vx::RC_OK;
}

rc_t file_seek_write(hOBJ h, uint32_t* done, uint64_t off, const void* buf, uint32_t size) {
  uint32_t local = 0;
  uint32_t& n = done ? *done : local;
  n = 0;
  KFile* f = impl_of<KFile>(h);
  if (!(f->data()->access & vx::io::ACCESS_WRITE)) return vx::RC_WRITE_REFUSED;
  if (!buf && size) return vx::RC_BAD_ARGUMENT;
  rc_t r = file_ready(f);
  if (vx::failed(r)) return r;
  if (off > static_cast<uint64_t>(INT64_MAX) - size) return vx::RC_OUTSIDE_OBJECT;
  if (f->in_memory()) {
    if (vx::failed(r = temp_write_memory(f, off, static_cast<const uint8_t*>(buf), size))) return r;
    if (f->in_memory()) {
      n = size;
      return vx::RC_OK;
    }
  }
  if (f->temporary) return temp_write_file(f, off, static_cast<const uint8_t*>(buf), size, &n);
  int error = 0;
  r = pwrite_all(f->fd, static_cast<const uint8_t*>(buf), size, off, &n, &error);
  if (vx::failed(r) && !f->write_error) f->write_error = error;
  return r;
}

rc_t file_get_size(hOBJ h, uint64_t* size, uint32_t kind) {
  KFile* f = impl_of<KFile>(h);
  if (!size) return vx::RC_BAD_ARGUMENT;
  *size = 0;
  rc_t r = file_ready(f);
  if (vx::failed(r)) return r;
  if (f->in_memory()) {
    *size = f->mem.size();
    return vx::RC_OK;
  }
  struct stat st {};
  if (fstat(f->fd, &st) != 0) return errno_result(errno);
  *size = static_cast<uint64_t>(st.st_size);
  if (!f->pending.empty()) *size = std::max(*size, f->pending_end());
  return vx::RC_OK;
}

rc_t file_set_size(hOBJ h, uint64_t size) {
  KFile* f = impl_of<KFile>(h);
  if (!(f->data()->access & vx::io::ACCESS_WRITE)) return vx::RC_WRITE_REFUSED;
  rc_t r = file_ready(f);
  if (vx::failed(r)) return r;
  if (size > static_cast<uint64_t>(INT64_MAX)) return vx::RC_OUTSIDE_OBJECT;
  if (f->in_memory()) {
    if (size <= f->mem.size()) {
      f->mem.resize(static_cast<size_t>(size));
      return vx::RC_OK;
    }
    if (vx::failed(r = temp_reserve(f, size))) return r;
    if (f->in_memory()) return vx::RC_OK;
  }
  if (vx::failed(r = temp_write_pending(f))) return r;
  if (ftruncate(f->fd, static_cast<off_t>(size)) != 0) {
    const int error = errno;
    if (!f->temporary && !f->write_error) f->write_error = error;
    return errno_result(error);
  }
  return vx::RC_OK;
}

rc_t file_flush(hOBJ h) {
  KFile* f = impl_of<KFile>(h);
  return f->fd >= 0 ? temp_write_pending(f) : vx::RC_OK;
}

std::string base_name(const std::string& full) {
  size_t p = full.rfind('/');
  return p == std::string::npos ? full : full.substr(p + 1);
}
std::string dir_name(const std::string& full) {
  size_t p = full.rfind('/');
  return p == std::string::npos ? std::string() : full.substr(0, p + 1);
}

rc_t file_get_name(hOBJ h, uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
  KFile* f = impl_of<KFile>(h);
  std::string v = id == vx::PROP_NAME   ? base_name(f->full_name)
                  : id == vx::PROP_PATH ? dir_name(f->full_name)
                                        : f->full_name;
  return answer(out_size, buf, size, v.c_str(), static_cast<uint32_t>(v.size() + 1));
}

rc_t file_set_name(hOBJ h, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size) {
  KFile* f = impl_of<KFile>(h);
  if (vx::classify_prop_request(buf, size) != vx::PropRequest::Transfer) {
    vx::put_size(out_size, 0);
    return buf || size ? vx::RC_BAD_ARGUMENT : vx::RC_OK;
  }
  if (f->fd >= 0 || f->temporary) {
    vx::put_size(out_size, 0);
    return vx::RC_PROP_LOCKED;
  }
  std::string v(static_cast<const char*>(buf), strnlen(static_cast<const char*>(buf), size));
  if (id == vx::PROP_FULL_NAME) {
    f->full_name = v;
  } else if (id == vx::PROP_NAME) {
    f->full_name = dir_name(f->full_name) + v;
  } else {
    std::string path = v;
    if (!path.empty() && path.back() != '/') path += '/';
    f->full_name = path + base_name(f->full_name);
  }
  vx::put_size(out_size, size);
  return vx::RC_OK;
}

rc_t native_finish(hOBJ h) {
  KFile* f = impl_of<KFile>(h);
  if (f->fd >= 0) return vx::RC_OK;
  if (f->full_name.empty()) return vx::RC_NOT_READY;
  uint32_t access = f->data()->access;
  uint32_t open_mode = f->data()->open_mode;
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= (access & vx::io::ACCESS_WRITE) ? O_RDWR : O_RDONLY;
  if (open_mode != vx::io::OPEN_EXISTING_READ && (open_mode & 0x02) && (access & vx::io::ACCESS_WRITE)) {
    flags |= O_CREAT;
  }
  int fd = ::open(f->full_name.c_str(), flags, 0600);
  if (fd < 0) return errno_result(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return vx::RC_BAD_ARGUMENT;  // only regular files: no devices, pipes or directories
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  f->fd = fd;
  return vx::RC_OK;
}

rc_t temp_init(hOBJ h) {
  rc_t r = init_impl<KFile>(h);
  if (vx::failed(r)) return r;
  KFile* f = impl_of<KFile>(h);
  f->temporary = true;
  f->mem_limit = temp_memory_limit();
  f->data()->access = 3;
  f->data()->open_mode = vx::io::OPEN_TEMP;
  return vx::RC_OK;
}
// The stream starts in memory (see kTempMemoryLimit), unless it may hold none.
rc_t temp_finish(hOBJ h) {
  KFile* f = impl_of<KFile>(h);
  return f->mem_limit == 0 ? temp_spill(f) : vx::RC_OK;
}
rc_t native_init(hOBJ h) {
  rc_t r = init_impl<KFile>(h);
  if (vx::failed(r)) return r;
  KFile* f = impl_of<KFile>(h);
  f->data()->access = vx::io::ACCESS_READ;
  f->data()->open_mode = vx::io::OPEN_EXISTING_READ;
  return vx::RC_OK;
}

// ====================================================== file enumerator
// The regular files of a directory in name order.  The listing is made only
// when the walk needs it (Next, Reset): Method9 places the enumerator on a
// file by its name alone, so that a reader which only opens files by name
// beside the one it reads (the members of an archive set) never lists the
// directory, whose size has nothing to do with it.
struct KEnum {
  hOBJ handle = nullptr;
  std::string dir;  // with a trailing "/" when not empty
  std::vector<std::string> names;
  bool loaded = false;
  size_t current = 0;  // index + 1; 0 before the first entry
  // Placed on a file by Method9 before the listing was made: its name, and
  // the listing, once made, starts the walk right after it.
  std::string placed;
  bool on_file() const { return !placed.empty() || current != 0; }
  std::string current_name() const { return !placed.empty() ? placed : current ? names[current - 1] : std::string(); }
  std::string current_full() const { return on_file() ? dir + current_name() : std::string(); }
  void load() {
    names.clear();
    loaded = true;
    current = 0;
    placed.clear();
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (!regular_file(dir + n)) continue;
      names.push_back(n);
      if (names.size() >= (1u << 20)) break;
    }
    closedir(d);
    std::sort(names.begin(), names.end());
  }
  // The listing for a walk that goes on from where the enumerator stands.
  void load_for_walk() {
    if (loaded) return;
    const std::string at = placed;
    load();
    if (at.empty()) return;
    const auto it = std::lower_bound(names.begin(), names.end(), at);
    // A file gone since it was placed on: the walk goes on after its name.
    current = static_cast<size_t>(it - names.begin()) + (it != names.end() && *it == at ? 1 : 0);
  }
  static bool regular_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
};

bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

rc_t enum_io_create(hOBJ h, hOBJ* out, hOBJ name, uint32_t access, uint32_t open_mode) {
  if (out) *out = nullptr;
  KEnum* e = impl_of<KEnum>(h);
  if (!out) return vx::RC_BAD_ARGUMENT;
  std::string full;
  if (name) {
    const std::u32string* t = string_object_text(name);
    if (!t) return vx::RC_BAD_ARGUMENT;
    std::vector<uint8_t> enc = encode_text(*t, vx::CP_SYSTEM);
    std::string n(reinterpret_cast<const char*>(enc.data()));
    // A name from a file's content must not lead out of the directory.
    if (!plain_name(n)) return vx::RC_BAD_ARGUMENT;
    full = e->dir + n;
  } else {
    if (!e->on_file()) return vx::RC_NOT_READY;
    full = e->current_full();
  }
  KObject* self = resolve(h);
  return self->kernel->owner->open_file(h, full, access ? access : 1, open_mode ? open_mode : 1, out);
}
rc_t enum_reset(hOBJ h) {
  impl_of<KEnum>(h)->load();
  return vx::RC_OK;
}
rc_t enum_clone(hOBJ h, hOBJ* out) {
  if (out) *out = nullptr;
  if (!out) return vx::RC_BAD_ARGUMENT;
  KEnum* e = impl_of<KEnum>(h);
  rc_t r = vx::CreateReadyChild(h, out, vx::IID_OBJPTR, vx::PID_NATIVE_FILES);
  if (vx::failed(r)) return r;
  KEnum* c = impl_of<KEnum>(*out);
  c->dir = e->dir;
  c->names = e->names;
  c->loaded = e->loaded;
  c->current = e->current;
  c->placed = e->placed;
  return vx::RC_OK;
}
rc_t enum_next(hOBJ h) {
  KEnum* e = impl_of<KEnum>(h);
  e->load_for_walk();
  if (e->current >= e->names.size()) {
    e->current = e->names.size();
    return vx::RC_END_OF_LIST;
  }
  ++e->current;
  return vx::RC_OK;
}
rc_t enum_method9(hOBJ h, hOBJ source) {
  KEnum* e = impl_of<KEnum>(h);
  if (!source || !resolve(source)) return vx::RC_BAD_ARGUMENT;
  char buf[4096];
  uint32_t got = 0;
  rc_t r = vx::GetStringProperty(source, &got, vx::PROP_FULL_NAME, buf, sizeof buf, vx::CP_SYSTEM);
  if (vx::failed(r)) return r;
  buf[sizeof buf - 1] = 0;
  std::string full = buf;
  const std::string n = base_name(full);
  e->dir = dir_name(full);
  e->names.clear();
  e->loaded = false;
  e->current = 0;
  e->placed.clear();
  // The one file it stands on is looked at, not the directory.
  if (n.empty() || n == "." || n == ".." || !KEnum::regular_file(e->dir + n)) return vx::RC_NO_MATCH;
  e->placed = n;
  return vx::RC_OK;
}
rc_t enum_get(hOBJ h, uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
  KEnum* e = impl_of<KEnum>(h);
  if (id == vx::PROP_SIZE) {
    uint64_t v = 0;
    struct stat st {};
    if (e->on_file() && stat(e->current_full().c_str(), &st) == 0) v = static_cast<uint64_t>(st.st_size);
    return answer(out_size, buf, size, &v, 8);
  }
  std::string v = id == vx::PROP_PATH   ? e->dir
                  : id == vx::PROP_NAME ? e->current_name()
                                        : e->current_full();
  return answer(out_size, buf, size, v.c_str(), static_cast<uint32_t>(v.size() + 1));
}
rc_t enum_set_path(hOBJ h, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size) {
  KEnum* e = impl_of<KEnum>(h);
  if (vx::classify_prop_request(buf, size) != vx::PropRequest::Transfer) {
    vx::put_size(out_size, 0);
    return buf || size ? vx::RC_BAD_ARGUMENT : vx::RC_OK;
  }
  std::string v(static_cast<const char*>(buf), strnlen(static_cast<const char*>(buf), size));
  if (!v.empty() && v.back() != '/') v += '/';
  e->dir = v;
  e->loaded = false;
  e->current = 0;
  e->placed.clear();
  vx::put_size(out_size, size);
  return vx::RC_OK;
}

// ============================================================ change list
struct KChanges {
  hOBJ handle = nullptr;
  std::set<uint64_t> deleted;
  std::map<uint64_t, hOBJ> replaced;
  std::vector<hOBJ> added;
};
rc_t cl_get(hOBJ h, hOBJ* out, uint32_t kind, uint64_t id) {
  KChanges* c = impl_of<KChanges>(h);
  if (out) *out = nullptr;
  if (kind == vx::changelist::KIND_DELETED) return c->deleted.count(id) ? vx::RC_OK : vx::RC_NO_MATCH;
  if (kind == vx::changelist::KIND_REPLACED) {
    auto it = c->replaced.find(id);
    if (it == c->replaced.end()) return vx::RC_NO_MATCH;
    if (!out) return vx::RC_BAD_ARGUMENT;
    *out = it->second;
    return vx::RC_OK;
  }
  return vx::RC_BAD_ARGUMENT;
}
rc_t cl_first(hOBJ h, uint32_t* cookie) {
  KChanges* c = impl_of<KChanges>(h);
  if (!cookie) return vx::RC_BAD_ARGUMENT;
  if (c->added.empty()) return vx::RC_END_OF_LIST;
  *cookie = 0;
  return vx::RC_OK;
}
rc_t cl_next(hOBJ h, uint32_t* cookie) {
  KChanges* c = impl_of<KChanges>(h);
  if (!cookie) return vx::RC_BAD_ARGUMENT;
  if (static_cast<size_t>(*cookie) + 1 >= c->added.size()) return vx::RC_END_OF_LIST;
  ++*cookie;
  return vx::RC_OK;
}
rc_t cl_get_added(hOBJ h, hOBJ* out, uint32_t cookie) {
  KChanges* c = impl_of<KChanges>(h);
  if (out) *out = nullptr;
  if (!out || cookie >= c->added.size()) return vx::RC_BAD_ARGUMENT;
  *out = c->added[cookie];
  return vx::RC_OK;
}
rc_t cl_set_deleted(hOBJ h, uint64_t id) {
  impl_of<KChanges>(h)->deleted.insert(id);
  return vx::RC_OK;
}
rc_t cl_set_replaced(hOBJ h, uint64_t id, hOBJ stream) {
  if (!stream || !resolve(stream)) return vx::RC_BAD_ARGUMENT;
  impl_of<KChanges>(h)->replaced[id] = stream;
  return vx::RC_OK;
}
rc_t cl_add_new(hOBJ h, hOBJ stream) {
  if (!stream || !resolve(stream)) return vx::RC_BAD_ARGUMENT;
  impl_of<KChanges>(h)->added.push_back(stream);
  return vx::RC_OK;
}

const char kDescHeap[] = "kernel heap";
const char kDescString[] = "kernel string";
const char kDescList[] = "kernel list";
const char kDescTree[] = "kernel tree container";
const char kDescTemp[] = "temporary file IO";
const char kDescNative[] = "native file IO";
const char kDescEnum[] = "native file enumerator";
const char kDescChanges[] = "change list";

PropEntry desc(const char* s, size_t n) {
  return vx::prop_const_ptr(vx::PROP_DESCRIPTION, s, static_cast<uint32_t>(n));
}

}  // namespace

const std::u32string* string_object_text(hOBJ obj) {
  KObject* o = resolve(obj);
  if (!o || !o->reg || !o->reg->builtin || o->reg->info.iid != vx::IID_STRING || o->closing) return nullptr;
  KString* s = impl_of<KString>(o->handle);
  return s ? &s->text : nullptr;
}

int Kernel::write_error(hOBJ file) const {
  KObject* o = resolve(file);
  if (!o || o->kernel != impl_.get() || !o->reg || !o->reg->builtin || o->reg->info.iid != vx::IID_IO ||
      o->reg->info.pid != vx::PID_NATIVE_FILES || o->closing)
    return 0;
  const KFile* f = impl_of<KFile>(o->handle);
  return f ? f->write_error : 0;
}

void Kernel::Impl::register_builtins() {
  auto reg = [this](uint32_t iid, uint32_t pid, const vx::HookTable& hooks, std::vector<AnyFn> methods,
                    std::vector<PropEntry> props, uint32_t data_size, uint32_t flags) {
    register_interface(iid, pid, 0, 1, 0, &hooks, vx::HOOK_TABLE_WORDS, methods.data(),
                       static_cast<uint32_t>(methods.size()), props.data(), static_cast<uint32_t>(props.size()),
                       data_size, flags, true);
  };
  const uint32_t kDefault = 0x100;  // the implementation chosen by interface id alone

  {  // heap
    vx::HookTable hooks{};
    reg(vx::IID_HEAP, vx::PID_HEAP, hooks, {fn(&heap_alloc), fn(&heap_realloc), fn(&heap_free)},
        {desc(kDescHeap, sizeof kDescHeap), vx::prop_field(vx::PROP_HEAP_BLOCK, 0, 4)}, 8, kDefault);
  }
  {  // string
    vx::HookTable hooks{};
    hooks.init = &init_impl<KString>;
    hooks.free = &free_impl<KString>;
    reg(vx::IID_STRING, vx::PID_KSTRING, hooks,
        {fn(&str_assign), fn(&str_copy_to_buffer), fn(&str_measure), fn(&str_copy_to_property),
         fn(&str_copy_from_property), fn(&str_copy_to_string), fn(&str_compare), fn(&str_length), fn(&str_set_codepage),
         fn(&str_get_codepage)},
        {desc(kDescString, sizeof kDescString)}, sizeof(void*), kDefault);
  }
  {  // list
    vx::HookTable hooks{};
    hooks.init = &init_impl<KList>;
    hooks.free = &free_impl<KList>;
    reg(vx::IID_LIST, vx::PID_LIST, hooks,
        {fn(&list_add), fn(&list_first), fn(&list_next), fn(&list_get), fn(&list_remove), fn(&list_count)},
        {desc(kDescList, sizeof kDescList)}, sizeof(void*), kDefault);
  }
  {  // tree container
    vx::HookTable hooks{};
    hooks.init = &init_impl<KTree>;
    hooks.free = &free_impl<KTree>;
    reg(vx::IID_TREE, vx::PID_TREE, hooks,
        {fn(&tree_add), fn(&tree_find), fn(&tree_get), fn(&tree_remove), fn(&tree_clear), fn(&tree_count)},
        {desc(kDescTree, sizeof kDescTree),
         vx::prop_field(vx::PROP_DESTINATION, offsetof(TreeData, comparer), sizeof(hOBJ)),
         vx::prop_field(vx::PROP_TREE_NODE_HINT, offsetof(TreeData, hint), 4)},
        sizeof(TreeData), kDefault);
  }
  std::vector<AnyFn> io_methods = {fn(&file_seek_read), fn(&file_seek_write), fn(&file_get_size), fn(&file_set_size),
                                   fn(&file_flush)};
  auto file_props = [](const char* d, size_t n) {
    return std::vector<PropEntry>{
        desc(d, n),
        vx::prop_field(vx::PROP_ACCESS_MODE, offsetof(FileData, access), 4, vx::PM_RW | vx::PM_INIT_ONLY),
        vx::prop_field(vx::PROP_OPEN_MODE, offsetof(FileData, open_mode), 4, vx::PM_RW | vx::PM_INIT_ONLY),
        vx::prop_field(vx::PROP_IO_TAG, offsetof(FileData, tag), 4),
        vx::prop_field(vx::PROP_IO_FLAG_1004, offsetof(FileData, flag1004), 1),
        vx::prop_fn(vx::PROP_NAME, &file_get_name, &file_set_name),
        vx::prop_fn(vx::PROP_PATH, &file_get_name, &file_set_name),
        vx::prop_fn(vx::PROP_FULL_NAME, &file_get_name, &file_set_name),
        vx::prop_const(vx::PROP_NAME_CODEPAGE, static_cast<uint32_t>(vx::CP_SYSTEM), 4),
        vx::prop_const(vx::PROP_PATH_CODEPAGE, static_cast<uint32_t>(vx::CP_SYSTEM), 4),
        vx::prop_const(vx::PROP_FULL_NAME_CODEPAGE, static_cast<uint32_t>(vx::CP_SYSTEM), 4),
    };
  };
  {  // temporary-file stream
    vx::HookTable hooks{};
    hooks.init = &temp_init;
    hooks.finish_init = &temp_finish;
    hooks.free = &free_impl<KFile>;
    reg(vx::IID_IO, vx::PID_TEMPFILE, hooks, io_methods, file_props(kDescTemp, sizeof kDescTemp), sizeof(FileData), 0);
  }
  {  // native file stream
    vx::HookTable hooks{};
    hooks.init = &native_init;
    hooks.finish_init = &native_finish;
    hooks.free = &free_impl<KFile>;
    reg(vx::IID_IO, vx::PID_NATIVE_FILES, hooks, io_methods, file_props(kDescNative, sizeof kDescNative),
        sizeof(FileData), 0);
  }
  {  // native file enumerator
    vx::HookTable hooks{};
    hooks.init = &init_impl<KEnum>;
    hooks.free = &free_impl<KEnum>;
    std::vector<AnyFn> m(vx::objptr::METHOD_COUNT, nullptr);
    m[vx::objptr::IO_CREATE] = fn(&enum_io_create);
    m[vx::objptr::RESET] = fn(&enum_reset);
    m[vx::objptr::CLONE] = fn(&enum_clone);
    m[vx::objptr::NEXT] = fn(&enum_next);
    m[vx::objptr::METHOD9] = fn(&enum_method9);
    reg(vx::IID_OBJPTR, vx::PID_NATIVE_FILES, hooks, m,
        {desc(kDescEnum, sizeof kDescEnum), vx::prop_fn(vx::PROP_PATH, &enum_get, &enum_set_path),
         vx::prop_fn(vx::PROP_NAME, &enum_get, nullptr), vx::prop_fn(vx::PROP_FULL_NAME, &enum_get, nullptr),
         vx::prop_fn(vx::PROP_SIZE, &enum_get, nullptr)},
        sizeof(void*), 0);
  }
  {  // change list
    vx::HookTable hooks{};
    hooks.init = &init_impl<KChanges>;
    hooks.free = &free_impl<KChanges>;
    reg(vx::IID_CHANGE_LIST, vx::PID_CHANGE_LIST, hooks,
        {fn(&cl_get), fn(&cl_first), fn(&cl_next), fn(&cl_get_added), fn(&cl_set_deleted), fn(&cl_set_replaced),
         fn(&cl_add_new)},
        {desc(kDescChanges, sizeof kDescChanges)}, sizeof(void*), kDefault);
  }
  register_stream_objects(*this);
  register_produced_streams(*this);
}

}  // namespace vxk
