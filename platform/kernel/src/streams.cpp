// Named streams of a file: the enumerator IID_OBJPTR / PID_NTFSSTREAMS and its
// read-only stream IID_IO / PID_NTFSSTREAMS.  On Linux a file's named streams
// are its extended attributes in the "user." namespace: the stream's name is
// the attribute's name without that prefix, its content the attribute's value.
//
// The enumerator is made as a child of the file's object, whose
// PROP_FULL_NAME names the file.  Next lists the attributes on first use and
// walks them in name order; PROP_NAME is the current stream's name; IOCreate
// reads the current attribute's value into a new stream object, a child of
// the enumerator, whose PROP_NAME is the stream's name and PROP_FULL_NAME the
// file's name, ':' and the stream's name.  Names and values come from the
// file system and are taken as hostile: the list and every value are
// bounded, and an attribute that has gone since the listing fails the
// IOCreate of that stream alone.
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kernel_impl.h"

namespace vxk {

namespace {

constexpr char kPrefix[] = "user.";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
// Bounds of the Linux attribute interface (XATTR_LIST_MAX, XATTR_SIZE_MAX);
// a file system that hands out more is not believed.
constexpr size_t kMaxList = 64 * 1024;
constexpr size_t kMaxValue = 64 * 1024;
constexpr size_t kMaxPath = 4096;

rc_t errno_result(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENODATA:
      return vx::RC_OPEN_FAILED;
    case EACCES:
    case EPERM:
      return vx::RC_MODE_FORBIDS;
    case ENOMEM:
      return vx::RC_NO_MEMORY;
    case E2BIG:
    case ERANGE:
      return vx::RC_CORRUPT_DATA;
    default:
      return vx::RC_FAILURE;
  }
}

// ------------------------------------------------------------ the stream
struct StreamData {
  void* impl;
  uint32_t flag1000;  // PROP_FLAG_1000
};

struct KStream {
  std::string name;       // without the prefix
  std::string full_name;  // the file's name, ':' and the stream's name
  std::vector<uint8_t> value;
};

rc_t stream_seek_read(hOBJ h, uint32_t* done, uint64_t off, void* buf, uint32_t size) {
  uint32_t local = 0;
  uint32_t& n = done ? *done : local;
  n = 0;
  if (!buf && size) return vx::RC_BAD_ARGUMENT;
  const KStream* s = impl_of<KStream>(h);
  if (off >= s->value.size()) return size ? vx::RC_END_OF_DATA : vx::RC_OK;
  size_t left = s->value.size() - static_cast<size_t>(off);
  n = static_cast<uint32_t>(left < size ? left : size);
  if (n) std::memcpy(buf, s->value.data() + off, n);
  return n < size ? vx::RC_END_OF_DATA : vx::RC_OK;
}
rc_t stream_seek_write(hOBJ, uint32_t* done, uint64_t, const void*, uint32_t) {
  if (done) *done = 0;
  return vx::RC_WRITE_REFUSED;
}
rc_t stream_get_size(hOBJ h, uint64_t* size, uint32_t) {
  if (!size) return vx::RC_BAD_ARGUMENT;
  *size = impl_of<KStream>(h)->value.size();
  return vx::RC_OK;
}
rc_t stream_set_size(hOBJ, uint64_t) { return vx::RC_WRITE_REFUSED; }
rc_t stream_flush(hOBJ) { return vx::RC_OK; }

rc_t stream_get_name(hOBJ h, uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
  const KStream* s = impl_of<KStream>(h);
  const std::string& n = id == vx::PROP_NAME ? s->name : s->full_name;
  return vxk_answer_value(out_size, buf, size, n.c_str(), static_cast<uint32_t>(n.size() + 1));
}

// -------------------------------------------------------- the enumerator
struct KStreams {
  std::string file;                // the file, from the parent's PROP_FULL_NAME
  std::vector<std::string> names;  // without the prefix, in name order
  bool loaded = false;
  rc_t load_result = vx::RC_OK;
  size_t current = 0;  // index + 1; 0 before the first stream

