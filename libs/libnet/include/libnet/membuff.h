#pragma once
// Shared byte buffer: consumed at the front without moving bytes, appended at
// the back.  Copies of a MemBuff share one implementation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace Net {

// Copies `n` bytes between ranges that do not overlap.  A range of up to 32
// bytes, the size of a short message, is copied inline in at most two moves
// of a fixed size (overlapping in the destination when `n` lies between
// two sizes), without a call into the library.
inline void copy_bytes(void* to, const void* from, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

class MemBuffImpl {
 public:
  // The storage comes from malloc, so that it can grow where it lies
  // (realloc): a buffer that grows as its bytes arrive neither copies them
  // each time nor touches fresh memory for every step.
  struct FreeStorage {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  using Storage = std::unique_ptr<char, FreeStorage>;

  MemBuffImpl() = default;
  MemBuffImpl(const char* data, int len);
  explicit MemBuffImpl(const std::string& s);

  int Length() const { return wpos_ > rpos_ ? wpos_ - rpos_ : 0; }
  char* Get() { return Length() > 0 ? storage_.get() + rpos_ : nullptr; }
  void Clear() { wpos_ = rpos_ = 0; }
  // Clear, and the storage is freed.
  void Release();
  // The storage just holds the content (none when there is none), when it
  // is larger: a buffer gives back what an earlier, longer content needed.
  // Nothing changes when the smaller block cannot be allocated.
  void Fit();
  void Erase(int n) {
    if (n < 0) return;
    if (n < Length()) rpos_ += n;
    else wpos_ = rpos_ = 0;
  }
  void Append(const char* data, int n);
  void Append(const std::string& s) { Append(s.data(), static_cast<int>(s.size())); }
  void Replace(const char* data, int n, int offset);
  void Replace(const std::string& s, int offset) { Replace(s.data(), static_cast<int>(s.size()), offset); }
  // Makes room for n content bytes counted from the read position.  Throws
  // Net::Error when the size cannot be represented.
  void Resize(int n);

  // Gives the storage at least n bytes without the growth rule's slack.
  void ReserveExact(int n);
  // Room for n content bytes from the read position, for a reader that
  // knows how much is coming: no slack.  When the storage is too short from
  // the read position on but long enough as a whole, the content moves to
  // the front; otherwise new storage of exactly n bytes takes it.  Either
  // way a pointer from Get is stale afterwards.  Throws Net::Error for a
  // negative n.
  void Reserve(int n);
  // Hands the storage over to the caller.  The first n content bytes stay
  // where Get showed them, in the storage returned; the buffer goes on with
  // new storage holding the rest of the content (none when nothing is left).
  // n beyond the content takes all of it.
  Storage Detach(int n);
  // Takes `block`, of `size` bytes, as the storage when it is larger than
  // the storage now, the content moving to its front; otherwise frees it.
  void Adopt(Storage block, size_t size);

  // Raw access for the descriptor layer, which reads straight into storage.
  char* WritePtr() { return storage_.get() + wpos_; }
  void Advance(int n) { wpos_ += n; }
  size_t Capacity() const { return capacity_; }
  int ReadPos() const { return rpos_; }
  // Bytes of storage behind the content, where a read can land without growth.
  size_t Room() const { return capacity_ - static_cast<size_t>(wpos_ > rpos_ ? wpos_ : rpos_); }

 private:
  // Storage of `size` bytes (more than now) with the content at `at`; the
  // new bytes are left as they come: only content is ever read, and it is
  // always written before.  Content that stays where it is keeps its block,
  // grown in place where the heap allows; otherwise only the content moves
  // to a new block.  Throws std::bad_alloc, with the buffer unchanged.
  void reallocate(size_t size, int32_t at);

  Storage storage_;
  size_t capacity_ = 0;
  int32_t wpos_ = 0;
  int32_t rpos_ = 0;
};

class MemBuff {
 public:
  MemBuff() : impl_(std::make_shared<MemBuffImpl>()) {}
  MemBuff(const char* data, int len) : impl_(std::make_shared<MemBuffImpl>(data, len)) {}
  explicit MemBuff(const std::string& s) : impl_(std::make_shared<MemBuffImpl>(s)) {}
  // Independent copy of the other buffer's content.
  explicit MemBuff(const MemBuff* other);

  int Length() const { return impl_->Length(); }
  const char* Get() const { return impl_->Get(); }
  void Clear() { impl_->Clear(); }
  void Erase(int n) { impl_->Erase(n); }
  void Append(const char* data, int n) { impl_->Append(data, n); }
  void Append(const std::string& s) { impl_->Append(s); }
  void Replace(const char* data, int n, int offset) { impl_->Replace(data, n, offset); }
  void Replace(const std::string& s, int offset) { impl_->Replace(s, offset); }

  MemBuffImpl& impl() const { return *impl_; }
  bool SameAs(const MemBuff& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<MemBuffImpl> impl_;
};

}  // namespace Net
