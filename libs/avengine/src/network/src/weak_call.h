#pragma once
// Callbacks bound weakly to their target: once the target is gone they do
// nothing; while they run they hold the target alive.

#include <memory>

namespace AvEngine {
namespace Network {
namespace detail {

template <class T, class... Args>
auto WeakBind(void (T::*fn)(Args...), std::weak_ptr<T> target) {
  return [fn, target](Args... args) {
    if (std::shared_ptr<T> self = target.lock()) ((*self).*fn)(args...);
  };
}

}  // namespace detail
}  // namespace Network
}  // namespace AvEngine