  void load() {
    loaded = true;
    names.clear();
    current = 0;
    load_result = vx::RC_OK;
    std::vector<char> list;
    for (int attempt = 0; attempt < 3; ++attempt) {  // the list may grow between the two calls
      ssize_t need = listxattr(file.c_str(), nullptr, 0);
      if (need < 0) {
        // A file system without attributes has no named streams.
        if (errno != ENOTSUP) load_result = errno_result(errno);
        return;
      }
      if (static_cast<size_t>(need) > kMaxList) {
        load_result = vx::RC_CORRUPT_DATA;
        return;
      }
      list.assign(static_cast<size_t>(need) + 1, 0);
      ssize_t got = listxattr(file.c_str(), list.data(), static_cast<size_t>(need));
      if (got >= 0 && got <= need) {
        list.resize(static_cast<size_t>(got));
        break;
      }
      if (got < 0 && errno != ERANGE) {
        load_result = errno_result(errno);
        return;
      }
      list.clear();
      if (attempt == 2) {
        load_result = vx::RC_CORRUPT_DATA;
        return;
      }
    }
    // Names follow one another, each ended by a zero byte; a last one without
    // it is not taken.
    size_t at = 0;
    while (at < list.size()) {
      const char* start = list.data() + at;
      const void* end = std::memchr(start, 0, list.size() - at);
      if (!end) break;
      size_t length = static_cast<size_t>(static_cast<const char*>(end) - start);
      if (length > kPrefixLength && std::strncmp(start, kPrefix, kPrefixLength) == 0)
        names.emplace_back(start + kPrefixLength, length - kPrefixLength);
      at += length + 1;
    }
    std::sort(names.begin(), names.end());
  }
};

rc_t streams_finish(hOBJ h) {
  KObject* self = resolve(h);
  if (!self || !self->parent || self->parent->is_root) return vx::RC_BAD_ARGUMENT;  // no file to look at
  std::vector<char> buf(kMaxPath + 1, 0);
  uint32_t got = 0;
  rc_t r = vx::GetStringProperty(self->parent->handle, &got, vx::PROP_FULL_NAME, buf.data(), kMaxPath, vx::CP_SYSTEM);
  if (vx::failed(r)) return r;
  buf[kMaxPath] = 0;
  KStreams* e = impl_of<KStreams>(h);
  e->file = buf.data();
  if (e->file.empty()) return vx::RC_BAD_ARGUMENT;
  return vx::RC_OK;
}

rc_t streams_next(hOBJ h) {
  KStreams* e = impl_of<KStreams>(h);
  if (!e->loaded) e->load();
  if (vx::failed(e->load_result)) return e->load_result;
  if (e->current >= e->names.size()) {
    e->current = e->names.size();
    return vx::RC_END_OF_LIST;
  }
  ++e->current;
  return vx::RC_OK;
}

rc_t streams_reset(hOBJ h) {
  impl_of<KStreams>(h)->load();
  return vx::RC_OK;
}

// Reads one attribute's value, bounded; the attribute may change or go away
// between the two calls.
rc_t read_value(const std::string& file, const std::string& attribute, std::vector<uint8_t>& out) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t need = getxattr(file.c_str(), attribute.c_str(), nullptr, 0);
    if (need < 0) return errno_result(errno);
    if (static_cast<size_t>(need) > kMaxValue) return vx::RC_CORRUPT_DATA;
    out.assign(static_cast<size_t>(need) + 1, 0);
    ssize_t got = getxattr(file.c_str(), attribute.c_str(), out.data(), static_cast<size_t>(need));
    if (got >= 0 && got <= need) {
      out.resize(static_cast<size_t>(got));
      return vx::RC_OK;
    }
    if (got < 0 && errno != ERANGE) return errno_result(errno);
  }
  return vx::RC_CORRUPT_DATA;
}

rc_t streams_io_create(hOBJ h, hOBJ* out, hOBJ name, uint32_t, uint32_t) {
  if (out) *out = nullptr;
  if (!out) return vx::RC_BAD_ARGUMENT;
  KStreams* e = impl_of<KStreams>(h);
  std::string stream;
  if (name) {
    const std::u32string* t = string_object_text(name);
    if (!t) return vx::RC_BAD_ARGUMENT;
    std::vector<uint8_t> enc = encode_text(*t, vx::CP_SYSTEM);
    stream.assign(reinterpret_cast<const char*>(enc.data()));
    if (stream.empty()) return vx::RC_BAD_ARGUMENT;
  } else {
    if (!e->current) return vx::RC_NOT_READY;
    stream = e->names[e->current - 1];
  }
  std::vector<uint8_t> value;
  rc_t r = read_value(e->file, kPrefix + stream, value);
  if (vx::failed(r)) return r;
  hOBJ io = nullptr;
  r = vx::CreateChild(h, &io, vx::IID_IO, vx::PID_NTFSSTREAMS);
  if (vx::failed(r)) return r;
  KStream* s = impl_of<KStream>(io);
  s->full_name = e->file + ":" + stream;
  s->name = std::move(stream);
  s->value = std::move(value);
  r = vx::CompleteChild(io);
  if (vx::failed(r)) {
    vx::CloseObject(io);
    return r;
  }
  *out = io;
  return vx::RC_OK;
}

