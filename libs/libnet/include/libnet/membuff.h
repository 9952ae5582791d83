#pragma once
// Shared byte buffer: consumed at the front without moving bytes, appended at
// the back.  Copies of a MemBuff share one implementation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Net {

class MemBuffImpl {
 public:
  MemBuffImpl() = default;
  MemBuffImpl(const char* data, int len);
  explicit MemBuffImpl(const std::string& s);

  int Length() const { return wpos_ > rpos_ ? wpos_ - rpos_ : 0; }
  char* Get() { return Length() > 0 ? storage_.data() + rpos_ : nullptr; }
  void Clear() { wpos_ = rpos_ = 0; }
  void Erase(int n);
  void Append(const char* data, int n);
  void Append(const std::string& s) { Append(s.data(), static_cast<int>(s.size())); }
  void Replace(const char* data, int n, int offset);
  void Replace(const std::string& s, int offset) { Replace(s.data(), static_cast<int>(s.size()), offset); }
  // Makes room for n content bytes counted from the read position.  Throws
  // Net::Error when the size cannot be represented.
  void Resize(int n);

  // Gives the storage at least n bytes without the growth rule's slack.
  void ReserveExact(int n) {
    if (n > 0 && storage_.size() < static_cast<size_t>(n)) storage_.resize(static_cast<size_t>(n), 0);
  }

  // Raw access for the descriptor layer, which reads straight into storage.
  char* WritePtr() { return storage_.data() + wpos_; }
  void Advance(int n) { wpos_ += n; }
  size_t Capacity() const { return storage_.size(); }
  int ReadPos() const { return rpos_; }

 private:
  std::vector<char> storage_;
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
