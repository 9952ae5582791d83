#pragma once
// Callbacks that refer to their target weakly: the target is called while it
// lives, and the call is dropped once it is gone.

#include <functional>
#include <memory>
#include <utility>

namespace CommonFiles {
namespace Util {

// F is a pointer to a member function of T (or std::mem_fn of one), or a bound
// expression whose first placeholder receives the target pointer and whose
// further placeholders receive the call's arguments.
template <typename F, typename T>
class WeakCall {
 public:
  WeakCall(const F& f, const std::shared_ptr<T>& target) : m_call(f), m_target(target) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    if (std::shared_ptr<T> strong = m_target.lock()) {
      std::invoke(m_call, strong.get(), std::forward<Args>(args)...);
    }
  }

 private:
  F m_call;
  std::weak_ptr<T> m_target;
};

template <typename F, typename T>
WeakCall<F, T> weak_call(const F& f, const std::shared_ptr<T>& target) {
  return WeakCall<F, T>(f, target);
}

}  // namespace Util
}  // namespace CommonFiles
