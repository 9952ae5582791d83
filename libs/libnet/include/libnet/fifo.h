#pragma once
// A first-in first-out queue on one vector that keeps its storage.

#include <cstddef>
#include <utility>
#include <vector>

namespace Net {

// Entries leave at the front and join at the back, as with a std::deque, but
// the storage stays when they leave: a queue that holds a few entries at a
// time allocates only while it grows past what it has held before (a deque
// frees a block and takes a new one every few entries).  An entry that left
// at the front stays behind as what was moved out of it until the queue
// empties or is compacted, so take the value out before pop_front.
template <class T>
class Fifo {
 public:
  using iterator = typename std::vector<T>::iterator;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }

  template <class... Args>
  void emplace_back(Args&&... args) {
    compact();
    items_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T value) { emplace_back(std::move(value)); }
  // One more entry fits without the storage growing: an emplace_back then
  // allocates nothing and cannot throw for want of memory.
  size_t capacity() const { return items_.capacity(); }
  bool has_room() const { return items_.size() < items_.capacity() || (head_ > 0 && 2 * head_ >= items_.size()); }
  void pop_back() {
    items_.pop_back();
    settle();
  }
  void pop_front() {
    ++head_;
    settle();
  }
  // The iterator to the entry behind the erased one.
  iterator erase(iterator it) {
    if (it == begin()) {
      pop_front();
      return begin();
    }
    const auto at = it - items_.begin();
    items_.erase(it);
    return items_.begin() + at;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  void swap(Fifo& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

 private:
  // An empty queue starts again at the front of its storage.
  void settle() {
    if (head_ == items_.size()) clear();
  }
  // A full vector first drops the entries that left when they are at least
  // half of it: each compaction moves no more entries than have left since
  // the last, and a queue that never empties does not grow without end.
  void compact() {
    if (items_.size() == items_.capacity() && head_ > 0 && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
  }

  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace Net