rc_t streams_get(hOBJ h, uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
  KStreams* e = impl_of<KStreams>(h);
  std::string v = id == vx::PROP_NAME ? (e->current ? e->names[e->current - 1] : std::string()) : e->file;
  return vxk_answer_value(out_size, buf, size, v.c_str(), static_cast<uint32_t>(v.size() + 1));
}

const char kDescStreams[] = "named streams of a file";
const char kDescStream[] = "named stream";

}  // namespace

void register_stream_objects(Kernel::Impl& k) {
  {  // the enumerator
    vx::HookTable hooks{};
    hooks.init = &init_impl<KStreams>;
    hooks.finish_init = &streams_finish;
    hooks.free = &free_impl<KStreams>;
    std::vector<vx::AnyFn> m(vx::objptr::METHOD_COUNT, nullptr);
    m[vx::objptr::IO_CREATE] = fn(&streams_io_create);
    m[vx::objptr::RESET] = fn(&streams_reset);
    m[vx::objptr::NEXT] = fn(&streams_next);
    std::vector<vx::PropEntry> props = {
        vx::prop_const_ptr(vx::PROP_DESCRIPTION, kDescStreams, sizeof kDescStreams),
        vx::prop_fn(vx::PROP_NAME, &streams_get, nullptr),
        vx::prop_fn(vx::PROP_FULL_NAME, &streams_get, nullptr),
        vx::prop_const(vx::PROP_NAME_CODEPAGE, static_cast<uint32_t>(vx::CP_SYSTEM), 4),
        vx::prop_const(vx::PROP_FULL_NAME_CODEPAGE, static_cast<uint32_t>(vx::CP_SYSTEM), 4),
    };
    k.register_interface(vx::IID_OBJPTR, vx::PID_NTFSSTREAMS, 0, 1, 0, &hooks, vx::HOOK_TABLE_WORDS, m.data(),
                         static_cast<uint32_t>(m.size()), props.data(), static_cast<uint32_t>(props.size()),
                         sizeof(void*), 0, true);
  }
  {  // one stream, read-only
    vx::HookTable hooks{};
    hooks.init = &init_impl<KStream>;
    hooks.free = &free_impl<KStream>;
    std::vector<vx::AnyFn> m = {fn(&stream_seek_read), fn(&stream_seek_write), fn(&stream_get_size),
                                fn(&stream_set_size), fn(&stream_flush)};
    std::vector<vx::PropEntry> props = {
        vx::prop_const_ptr(vx::PROP_DESCRIPTION, kDescStream, sizeof kDescStream),
        vx::prop_fn(vx::PROP_NAME, &stream_get_name, nullptr),
        vx::prop_fn(vx::PROP_FULL_NAME, &stream_get_name, nullptr),
        vx::prop_const(vx::PROP_NAME_CODEPAGE, static_cast<uint32_t>(vx::CP_SYSTEM), 4),
        vx::prop_const(vx::PROP_FULL_NAME_CODEPAGE, static_cast<uint32_t>(vx::CP_SYSTEM), 4),
        vx::prop_const(vx::PROP_ACCESS_MODE, vx::io::ACCESS_READ, 4),
        vx::prop_field(vx::PROP_FLAG_1000, offsetof(StreamData, flag1000), 4),
    };
    k.register_interface(vx::IID_IO, vx::PID_NTFSSTREAMS, 0, 1, 0, &hooks, vx::HOOK_TABLE_WORDS, m.data(),
                         static_cast<uint32_t>(m.size()), props.data(), static_cast<uint32_t>(props.size()),
                         sizeof(StreamData), 0, true);
  }
}

}  // namespace vxk
